// The page's one store.
//
// API (for the screens):
//   store.getState(): UiState                 the current record
//   store.subscribe(listener): () => void     called after every effective change
//   store.setState(patch | (s) => patch)      shallow merge; nothing happens (and no listener
//                                             runs) unless some key changes identity
//   useStoreSelector(selector, equality?)     React hook: re-renders only when the selected
//                                             value changes (identity by default)
//   shallowEqual(a, b)                        equality for list/object selectors
//
// Only the controller (uiController.ts) writes the store. Every field is replaced as a whole:
// maps, sets and lists are copied, never changed in place, so identity tells what changed.
// (`views` is usually a PersistentMap: its changes make a new map that shares the old entries.)

import { useCallback, useRef, useSyncExternalStore } from "react";
import type {
  CatalogDocument,
  CatalogGame,
  CoreError,
  GameView,
  LocalizedText,
  NetStatus,
  SettingsView,
  StorageInfo,
  TaskKind,
  UpdaterStatus,
} from "../ipc/types";
import { resolveLanguage, type Lang } from "../i18n/i18n";

export type Phase = "loading" | "ready" | "fatal";

export interface HistoryEntry {
  /** The task key: game id, ":", then the task's `created_at`. */
  key: string;
  game_id: string;
  kind: TaskKind;
  version: string;
  phase: "completed" | "failed" | "cancelled";
  /** Set only for "failed". */
  error: CoreError | null;
  /** RFC 3339 time of the end. */
  at: string;
}

export type ToastTone = "info" | "success" | "warning" | "error";

export interface ToastAction {
  label: string;
  run: () => void;
}

export interface Toast {
  id: number;
  tone: ToastTone;
  message: string;
  action?: ToastAction;
}

export interface LibraryMoveState {
  done: number;
  total: number;
  /** A progress event has arrived. */
  started: boolean;
}

export interface SpeedRecord {
  /** Task key of the downloading task the samples belong to. */
  key: string;
  /** Its last `speed_bps` values, oldest first, at most 60. */
  samples: number[];
}

export interface UiState {
  phase: Phase;
  appVersion: string;
  systemLocale: string;
  lang: Lang;
  settings: SettingsView | null;
  catalog: CatalogDocument | null;
  gamesById: ReadonlyMap<string, CatalogGame>;
  net: NetStatus;
  syncing: boolean;
  catalogTimedOut: boolean;
  views: ReadonlyMap<string, GameView>;
  /**
   * Games whose files a verify is reading. The engine reports no "verifying" state for them
   * (the game reads "installed" meanwhile), so the page keeps the check's look itself.
   */
  verifying: ReadonlySet<string>;
  /**
   * The last title the catalog gave each game it no longer lists while the page still shows
   * the game (a task of a withdrawn game stays in Downloads under its name).
   */
  formerTitles: ReadonlyMap<string, LocalizedText>;
  updater: UpdaterStatus | null;
  storage: StorageInfo | null;
  libraryMove: LibraryMoveState | null;
  /** Newest first, at most 50. */
  history: readonly HistoryEntry[];
  speed: SpeedRecord | null;
  /** Oldest first, at most 4. */
  toasts: readonly Toast[];
  /**
   * Games whose uninstall found their library missing (the drive gone), each waiting for the
   * person's answer to the question whether to forget it; the first is asked. Kept here, not in
   * a screen, so the question reaches the person wherever they went meanwhile.
   */
  forgetQuestions: readonly string[];
  /** Pending keys: command name, ":", then the game id (or nothing). */
  pending: ReadonlySet<string>;
  updateBannerDismissed: string | null;
}

export type Patch = Partial<UiState>;
export type Listener = () => void;

export interface Store {
  getState(): UiState;
  setState(patch: Patch | ((s: UiState) => Patch)): void;
  subscribe(listener: Listener): () => void;
}

export const HISTORY_LIMIT = 50;
export const SPEED_SAMPLES = 60;
export const TOAST_LIMIT = 4;

/** The web view's preferred language, else "fr-FR". */
export function preferredLocale(): string {
  const nav = typeof navigator !== "undefined" ? navigator : undefined;
  const lang = nav?.languages?.[0] ?? nav?.language;
  return typeof lang === "string" && lang.trim() !== "" ? lang : "fr-FR";
}

export function initialState(systemLocale: string = preferredLocale()): UiState {
  return {
    phase: "loading",
    appVersion: "",
    systemLocale,
    lang: resolveLanguage("system", systemLocale),
    settings: null,
    catalog: null,
    gamesById: new Map(),
    net: { online: true, last_sync_at: null },
    syncing: false,
    catalogTimedOut: false,
    views: new Map(),
    verifying: new Set(),
    formerTitles: new Map(),
    updater: null,
    storage: null,
    libraryMove: null,
    history: [],
    speed: null,
    toasts: [],
    forgetQuestions: [],
    pending: new Set(),
    updateBannerDismissed: null,
  };
}

export function createStore(initial: UiState = initialState()): Store {
  let state = initial;
  const listeners = new Set<Listener>();
  return {
    getState: () => state,
    setState(patchOrFn) {
      const patch = typeof patchOrFn === "function" ? patchOrFn(state) : patchOrFn;
      let changed = false;
      for (const key of Object.keys(patch) as (keyof UiState)[]) {
        if (!Object.is(patch[key], state[key])) {
          changed = true;
          break;
        }
      }
      if (!changed) return;
      state = { ...state, ...patch };
      // Copy first: a listener may unsubscribe itself or another while we iterate.
      for (const l of [...listeners]) l();
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => {
        listeners.delete(listener);
      };
    },
  };
}

/** Same keys, identical values (arrays: same length, identical elements). */
export function shallowEqual(a: unknown, b: unknown): boolean {
  if (Object.is(a, b)) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  if (Array.isArray(a) && Array.isArray(b)) {
    if (a.length !== b.length) return false;
    for (let i = 0; i < a.length; i++) if (!Object.is(a[i], b[i])) return false;
    return true;
  }
  const ka = Object.keys(a);
  const kb = Object.keys(b);
  if (ka.length !== kb.length) return false;
  for (const k of ka) {
    if (!Object.prototype.hasOwnProperty.call(b, k)) return false;
    if (!Object.is((a as Record<string, unknown>)[k], (b as Record<string, unknown>)[k])) return false;
  }
  return true;
}

/** The page's store: one for the whole page. Tests make their own with `createStore`. */
export const uiStore: Store = createStore();

/**
 * A screen's subscription to a derived value. The previous value is kept (and returned) while
 * `equal(previous, next)` holds, so a screen re-renders only when what it shows changes.
 */
export function useStoreSelector<T>(
  selector: (s: UiState) => T,
  equal: (a: T, b: T) => boolean = Object.is,
  store: Store = uiStore,
): T {
  const last = useRef<{ value: T } | null>(null);
  const getSnapshot = useCallback(() => {
    const next = selector(store.getState());
    const prev = last.current;
    if (prev !== null && equal(prev.value, next)) return prev.value;
    last.current = { value: next };
    return next;
    // The selector is usually an inline closure: reading it through the latest render is what
    // we want, and re-subscribing on every render is harmless with useSyncExternalStore.
  }, [selector, equal, store]);
  return useSyncExternalStore(store.subscribe, getSnapshot, getSnapshot);
}
