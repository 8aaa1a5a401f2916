// The controller: the only writer of the store. It is driven by command replies and by the
// shell's six events; the page never polls and keeps nothing across restarts.
//
// Operations for the screens (all safe to call at any time; none throws):
//   installGame(id), pauseTask(id), resumeTask(id), cancelTask(id), launchGame(id)
//                                   -> Promise<GameView | null>   (null: refused or pending;
//                                      the pending guard lives until the reply or rejection)
//   uninstallGame(id, onLibraryMissing?) -> Promise<boolean>      (true once uninstalled; when the
//                                      game's library cannot be found, onLibraryMissing is
//                                      called in place of the error's toast)
//   forgetGame(id)                  -> Promise<boolean>           (true once the game has left the
//                                      library; no file touched when its library is missing)
//   verifyGame(id)                  -> Promise<void>              (result comes as a toast)
//   (a game command's reply is applied only when no newer word on that game arrived after it
//    was sent: an event or a snapshot received meanwhile wins over the reply)
//   openGameFolder(id), openLibraryFolder(), openLogsFolder(), openLink(target, gameId?)
//   refreshCatalog()                -> Promise<NetStatus | null>  (the retry's outcome: the
//                                      network status once the fetch it woke has answered)
//   loadSettings()                  -> Promise<SettingsView | null>
//   updateSettings(patch)           -> Promise<void>   (applied at once, put back on failure)
//   chooseLibraryDir()              -> Promise<ChosenFolder | null>
//   setLibraryDir(path, moveGames)  -> Promise<boolean>
//   loadStorage(), clearCache(), updaterCheck(), updaterInstall()
//   dismissUpdateBanner(version), clearHistory()
//   pushToast(tone, message, action?) -> id; dismissToast(id)
//   startApp() / stopApp()          start-up (the fatal screen's retry runs startApp again)
//   setNavigator({openSettings})    how a toast's "Open settings" reaches the settings route
//   pendingKey(cmd, gameId?)        the key to look for in `pending`
//   titleOf(id)                     the game's title in the current language

import type {
  CatalogDocument,
  ChosenFolder,
  CommandName,
  Commands,
  CoreError,
  GameCommand,
  GameView,
  Ipc,
  LibraryMoveProgress,
  LinkTarget,
  LocalizedText,
  NetStatus,
  SettingsPatch,
  SettingsView,
  StorageInfo,
  UpdaterStatus,
} from "../ipc/types";
import { EVENT_NAMES } from "../ipc/types";
import { getIpc as defaultGetIpc } from "../ipc/ipc";
import { errorTextKey, normalizeError, taskKey, titleFromId } from "../domain/domain";
import { indexGames } from "../domain/catalogView";
import { fill, getTranslator, isolate, localize, resolveLanguage } from "../i18n/i18n";
import {
  SPEED_SAMPLES,
  TOAST_LIMIT,
  uiStore,
  type HistoryEntry,
  type Store,
  type Toast,
  type ToastAction,
  type ToastTone,
  type UiState,
} from "./uiStore";
import { createHistoryBook, deriveHistoryEntry, shouldDropView } from "./history";
import { createLatestWord } from "./latestWord";
import { PersistentMap } from "./persistentMap";
import { trackViewChange } from "./viewIndex";
import {
  readBootstrap,
  readChosenFolder,
  readGameView,
  readLibraryMove,
  readNetStatus,
  readSettings,
  readSnapshot,
  readStorage,
  readUpdater,
} from "./sanitize";

export const CATALOG_TIMEOUT_MS = 12_000;
/**
 * How long a retry waits for the fetch it woke before it calls the service still unreachable.
 * The native side answers "refresh_catalog" with the status it read before the fetch, and the
 * catalog thread says nothing when a fetch fails while already offline: the only word of a
 * failed retry is silence. This is the transport's connection time-out; a service that has not
 * answered by then is not reachable for the player.
 */
export const RETRY_VERDICT_MS = 15_000;
/** How long start-up waits for the bridge, the subscriptions and the bootstrap reply. */
export const STARTUP_TIMEOUT_MS = 20_000;

/** The commands that hand a folder or a link to the system. */
type OpenCommand = "open_game_folder" | "open_library_folder" | "open_logs_folder" | "open_link";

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

function withTimeout<T>(p: Promise<T>, ms: number, what: string): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${what}: no answer`)), ms);
    p.then(
      (v) => {
        clearTimeout(timer);
        resolve(v);
      },
      (e: unknown) => {
        clearTimeout(timer);
        reject(e);
      },
    );
  });
}

export type UiController = ReturnType<typeof createController>;

export function createController(deps: ControllerDeps = {}) {
  const store = deps.store ?? uiStore;
  const getIpc = deps.getIpc ?? defaultGetIpc;
  const now = deps.now ?? (() => Date.now());
  const startupTimeoutMs = deps.startupTimeoutMs ?? STARTUP_TIMEOUT_MS;

  // State kept outside the store.
  let unsubscribes: (() => void)[] = [];
  let catalogTimer: ReturnType<typeof setTimeout> | null = null;
  let toastCounter = 0;
  const historyBook = createHistoryBook();
  // What arrived after a command was sent wins over its reply (see latestWord.ts): per game for
  // the game views, and one subject each for the network, the settings, the storage figures
  // and the self-update status.
  const gameWords = createLatestWord();
  const words = createLatestWord();
  // The settings as the native side last reported them, and the changes still on their way:
  // the page shows the first with the second laid over it, so that an older reply never undoes
  // a change the player made after it.
  let settingsBase: SettingsView | null = null;
  const settingsChanges = new Map<number, SettingsPatch>();
  let settingsChangeCounter = 0;
  // Our own library move ended at its reply: progress that still comes belongs to it and is
  // ignored until its final event. Without it, progress is a move this page did not start
  // (the page was reloaded while it ran), and is shown as that move.
  let awaitingMoveEnd = false;
  // Retries waiting for the network's next word.
  const netWaiters = new Set<() => void>();
  // Start-up attempts: handlers of an abandoned attempt ignore what still reaches them.
  let attempt = 0;
  let navigator: Navigator = {
    openSettings: () => {
      if (typeof window !== "undefined") window.location.hash = "#/settings";
    },
  };

  const state = () => store.getState();
  const nowIso = () => new Date(now()).toISOString();
  const tr = () => getTranslator(state().lang, state().systemLocale);

  function titleOf(id: string): string {
    const title = state().gamesById.get(id)?.title ?? state().formerTitles.get(id);
    const text = title ? localize(title, state().lang).text.trim() : "";
    return text || titleFromId(id);
  }

  // ------------------------------------------------------------------------------------------
  // Toasts
  // ------------------------------------------------------------------------------------------

  function pushToast(tone: ToastTone, message: string, action?: ToastAction): number {
    const id = ++toastCounter;
    const toast: Toast = action ? { id, tone, message, action } : { id, tone, message };
    store.setState((s) => ({
      toasts: [...s.toasts.filter((t) => t.message !== message), toast].slice(-TOAST_LIMIT),
    }));
    return id;
  }

  function dismissToast(id: number): void {
    store.setState((s) => {
      const next = s.toasts.filter((t) => t.id !== id);
      return next.length === s.toasts.length ? {} : { toasts: next };
    });
  }

  const needsSettings = (code: string) => code === "disk_space" || code === "launcher_outdated";

  function toastCommandError(err: CoreError, gameId?: string): void {
    if (err.code === "cancelled") return;
    const { t } = tr();
    let action: ToastAction | undefined;
    if (needsSettings(err.code)) action = { label: t.errorAction.openSettings, run: () => navigator.openSettings() };
    else if (err.code === "exe_missing" && gameId)
      action = { label: t.errorAction.repair, run: () => void installGame(gameId) };
    pushToast("error", t.error[errorTextKey(err)], action);
  }

  function toastFinishedTask(entry: HistoryEntry): void {
    const { t } = tr();
    const title = isolate(titleOf(entry.game_id));
    if (entry.phase === "completed") {
      const text = entry.kind === "update" ? t.game.updateDone : t.game.installDone;
      pushToast("success", fill(text, { title }), {
        label: t.action.play,
        run: () => void launchGame(entry.game_id),
      });
    } else if (entry.phase === "failed") {
      const code = entry.error?.code ?? "unknown";
      if (code === "cancelled") return;
      const action: ToastAction = needsSettings(code)
        ? { label: t.errorAction.openSettings, run: () => navigator.openSettings() }
        : { label: t.errorAction.retry, run: () => void installGame(entry.game_id) };
      pushToast("error", `${title}${t.common.separator}${t.error[errorTextKey(entry.error)]}`, action);
    }
  }

  // ------------------------------------------------------------------------------------------
  // Applying catalogs and views
  // ------------------------------------------------------------------------------------------

  function applyCatalog(s: UiState, catalog: CatalogDocument | null, games: GameView[]): Partial<UiState> {
    const gamesById = indexGames(catalog);
    const kept: [string, GameView][] = [];
    let history = s.history;
    const stamp = nowIso();
    let formerTitles: Map<string, LocalizedText> | null = null;
    for (const view of games) {
      const id = view.game_id;
      if (!shouldDropView(view, gamesById)) {
        kept.push([id, view]);
        if (!gamesById.has(id)) {
          const title = s.gamesById.get(id)?.title ?? s.formerTitles.get(id);
          if (title) (formerTitles ??= new Map()).set(id, title);
        }
      }
      const entry = deriveHistoryEntry(s.views.get(view.game_id), view, stamp);
      if (entry && (s.phase === "ready" || entry.phase === "failed")) {
        history = historyBook.merge(history, entry).history;
      }
    }
    return {
      catalog,
      gamesById,
      views: PersistentMap.from(kept),
      history,
      formerTitles: formerTitles ?? (s.formerTitles.size === 0 ? s.formerTitles : new Map()),
    };
  }

  function applyGameView(view: GameView): void {
    // Filled inside the state update, read after it.
    const out: { finished: HistoryEntry | null } = { finished: null };
    store.setState((s) => {
      // A change shares the other games' views rather than copying thousands of them.
      const before = s.views instanceof PersistentMap ? s.views : PersistentMap.from(s.views);
      const dropped = shouldDropView(view, s.gamesById);
      const views = dropped ? before.delete(view.game_id) : before.set(view.game_id, view);
      trackViewChange(s.views, views, view.game_id, dropped ? null : view);
      const patch: Partial<UiState> = { views };
      const entry = deriveHistoryEntry(s.views.get(view.game_id), view, nowIso());
      if (entry) {
        const merged = historyBook.merge(s.history, entry);
        if (merged.history !== s.history) patch.history = merged.history;
        if (merged.finished) out.finished = entry;
      }
      const task = view.task;
      if (task && task.phase === "downloading") {
        const key = taskKey(task);
        const previous = s.speed && s.speed.key === key ? s.speed.samples : [];
        patch.speed = { key, samples: [...previous, task.speed_bps].slice(-SPEED_SAMPLES) };
      }
      return patch;
    });
    if (out.finished) toastFinishedTask(out.finished);
  }

  function armCatalogTimeout(): void {
    if (catalogTimer !== null) clearTimeout(catalogTimer);
    catalogTimer = null;
    const s = state();
    if (s.catalog === null && s.net.online) {
      catalogTimer = setTimeout(() => {
        catalogTimer = null;
        if (state().catalog === null) store.setState({ catalogTimedOut: true });
      }, CATALOG_TIMEOUT_MS);
    }
  }

  function applySettings(settings: SettingsView): void {
    store.setState((s) => ({ settings, lang: resolveLanguage(settings.language, s.systemLocale) }));
  }

  /** Shows the settings last reported with the changes still on their way laid over them. */
  function showSettings(): void {
    const base = settingsBase ?? state().settings;
    if (!base) return;
    let shown = base;
    for (const patch of settingsChanges.values()) shown = { ...shown, ...patch };
    applySettings(shown);
  }

  /**
   * Settings the native side reported in the reply of a command sent at `ticket`: taken unless
   * other settings arrived after that command was sent.
   */
  function receiveSettings(settings: SettingsView, ticket: number): void {
    if (words.isStale("settings", ticket)) return;
    words.heard("settings", ticket);
    settingsBase = settings;
    showSettings();
  }

  /** A network status arrived (an event or a snapshot): it is the waiting retries' outcome. */
  function heardNet(): void {
    words.heard("net");
    for (const wake of [...netWaiters]) wake();
  }

  // ------------------------------------------------------------------------------------------
  // Events
  // ------------------------------------------------------------------------------------------

  const eventHandlers: Record<(typeof EVENT_NAMES)[number], (payload: unknown) => void> = {
    "catalog-updated": (payload) => {
      const snap = readSnapshot(payload);
      if (!snap) return;
      if (catalogTimer !== null) clearTimeout(catalogTimer);
      catalogTimer = null;
      gameWords.heardAll();
      store.setState((s) => ({
        ...applyCatalog(s, snap.catalog === undefined ? s.catalog : snap.catalog, snap.games),
        net: snap.net ?? s.net,
        catalogTimedOut: false,
      }));
      if (snap.net) heardNet();
    },
    "net-status": (payload) => {
      const net = readNetStatus(payload);
      if (!net) return;
      const wasOffline = !state().net.online;
      store.setState({ net });
      if (wasOffline && net.online) pushToast("info", tr().t.net.backOnline);
      heardNet();
      armCatalogTimeout();
    },
    "game-changed": (payload) => {
      const view = readGameView(payload);
      if (!view) return;
      gameWords.heard(view.game_id);
      applyGameView(view);
    },
    // The game's new state arrives by "game-changed".
    "game-exited": () => undefined,
    "library-move": (payload) => {
      const progress = readLibraryMove(payload);
      if (progress) onLibraryMove(progress);
    },
    "updater-status": (payload) => {
      const updater = readUpdater(payload);
      if (!updater) return;
      words.heard("updater");
      store.setState({ updater });
    },
  };

  function handleEvent(name: string, payload: unknown): void {
    const handler = (eventHandlers as Record<string, ((p: unknown) => void) | undefined>)[name];
    if (!handler) return;
    try {
      handler(payload);
    } catch (e) {
      // A handler bug must not stop the events that follow.
      console.error(`handling ${name} failed`, e);
    }
  }

  // ------------------------------------------------------------------------------------------
  // Start-up
  // ------------------------------------------------------------------------------------------

  function stopApp(): void {
    if (catalogTimer !== null) clearTimeout(catalogTimer);
    catalogTimer = null;
    const offs = unsubscribes;
    unsubscribes = [];
    for (const off of offs) {
      try {
        off();
      } catch {
        // Unsubscribing is best effort: the next start subscribes anew.
      }
    }
  }

  async function startApp(): Promise<void> {
    const mine = ++attempt;
    stopApp();
    store.setState({ phase: "loading" });
    let applied = false;
    const queue: [string, unknown][] = [];
    try {
      const ipc = await withTimeout(getIpc(), startupTimeoutMs, "bridge");
      if (mine !== attempt) return;
      const subscriptions = EVENT_NAMES.map((name) =>
        ipc
          .listen(name, (payload) => {
            if (mine !== attempt) return;
            if (applied) handleEvent(name, payload);
            else queue.push([name, payload]);
          })
          .then((off) => {
            // A subscription that completes after its attempt was abandoned is ended at once.
            if (mine === attempt) unsubscribes.push(off);
            else off();
          }),
      );
      await withTimeout(Promise.all(subscriptions), startupTimeoutMs, "subscriptions");
      if (mine !== attempt) return;
      const reply = readBootstrap(await withTimeout(ipc.invoke("bootstrap", {}), startupTimeoutMs, "bootstrap"));
      if (mine !== attempt) return;
      if (!reply) throw new Error("malformed bootstrap reply");
      gameWords.heardAll();
      words.heard("net");
      words.heard("updater");
      words.heard("settings");
      settingsBase = reply.settings;
      settingsChanges.clear();
      store.setState((s) => ({
        ...applyCatalog(s, reply.catalog, reply.games),
        phase: "ready",
        appVersion: reply.app_version,
        systemLocale: reply.system_locale,
        lang: resolveLanguage(reply.settings.language, reply.system_locale),
        settings: reply.settings,
        net: reply.net,
        updater: reply.updater,
      }));
      applied = true;
      for (const [name, payload] of queue.splice(0)) handleEvent(name, payload);
      armCatalogTimeout();
    } catch (e) {
      if (mine !== attempt) return;
      console.error("start-up failed", e);
      store.setState({ phase: "fatal" });
    }
  }

  // ------------------------------------------------------------------------------------------
  // Commands
  // ------------------------------------------------------------------------------------------

  /** A copy of `set` with `key` in it or not, as `on` says; null when `set` already is so. */
  function toggled(set: ReadonlySet<string>, key: string, on: boolean): Set<string> | null {
    if (set.has(key) === on) return null;
    const copy = new Set(set);
    if (on) copy.add(key);
    else copy.delete(key);
    return copy;
  }

  function setPending(key: string, on: boolean): void {
    store.setState((s) => {
      const pending = toggled(s.pending, key, on);
      return pending ? { pending } : {};
    });
  }

  async function send<C extends CommandName>(cmd: C, args: Commands[C]["args"]): Promise<unknown> {
    const ipc = await getIpc();
    return ipc.invoke(cmd, args);
  }

  async function runCommand<C extends CommandName>(
    cmd: C,
    args: Commands[C]["args"],
    gameId?: string,
  ): Promise<unknown> {
    try {
      const reply = await send(cmd, args);
      return reply === undefined ? null : reply;
    } catch (e) {
      toastCommandError(normalizeError(e), gameId);
      return null;
    }
  }

  /**
   * A folder or link handed to the system. When the system cannot open it, the shell reports
   * "io", whose text speaks of files that could not be written: say instead what could not be
   * opened. Other failures (a missing folder, an unknown game) keep their own texts.
   */
  async function runOpen<C extends OpenCommand>(
    cmd: C,
    args: Commands[C]["args"],
    failure: "openLink" | "openFolder",
    gameId?: string,
  ): Promise<void> {
    try {
      await send(cmd, args);
    } catch (e) {
      const err = normalizeError(e);
      if (err.code === "io" && errorTextKey(err) === "io") pushToast("error", tr().t.error[failure]);
      else toastCommandError(err, gameId);
    }
  }

  /** How a game command is sent: "forget" for the uninstall, and a handler that may take a
   * rejection over from the toast (it returns true when it did). */
  interface GameCommandOptions {
    forget?: boolean;
    onError?: (error: CoreError) => boolean;
  }

  async function runGameCommand(
    cmd: GameCommand,
    gameId: string,
    options: GameCommandOptions = {},
  ): Promise<GameView | null> {
    const key = pendingKey(cmd, gameId);
    if (state().pending.has(key)) return null;
    // The guard lives until the reply or the rejection, however long that takes: a command
    // still on its way may still run, so sending it again could run it twice. A reply that
    // never comes is the bridge's fault to surface, not a reason to send again.
    setPending(key, true);
    try {
      const ticket = gameWords.send();
      const args = options.forget ? { game_id: gameId, forget: true } : { game_id: gameId };
      const view = readGameView(await send(cmd, args));
      // A pause or a cancel answers with the view from before the worker stopped; the event
      // that followed it is the truth.
      if (view && view.game_id === gameId && !gameWords.isStale(gameId, ticket)) {
        gameWords.heard(gameId, ticket);
        applyGameView(view);
      }
      return view;
    } catch (e) {
      const error = normalizeError(e);
      if (!options.onError?.(error)) toastCommandError(error, gameId);
      return null;
    } finally {
      setPending(key, false);
    }
  }

  /** A command that may not be sent twice at once (no game). */
  async function runGuarded<C extends CommandName>(cmd: C, args: Commands[C]["args"]): Promise<unknown> {
    const key = pendingKey(cmd);
    if (state().pending.has(key)) return null;
    setPending(key, true);
    try {
      return await runCommand(cmd, args);
    } finally {
      setPending(key, false);
    }
  }

  const installGame = (id: string) => runGameCommand("install_game", id);
  const launchGame = (id: string) => runGameCommand("launch_game", id);

  async function uninstallGame(id: string, onLibraryMissing?: () => void): Promise<boolean> {
    const title = isolate(titleOf(id));
    // A library that cannot be found (its drive not connected, or gone for good) would refuse
    // every uninstall: the caller may offer to forget the game instead of saying so.
    const onError = (error: CoreError) => {
      if (!onLibraryMissing || errorTextKey(error) !== "libraryMissing") return false;
      onLibraryMissing();
      return true;
    };
    const view = await runGameCommand("uninstall_game", id, { onError });
    if (!view || view.installed) return false;
    pushToast("success", fill(tr().t.game.uninstalled, { title }));
    return true;
  }

  async function forgetGame(id: string): Promise<boolean> {
    const title = isolate(titleOf(id));
    const view = await runGameCommand("uninstall_game", id, { forget: true });
    if (!view || view.installed) return false;
    pushToast("success", fill(tr().t.game.forgotten, { title }));
    return true;
  }

  function setVerifying(id: string, on: boolean): void {
    store.setState((s) => {
      const verifying = toggled(s.verifying, id, on);
      return verifying ? { verifying } : {};
    });
  }

  /**
   * The check's verdict is its own reply: the engine reports no "verifying" state, so any
   * other change of the game (a launch, an automatic update) may arrive while files are read.
   * The reply's state tells "broken" from intact only where a broken mark would show: a
   * running game, a task or a revoked revision hide it, and the page then claims nothing.
   */
  async function verifyGame(id: string): Promise<void> {
    if (state().pending.has(pendingKey("verify_game", id))) return;
    setVerifying(id, true);
    let view: GameView | null;
    try {
      view = await runGameCommand("verify_game", id);
    } finally {
      setVerifying(id, false);
    }
    if (!view) return;
    const { t } = tr();
    const title = isolate(titleOf(id));
    if (view.state === "broken") {
      pushToast("warning", fill(t.game.verifyBroken, { title }), {
        label: t.action.repair,
        run: () => void installGame(id),
      });
    } else if (view.installed && (view.state === "installed" || view.state === "update_available")) {
      pushToast("success", fill(t.game.verifyOk, { title }));
    } else if (view.installed) {
      pushToast("info", fill(t.game.verifyDone, { title }));
    }
  }

  /** Resolves at the network's next word, or after `ms` without one. */
  function nextNetWord(ms: number): Promise<void> {
    return new Promise((resolve) => {
      const wake = () => {
        clearTimeout(timer);
        netWaiters.delete(wake);
        resolve();
      };
      const timer = setTimeout(wake, ms);
      netWaiters.add(wake);
    });
  }

  async function refreshCatalog(): Promise<NetStatus | null> {
    if (state().syncing) return null;
    store.setState({ syncing: true, catalogTimedOut: false });
    try {
      const ticket = words.send();
      const reply = readNetStatus(await send("refresh_catalog", {}));
      if (!reply) return null;
      // The reply is the status read before the fetch it woke. It is news only when nothing
      // newer came meanwhile; while it says offline, the fetch's own word is awaited.
      if (!words.isStale("net", ticket)) {
        words.heard("net", ticket);
        store.setState({ net: reply });
        armCatalogTimeout();
        if (!reply.online) await nextNetWord(RETRY_VERDICT_MS);
      }
      return state().net;
    } catch (e) {
      toastCommandError(normalizeError(e));
      return null;
    } finally {
      store.setState({ syncing: false });
    }
  }

  async function loadSettings(): Promise<SettingsView | null> {
    const ticket = words.send();
    const settings = readSettings(await runCommand("get_settings", {}));
    if (settings) receiveSettings(settings, ticket);
    return settings;
  }

  async function updateSettings(patch: SettingsPatch): Promise<void> {
    const previous = state().settings;
    if (!previous) return;
    // Only the members the engine accepts; the library folder changes only through a move.
    const clean: SettingsPatch = {};
    if (patch.language !== undefined) clean.language = patch.language;
    if (patch.auto_update_games !== undefined) clean.auto_update_games = patch.auto_update_games;
    if (patch.minimize_on_launch !== undefined) clean.minimize_on_launch = patch.minimize_on_launch;
    const change = ++settingsChangeCounter;
    settingsChanges.set(change, clean);
    showSettings();
    const ticket = words.send();
    try {
      const settings = readSettings(await send("update_settings", { patch: clean }));
      settingsChanges.delete(change);
      if (settings) receiveSettings(settings, ticket);
      else showSettings();
    } catch (e) {
      // The change is taken off what the page shows; the other changes stay.
      settingsChanges.delete(change);
      showSettings();
      toastCommandError(normalizeError(e));
    }
  }

  async function chooseLibraryDir(): Promise<ChosenFolder | null> {
    return readChosenFolder(await runCommand("choose_library_dir", {}));
  }

  function finishLibraryMove(): void {
    if (state().libraryMove === null) return;
    store.setState({ libraryMove: null });
    pushToast("success", tr().t.settings.library.moved);
    void loadSettings();
    void loadStorage();
  }

  function onLibraryMove(p: LibraryMoveProgress): void {
    // Said whether or not the reply ended the move first: it is the one place that tells.
    if (p.finished && p.left_behind > 0) pushToast("warning", tr().t.settings.library.leftBehind(p.left_behind));
    const ownEnded = awaitingMoveEnd;
    if (p.error || p.finished) awaitingMoveEnd = false;
    if (p.error) {
      store.setState({ libraryMove: null });
      toastCommandError(p.error);
      void loadSettings();
    } else if (p.finished) {
      if (state().libraryMove !== null) finishLibraryMove();
      else if (!ownEnded) {
        // The end of a move this page saw none of (it was reloaded late in the move): the
        // folder shown is the old one until the settings are read again.
        void loadSettings();
        void loadStorage();
      }
    } else if (!ownEnded) {
      store.setState({ libraryMove: { done: p.done, total: p.total, started: true } });
    }
    // Progress that arrives after our own move ended at its reply is ignored: it must not
    // bring the progress bar back.
  }

  async function setLibraryDir(path: string, moveGames: boolean): Promise<boolean> {
    store.setState({ libraryMove: { done: 0, total: 0, started: false } });
    awaitingMoveEnd = false;
    try {
      const ticket = words.send();
      const settings = readSettings(await send("set_library_dir", { path, move_games: moveGames }));
      if (settings) receiveSettings(settings, ticket);
      const move = state().libraryMove;
      if (!(move && move.started && move.done < move.total) && move !== null) {
        // The final event has not come yet (it ends the move otherwise): it will.
        awaitingMoveEnd = true;
        finishLibraryMove();
      }
      return true;
    } catch (e) {
      store.setState({ libraryMove: null });
      toastCommandError(normalizeError(e));
      return false;
    }
  }

  /** Storage figures from a command sent at `ticket`, unless newer ones arrived meanwhile. */
  function receiveStorage(storage: StorageInfo, ticket: number): void {
    if (words.isStale("storage", ticket)) return;
    words.heard("storage", ticket);
    store.setState({ storage });
  }

  async function loadStorage(): Promise<StorageInfo | null> {
    const ticket = words.send();
    const storage = readStorage(await runCommand("get_storage_info", {}));
    if (storage) receiveStorage(storage, ticket);
    return storage;
  }

  async function clearCache(): Promise<void> {
    const key = pendingKey("clear_cache");
    if (state().pending.has(key)) return;
    setPending(key, true);
    let before: number | null;
    let storage: StorageInfo | null;
    try {
      // What the clear frees is measured against figures read before it: while the screen's
      // own figures are still on their way, they are read first.
      before = state().storage?.cache_bytes ?? (await loadStorage())?.cache_bytes ?? null;
      const ticket = words.send();
      storage = readStorage(await runCommand("clear_cache", {}));
      if (storage) receiveStorage(storage, ticket);
    } finally {
      setPending(key, false);
    }
    // Without figures from before the clear, what it freed is unknown: better no toast than a
    // wrong one.
    if (!storage || before === null) return;
    const freed = Math.max(0, before - storage.cache_bytes);
    const { t, fmt } = tr();
    if (freed > 0) pushToast("success", fill(t.settings.storage.cacheCleared, { size: fmt.bytes(freed) }));
    else pushToast("success", t.settings.storage.cacheEmpty);
  }

  async function updaterCommand(cmd: "updater_check" | "updater_install"): Promise<UpdaterStatus | null> {
    const ticket = words.send();
    const updater = readUpdater(await runGuarded(cmd, {}));
    // A check announces its progress by events before it answers: the reply only repeats a
    // status the events may have moved past.
    if (updater && !words.isStale("updater", ticket)) {
      words.heard("updater", ticket);
      store.setState({ updater });
    }
    return updater;
  }

  return {
    // game commands
    installGame,
    pauseTask: (id: string) => runGameCommand("pause_task", id),
    resumeTask: (id: string) => runGameCommand("resume_task", id),
    cancelTask: (id: string) => runGameCommand("cancel_task", id),
    launchGame,
    uninstallGame,
    forgetGame,
    verifyGame,
    // folders and links
    openGameFolder: (id: string) => runOpen("open_game_folder", { game_id: id }, "openFolder", id),
    openLibraryFolder: () => runOpen("open_library_folder", {}, "openFolder"),
    openLogsFolder: () => runOpen("open_logs_folder", {}, "openFolder"),
    openLink: (target: LinkTarget, gameId?: string) =>
      runOpen("open_link", gameId ? { target, game_id: gameId } : { target }, "openLink", gameId),
    // catalog, settings, storage, updater
    refreshCatalog,
    loadSettings,
    updateSettings,
    chooseLibraryDir,
    setLibraryDir,
    loadStorage,
    clearCache,
    updaterCheck: () => updaterCommand("updater_check"),
    updaterInstall: () => updaterCommand("updater_install"),
    dismissUpdateBanner: (version: string | null | undefined) =>
      store.setState({ updateBannerDismissed: version ?? "" }),
    clearHistory: () => store.setState({ history: [] }),
    pushToast,
    dismissToast,
    // lifecycle
    startApp,
    stopApp,
    setNavigator: (nav: Navigator) => {
      navigator = nav;
    },
    titleOf,
    // exposed for tests and the development fake's panel
    handleEvent,
  };
}

/** The page's controller over the page's store and bridge. */
export const uiController: UiController = createController();

export { deriveHistoryEntry, shouldDropView };
