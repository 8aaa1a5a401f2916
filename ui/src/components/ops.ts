// The controller's operations, as the screens call them. The screens never reach the bridge.

import { uiController } from "../store/uiController";

const c = uiController;

export const installGame = c.installGame;
export const pauseTask = c.pauseTask;
export const resumeTask = c.resumeTask;
export const cancelTask = c.cancelTask;
export const launchGame = c.launchGame;
export const uninstallGame = c.uninstallGame;
export const forgetGame = c.forgetGame;
export const closeForgetQuestion = c.closeForgetQuestion;
export const verifyGame = c.verifyGame;
export const openGameFolder = c.openGameFolder;
export const openLibraryFolder = c.openLibraryFolder;
export const openLogsFolder = c.openLogsFolder;
export const openLink = c.openLink;
export const refreshCatalog = c.refreshCatalog;
export const updateSettings = c.updateSettings;
export const chooseLibraryDir = c.chooseLibraryDir;
export const setLibraryDir = c.setLibraryDir;
export const loadStorage = c.loadStorage;
export const clearCache = c.clearCache;
export const updaterCheck = c.updaterCheck;
export const updaterInstall = c.updaterInstall;
export const dismissUpdateBanner = c.dismissUpdateBanner;
export const clearHistory = c.clearHistory;
export const pushToast = c.pushToast;
export const dismissToast = c.dismissToast;
export const startApp = c.startApp;
export const setNavigator = c.setNavigator;
