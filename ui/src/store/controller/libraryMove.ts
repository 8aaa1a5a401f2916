// A change of the library folder, with or without moving the games, and its progress.

import type { LibraryMoveProgress } from "../../ipc/types";
import { normalizeError } from "../../domain/domain";
import { readSettings } from "../sanitize";
import type { ControllerContext } from "./context";
import type { Settings } from "./settings";
import type { Storage } from "./storage";
import type { Toasts } from "./toasts";

export interface LibraryMove {
  setLibraryDir(path: string, moveGames: boolean): Promise<boolean>;
  /** A "library-move" event. */
  onLibraryMove(p: LibraryMoveProgress): void;
}

export function createLibraryMove(
  ctx: ControllerContext,
  toasts: Toasts,
  settings: Settings,
  storage: Storage,
): LibraryMove {
  const { store, words } = ctx;
  // Our own library move ended at its reply: progress that still comes belongs to it and is
  // ignored until its final event. Without it, progress is a move this page did not start
  // (the page was reloaded while it ran), and is shown as that move.
  let awaitingMoveEnd = false;

  function finishLibraryMove(): void {
    if (ctx.state().libraryMove === null) return;
    store.setState({ libraryMove: null });
    toasts.pushToast("success", ctx.tr().t.settings.library.moved);
    void settings.loadSettings();
    void storage.loadStorage();
  }

  function onLibraryMove(p: LibraryMoveProgress): void {
    // Said whether or not the reply ended the move first: it is the one place that tells.
    if (p.finished && p.left_behind > 0) toasts.pushToast("warning", ctx.tr().t.settings.library.leftBehind(p.left_behind));
    const ownEnded = awaitingMoveEnd;
    if (p.error || p.finished) awaitingMoveEnd = false;
    if (p.error) {
      store.setState({ libraryMove: null });
      toasts.toastCommandError(p.error);
      void settings.loadSettings();
    } else if (p.finished) {
      if (ctx.state().libraryMove !== null) finishLibraryMove();
      else if (!ownEnded) {
        // The end of a move this page saw none of (it was reloaded late in the move): the
        // folder shown is the old one until the settings are read again.
        void settings.loadSettings();
        void storage.loadStorage();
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
      const reply = readSettings(await ctx.send("set_library_dir", { path, move_games: moveGames }));
      if (reply) settings.receiveSettings(reply, ticket);
      const move = ctx.state().libraryMove;
      if (!(move && move.started && move.done < move.total) && move !== null) {
        // The final event has not come yet (it ends the move otherwise): it will.
        awaitingMoveEnd = true;
        finishLibraryMove();
      }
      return true;
    } catch (e) {
      store.setState({ libraryMove: null });
      toasts.toastCommandError(normalizeError(e));
      return false;
    }
  }

  return { setLibraryDir, onLibraryMove };
}
