// The settings: shown at once as the player changes them, put back when the change fails, and
// never undone by an older reply.

import type { ChosenFolder, SettingsPatch, SettingsView } from "../../ipc/types";
import { normalizeError } from "../../domain/domain";
import { resolveLanguage } from "../../i18n/i18n";
import { readChosenFolder, readSettings } from "../sanitize";
import type { ControllerContext } from "./context";
import type { CommandRunner } from "./commands";
import type { Toasts } from "./toasts";

export interface Settings {
  loadSettings(): Promise<SettingsView | null>;
  /** Applied at once, put back on failure. */
  updateSettings(patch: SettingsPatch): Promise<void>;
  chooseLibraryDir(): Promise<ChosenFolder | null>;
  /**
   * Settings the native side reported in the reply of a command sent at `ticket`: taken unless
   * other settings arrived after that command was sent.
   */
  receiveSettings(settings: SettingsView, ticket: number): void;
  /** Start-up's settings: what the native side holds, no change on its way. */
  resetSettings(settings: SettingsView): void;
}

export function createSettings(ctx: ControllerContext, toasts: Toasts, commands: CommandRunner): Settings {
  const { store, words } = ctx;
  // The settings as the native side last reported them, and the changes still on their way:
  // the page shows the first with the second laid over it, so that an older reply never undoes
  // a change the player made after it.
  let settingsBase: SettingsView | null = null;
  const settingsChanges = new Map<number, SettingsPatch>();
  let settingsChangeCounter = 0;

  function applySettings(settings: SettingsView): void {
    store.setState((s) => ({ settings, lang: resolveLanguage(settings.language, s.systemLocale) }));
  }

  /** Shows the settings last reported with the changes still on their way laid over them. */
  function showSettings(): void {
    const base = settingsBase ?? ctx.state().settings;
    if (!base) return;
    let shown = base;
    for (const patch of settingsChanges.values()) shown = { ...shown, ...patch };
    applySettings(shown);
  }

  function receiveSettings(settings: SettingsView, ticket: number): void {
    if (words.isStale("settings", ticket)) return;
    words.heard("settings", ticket);
    settingsBase = settings;
    showSettings();
  }

  async function loadSettings(): Promise<SettingsView | null> {
    const ticket = words.send();
    const settings = readSettings(await commands.runCommand("get_settings", {}));
    if (settings) receiveSettings(settings, ticket);
    return settings;
  }

  async function updateSettings(patch: SettingsPatch): Promise<void> {
    const previous = ctx.state().settings;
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
      const settings = readSettings(await ctx.send("update_settings", { patch: clean }));
      settingsChanges.delete(change);
      if (settings) receiveSettings(settings, ticket);
      else showSettings();
    } catch (e) {
      // The change is taken off what the page shows; the other changes stay.
      settingsChanges.delete(change);
      showSettings();
      toasts.toastCommandError(normalizeError(e));
    }
  }

  async function chooseLibraryDir(): Promise<ChosenFolder | null> {
    return readChosenFolder(await commands.runCommand("choose_library_dir", {}));
  }

  function resetSettings(settings: SettingsView): void {
    words.heard("settings");
    settingsBase = settings;
    settingsChanges.clear();
  }

  return { loadSettings, updateSettings, chooseLibraryDir, receiveSettings, resetSettings };
}
