// What every part of the controller shares: the store it alone writes, the bridge, the clock,
// the translator, and the "latest word" books that decide whether a reply is still news.

import type { CommandName, Commands, Ipc } from "../../ipc/types";
import { getIpc as defaultGetIpc } from "../../ipc/ipc";
import { titleFromId } from "../../domain/domain";
import { getTranslator, localize } from "../../i18n/i18n";
import { uiStore, type Store, type UiState } from "../uiStore";
import { createLatestWord, type LatestWord } from "../latestWord";

/** How long start-up waits for the bridge, the subscriptions and the bootstrap reply. */
export const STARTUP_TIMEOUT_MS = 20_000;

export interface ControllerDeps {
  store?: Store;
  getIpc?: () => Promise<Ipc>;
  now?: () => number;
  startupTimeoutMs?: number;
}

export interface Navigator {
  openSettings(): void;
}

export function pendingKey(cmd: CommandName, gameId?: string): string {
  return `${cmd}:${gameId ?? ""}`;
}

export interface ControllerContext {
  store: Store;
  getIpc: () => Promise<Ipc>;
  startupTimeoutMs: number;
  state(): UiState;
  nowIso(): string;
  tr(): ReturnType<typeof getTranslator>;
  /** The game's title in the current language: catalog, else the last one it gave, else the id. */
  titleOf(id: string): string;
  /**
   * What arrived after a command was sent wins over its reply (see latestWord.ts): per game
   * for the game views, and one subject each for the network, the settings, the storage
   * figures and the self-update status.
   */
  gameWords: LatestWord;
  words: LatestWord;
  navigator: Navigator;
  send<C extends CommandName>(cmd: C, args: Commands[C]["args"]): Promise<unknown>;
  setPending(key: string, on: boolean): void;
}

/** A copy of `set` with `key` in it or not, as `on` says; null when `set` already is so. */
export function toggled(set: ReadonlySet<string>, key: string, on: boolean): Set<string> | null {
  if (set.has(key) === on) return null;
  const copy = new Set(set);
  if (on) copy.add(key);
  else copy.delete(key);
  return copy;
}

export function createContext(deps: ControllerDeps): ControllerContext {
  const store = deps.store ?? uiStore;
  const getIpc = deps.getIpc ?? defaultGetIpc;
  const now = deps.now ?? (() => Date.now());
  const state = () => store.getState();
  return {
    store,
    getIpc,
    startupTimeoutMs: deps.startupTimeoutMs ?? STARTUP_TIMEOUT_MS,
    state,
    nowIso: () => new Date(now()).toISOString(),
    tr: () => getTranslator(state().lang, state().systemLocale),
    titleOf(id) {
      const title = state().gamesById.get(id)?.title ?? state().formerTitles.get(id);
      const text = title ? localize(title, state().lang).text.trim() : "";
      return text || titleFromId(id);
    },
    gameWords: createLatestWord(),
    words: createLatestWord(),
    navigator: {
      openSettings: () => {
        if (typeof window !== "undefined") window.location.hash = "#/settings";
      },
    },
    async send(cmd, args) {
      const ipc = await getIpc();
      return ipc.invoke(cmd, args);
    },
    setPending(key, on) {
      store.setState((s) => {
        const pending = toggled(s.pending, key, on);
        return pending ? { pending } : {};
      });
    },
  };
}
