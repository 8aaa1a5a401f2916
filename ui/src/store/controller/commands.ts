// Commands that are not about one game: sent once at a time where that matters, and their
// failures told by a toast. A folder or a link handed to the system has texts of its own.

import type { CommandName, Commands } from "../../ipc/types";
import { errorTextKey, normalizeError } from "../../domain/domain";
import { pendingKey, type ControllerContext } from "./context";
import type { Toasts } from "./toasts";

/** The commands that hand a folder or a link to the system. */
export type OpenCommand = "open_game_folder" | "open_library_folder" | "open_logs_folder" | "open_link";

export interface CommandRunner {
  /** The reply (null for none), or null after the failure's toast. */
  runCommand<C extends CommandName>(cmd: C, args: Commands[C]["args"], gameId?: string): Promise<unknown>;
  /** As runCommand, but not sent again while the previous one is on its way (null then). */
  runGuarded<C extends CommandName>(cmd: C, args: Commands[C]["args"]): Promise<unknown>;
  runOpen<C extends OpenCommand>(
    cmd: C,
    args: Commands[C]["args"],
    failure: "openLink" | "openFolder",
    gameId?: string,
  ): Promise<void>;
}

export function createCommands(ctx: ControllerContext, toasts: Toasts): CommandRunner {
  async function runCommand<C extends CommandName>(
    cmd: C,
    args: Commands[C]["args"],
    gameId?: string,
  ): Promise<unknown> {
    try {
      const reply = await ctx.send(cmd, args);
      return reply === undefined ? null : reply;
    } catch (e) {
      toasts.toastCommandError(normalizeError(e), gameId);
      return null;
    }
  }

  async function runGuarded<C extends CommandName>(cmd: C, args: Commands[C]["args"]): Promise<unknown> {
    const key = pendingKey(cmd);
    if (ctx.state().pending.has(key)) return null;
    ctx.setPending(key, true);
    try {
      return await runCommand(cmd, args);
    } finally {
      ctx.setPending(key, false);
    }
  }

  /**
   * When the system cannot open a folder or a link, the shell reports "io", whose text speaks
   * of files that could not be written: say instead what could not be opened. Other failures
   * (a missing folder, an unknown game) keep their own texts.
   */
  async function runOpen<C extends OpenCommand>(
    cmd: C,
    args: Commands[C]["args"],
    failure: "openLink" | "openFolder",
    gameId?: string,
  ): Promise<void> {
    try {
      await ctx.send(cmd, args);
    } catch (e) {
      const err = normalizeError(e);
      if (err.code === "io" && errorTextKey(err) === "io") toasts.pushToast("error", ctx.tr().t.error[failure]);
      else toasts.toastCommandError(err, gameId);
    }
  }

  return { runCommand, runGuarded, runOpen };
}
