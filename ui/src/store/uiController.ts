// The controller: the only writer of the store. It is driven by command replies and by the
// shell's six events; the page never polls and keeps nothing across restarts. Its parts live in
// controller/, one subject each; this file puts them together and states what the page may call.
//
// Operations for the screens (all safe to call at any time; none throws):
//   installGame(id), pauseTask(id), resumeTask(id), cancelTask(id), launchGame(id)
//                                   -> Promise<GameView | null>   (null: refused or pending;
//                                      the pending guard lives until the reply or rejection)
//   uninstallGame(id)               -> Promise<boolean>           (true once uninstalled; when the
//                                      game's library cannot be found, the game joins
//                                      `forgetQuestions` in place of the error's toast)
//   forgetGame(id)                  -> Promise<boolean>           (true once the game has left the
//                                      library; no file touched when its library is missing)
//   closeForgetQuestion(id)         the question whether to forget the game was answered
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

import type { LinkTarget } from "../ipc/types";
import { createContext, type ControllerDeps, type Navigator } from "./controller/context";
import { createCommands } from "./controller/commands";
import { createEventHandler } from "./controller/events";
import { createGameActions, type GameActions } from "./controller/gameActions";
import { createLibraryMove } from "./controller/libraryMove";
import { createNetwork } from "./controller/network";
import { createSettings } from "./controller/settings";
import { createStartup } from "./controller/startup";
import { createStorage } from "./controller/storage";
import { createToasts } from "./controller/toasts";
import { createUpdater } from "./controller/updater";
import { createViews } from "./controller/views";
import { deriveHistoryEntry, shouldDropView } from "./history";

export { CATALOG_TIMEOUT_MS } from "./controller/views";
export { RETRY_VERDICT_MS } from "./controller/network";
export { STARTUP_TIMEOUT_MS, pendingKey, type ControllerDeps, type Navigator } from "./controller/context";

export type UiController = ReturnType<typeof createController>;

export function createController(deps: ControllerDeps = {}) {
  const ctx = createContext(deps);
  // The toasts' buttons start game actions, and the game actions end in toasts: the toasts
  // reach the actions once they exist.
  let games: GameActions | null = null;
  const toasts = createToasts(ctx, {
    installGame: (id) => void games?.installGame(id),
    launchGame: (id) => void games?.launchGame(id),
  });
  const views = createViews(ctx, toasts.toastFinishedTask);
  const commands = createCommands(ctx, toasts);
  games = createGameActions(ctx, toasts, views);
  const network = createNetwork(ctx, toasts, views);
  const settings = createSettings(ctx, toasts, commands);
  const storage = createStorage(ctx, toasts, commands);
  const libraryMove = createLibraryMove(ctx, toasts, settings, storage);
  const updater = createUpdater(ctx, commands);
  const handleEvent = createEventHandler(ctx, { toasts, views, network, libraryMove });
  const startup = createStartup(ctx, { views, settings, handleEvent });
  const { store } = ctx;

  return {
    // game commands
    ...games,
    // folders and links
    openGameFolder: (id: string) => commands.runOpen("open_game_folder", { game_id: id }, "openFolder", id),
    openLibraryFolder: () => commands.runOpen("open_library_folder", {}, "openFolder"),
    openLogsFolder: () => commands.runOpen("open_logs_folder", {}, "openFolder"),
    openLink: (target: LinkTarget, gameId?: string) =>
      commands.runOpen("open_link", gameId ? { target, game_id: gameId } : { target }, "openLink", gameId),
    // catalog, settings, storage, updater
    refreshCatalog: network.refreshCatalog,
    loadSettings: settings.loadSettings,
    updateSettings: settings.updateSettings,
    chooseLibraryDir: settings.chooseLibraryDir,
    setLibraryDir: libraryMove.setLibraryDir,
    loadStorage: storage.loadStorage,
    clearCache: storage.clearCache,
    updaterCheck: () => updater.updaterCommand("updater_check"),
    updaterInstall: () => updater.updaterCommand("updater_install"),
    dismissUpdateBanner: (version: string | null | undefined) =>
      store.setState({ updateBannerDismissed: version ?? "" }),
    clearHistory: () => store.setState({ history: [] }),
    pushToast: toasts.pushToast,
    dismissToast: toasts.dismissToast,
    // lifecycle
    startApp: startup.startApp,
    stopApp: startup.stopApp,
    setNavigator: (nav: Navigator) => {
      ctx.navigator = nav;
    },
    titleOf: ctx.titleOf,
    // exposed for tests and the development fake's panel
    handleEvent,
  };
}

/** The page's controller over the page's store and bridge. */
export const uiController: UiController = createController();

export { deriveHistoryEntry, shouldDropView };
