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
//   openGameFolder(id), openLibraryFolder(), openLogsFolder(), openLink(target, gameId?)
//   refreshCatalog()                -> Promise<NetStatus | null>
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
  const verifying = new Set<string>();
  const historyBook = createHistoryBook();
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
    const game = state().gamesById.get(id);
    const text = game ? localize(game.title, state().lang).text.trim() : "";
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
    for (const view of games) {
      if (!shouldDropView(view, gamesById)) kept.push([view.game_id, view]);
      const entry = deriveHistoryEntry(s.views.get(view.game_id), view, stamp);
      if (entry && (s.phase === "ready" || entry.phase === "failed")) {
        history = historyBook.merge(history, entry).history;
      }
    }
    return { catalog, gamesById, views: PersistentMap.from(kept), history };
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
    if (verifying.has(view.game_id) && view.state !== "verifying") {
      verifying.delete(view.game_id);
      const { t } = tr();
      const title = isolate(titleOf(view.game_id));
      if (view.state === "broken") {
        pushToast("warning", fill(t.game.verifyBroken, { title }), {
          label: t.action.repair,
          run: () => void installGame(view.game_id),
        });
      } else if (view.installed) {
        pushToast("success", fill(t.game.verifyOk, { title }));
      }
    }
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

  // ------------------------------------------------------------------------------------------
  // Events
  // ------------------------------------------------------------------------------------------

  const eventHandlers: Record<(typeof EVENT_NAMES)[number], (payload: unknown) => void> = {
    "catalog-updated": (payload) => {
      const snap = readSnapshot(payload);
      if (!snap) return;
      if (catalogTimer !== null) clearTimeout(catalogTimer);
      catalogTimer = null;
      store.setState((s) => ({
        ...applyCatalog(s, snap.catalog === undefined ? s.catalog : snap.catalog, snap.games),
        net: snap.net ?? s.net,
        catalogTimedOut: false,
      }));
    },
    "net-status": (payload) => {
      const net = readNetStatus(payload);
      if (!net) return;
      const wasOffline = !state().net.online;
      store.setState({ net });
      if (wasOffline && net.online) pushToast("info", tr().t.net.backOnline);
      armCatalogTimeout();
    },
    "game-changed": (payload) => {
      const view = readGameView(payload);
      if (view) applyGameView(view);
    },
    // The game's new state arrives by "game-changed".
    "game-exited": () => undefined,
    "library-move": (payload) => {
      const progress = readLibraryMove(payload);
      if (progress) onLibraryMove(progress);
    },
    "updater-status": (payload) => {
      const updater = readUpdater(payload);
      if (updater) store.setState({ updater });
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

  function setPending(key: string, on: boolean): void {
    store.setState((s) => {
      if (s.pending.has(key) === on) return {};
      const pending = new Set(s.pending);
      if (on) pending.add(key);
      else pending.delete(key);
      return { pending };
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
      const args = options.forget ? { game_id: gameId, forget: true } : { game_id: gameId };
      const view = readGameView(await send(cmd, args));
      if (view) applyGameView(view);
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

  async function verifyGame(id: string): Promise<void> {
    if (state().pending.has(pendingKey("verify_game", id))) return;
    verifying.add(id);
    const view = await runGameCommand("verify_game", id);
    if (view === null) verifying.delete(id);
  }

  async function refreshCatalog(): Promise<NetStatus | null> {
    if (state().syncing) return null;
    store.setState({ syncing: true, catalogTimedOut: false });
    try {
      const net = readNetStatus(await send("refresh_catalog", {}));
      if (net) store.setState({ net });
      armCatalogTimeout();
      return net;
    } catch (e) {
      toastCommandError(normalizeError(e));
      return null;
    } finally {
      store.setState({ syncing: false });
    }
  }

  async function loadSettings(): Promise<SettingsView | null> {
    const settings = readSettings(await runCommand("get_settings", {}));
    if (settings) applySettings(settings);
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
    applySettings({ ...previous, ...clean });
    try {
      const settings = readSettings(await send("update_settings", { patch: clean }));
      if (settings) applySettings(settings);
    } catch (e) {
      applySettings(previous);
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
    if (p.error) {
      store.setState({ libraryMove: null });
      toastCommandError(p.error);
      void loadSettings();
    } else if (p.finished) {
      finishLibraryMove();
    } else if (state().libraryMove !== null) {
      // Progress that arrives after the move has ended (its reply came first) is ignored:
      // it must not bring the progress bar back.
      store.setState({ libraryMove: { done: p.done, total: p.total, started: true } });
    }
  }

  async function setLibraryDir(path: string, moveGames: boolean): Promise<boolean> {
    store.setState({ libraryMove: { done: 0, total: 0, started: false } });
    try {
      const settings = readSettings(await send("set_library_dir", { path, move_games: moveGames }));
      if (settings) applySettings(settings);
      const move = state().libraryMove;
      if (!(move && move.started && move.done < move.total)) finishLibraryMove();
      return true;
    } catch (e) {
      store.setState({ libraryMove: null });
      toastCommandError(normalizeError(e));
      return false;
    }
  }

  async function loadStorage(): Promise<StorageInfo | null> {
    const storage = readStorage(await runCommand("get_storage_info", {}));
    if (storage) store.setState({ storage });
    return storage;
  }

  async function clearCache(): Promise<void> {
    const key = pendingKey("clear_cache");
    if (state().pending.has(key)) return;
    const before = state().storage?.cache_bytes ?? 0;
    setPending(key, true);
    let storage: StorageInfo | null;
    try {
      storage = readStorage(await runCommand("clear_cache", {}));
    } finally {
      setPending(key, false);
    }
    if (!storage) return;
    store.setState({ storage });
    const freed = Math.max(0, before - storage.cache_bytes);
    const { t, fmt } = tr();
    if (freed > 0) pushToast("success", fill(t.settings.storage.cacheCleared, { size: fmt.bytes(freed) }));
    else pushToast("success", t.settings.storage.cacheEmpty);
  }

  async function updaterCommand(cmd: "updater_check" | "updater_install"): Promise<UpdaterStatus | null> {
    const updater = readUpdater(await runGuarded(cmd, {}));
    if (updater) store.setState({ updater });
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
