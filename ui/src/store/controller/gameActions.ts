// Commands on one game: install (also update, repair, retry), launch, the task's pause, resume
// and cancel, uninstall and forget, and the check of its files.

import type { CoreError, GameCommand, GameView } from "../../ipc/types";
import { errorTextKey, normalizeError } from "../../domain/domain";
import { fill, isolate } from "../../i18n/i18n";
import { readGameView } from "../sanitize";
import { pendingKey, toggled, type ControllerContext } from "./context";
import type { Toasts } from "./toasts";
import type { Views } from "./views";

export interface GameActions {
  installGame(id: string): Promise<GameView | null>;
  launchGame(id: string): Promise<GameView | null>;
  pauseTask(id: string): Promise<GameView | null>;
  resumeTask(id: string): Promise<GameView | null>;
  cancelTask(id: string): Promise<GameView | null>;
  /** True once uninstalled. A library that cannot be found asks whether to forget the game
   * (see UiState.forgetQuestions) in place of the error's toast. */
  uninstallGame(id: string): Promise<boolean>;
  forgetGame(id: string): Promise<boolean>;
  /** The person answered (or dismissed) the question whether to forget the game. */
  closeForgetQuestion(id: string): void;
  verifyGame(id: string): Promise<void>;
}

/** How a game command is sent: "forget" for the uninstall, and a handler that may take a
 * rejection over from the toast (it returns true when it did). */
interface GameCommandOptions {
  forget?: boolean;
  onError?: (error: CoreError) => boolean;
}

export function createGameActions(ctx: ControllerContext, toasts: Toasts, views: Views): GameActions {
  const { store, gameWords } = ctx;

  async function runGameCommand(
    cmd: GameCommand,
    gameId: string,
    options: GameCommandOptions = {},
  ): Promise<GameView | null> {
    const key = pendingKey(cmd, gameId);
    if (ctx.state().pending.has(key)) return null;
    // The guard lives until the reply or the rejection, however long that takes: a command
    // still on its way may still run, so sending it again could run it twice. A reply that
    // never comes is the bridge's fault to surface, not a reason to send again.
    ctx.setPending(key, true);
    try {
      const ticket = gameWords.send();
      const args = options.forget ? { game_id: gameId, forget: true } : { game_id: gameId };
      const view = readGameView(await ctx.send(cmd, args));
      // A pause or a cancel answers with the view from before the worker stopped; the event
      // that followed it is the truth.
      if (view && view.game_id === gameId && !gameWords.isStale(gameId, ticket)) {
        gameWords.heard(gameId, ticket);
        views.applyGameView(view);
      }
      return view;
    } catch (e) {
      const error = normalizeError(e);
      if (!options.onError?.(error)) toasts.toastCommandError(error, gameId);
      return null;
    } finally {
      ctx.setPending(key, false);
    }
  }

  const installGame = (id: string) => runGameCommand("install_game", id);

  function setForgetQuestion(id: string, on: boolean): void {
    store.setState((s) => {
      if (s.forgetQuestions.includes(id) === on) return {};
      return { forgetQuestions: on ? [...s.forgetQuestions, id] : s.forgetQuestions.filter((q) => q !== id) };
    });
  }

  async function uninstallGame(id: string): Promise<boolean> {
    const title = isolate(ctx.titleOf(id));
    // A library that cannot be found (its drive not connected, or gone for good) would refuse
    // every uninstall: the person is asked whether to forget the game instead. The answer may
    // come after they left the game's page, so the question waits in the store, not the screen.
    const onError = (error: CoreError) => {
      if (errorTextKey(error) !== "libraryMissing") return false;
      setForgetQuestion(id, true);
      return true;
    };
    const view = await runGameCommand("uninstall_game", id, { onError });
    if (!view || view.installed) return false;
    setForgetQuestion(id, false);
    toasts.pushToast("success", fill(ctx.tr().t.game.uninstalled, { title }));
    return true;
  }

  async function forgetGame(id: string): Promise<boolean> {
    const title = isolate(ctx.titleOf(id));
    const view = await runGameCommand("uninstall_game", id, { forget: true });
    if (!view || view.installed) return false;
    toasts.pushToast("success", fill(ctx.tr().t.game.forgotten, { title }));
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
    if (ctx.state().pending.has(pendingKey("verify_game", id))) return;
    setVerifying(id, true);
    let view: GameView | null;
    try {
      view = await runGameCommand("verify_game", id);
    } finally {
      setVerifying(id, false);
    }
    if (!view) return;
    const { t } = ctx.tr();
    const title = isolate(ctx.titleOf(id));
    if (view.state === "broken") {
      toasts.pushToast("warning", fill(t.game.verifyBroken, { title }), {
        label: t.action.repair,
        run: () => void installGame(id),
      });
    } else if (view.installed && (view.state === "installed" || view.state === "update_available")) {
      toasts.pushToast("success", fill(t.game.verifyOk, { title }));
    } else if (view.installed) {
      toasts.pushToast("info", fill(t.game.verifyDone, { title }));
    }
  }

  return {
    installGame,
    launchGame: (id) => runGameCommand("launch_game", id),
    pauseTask: (id) => runGameCommand("pause_task", id),
    resumeTask: (id) => runGameCommand("resume_task", id),
    cancelTask: (id) => runGameCommand("cancel_task", id),
    uninstallGame,
    forgetGame,
    closeForgetQuestion: (id) => setForgetQuestion(id, false),
    verifyGame,
  };
}
