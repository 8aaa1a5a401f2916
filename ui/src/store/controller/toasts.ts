// Toasts: the page's short messages, and the ones the controller shows for failed commands and
// for tasks that ended.

import type { CoreError } from "../../ipc/types";
import { errorTextKey } from "../../domain/domain";
import { fill, isolate } from "../../i18n/i18n";
import { TOAST_LIMIT, type HistoryEntry, type Toast, type ToastAction, type ToastTone } from "../uiStore";
import type { ControllerContext } from "./context";

/** The game actions a toast's button may start. */
export interface ToastGameActions {
  installGame(id: string): void;
  launchGame(id: string): void;
}

export interface Toasts {
  pushToast(tone: ToastTone, message: string, action?: ToastAction): number;
  dismissToast(id: number): void;
  /** A command's failure as a toast (a cancellation says nothing). */
  toastCommandError(err: CoreError, gameId?: string): void;
  /** A task the page had not yet seen end: its success or failure. */
  toastFinishedTask(entry: HistoryEntry): void;
}

const needsSettings = (code: string) => code === "disk_space" || code === "launcher_outdated";

export function createToasts(ctx: ControllerContext, games: ToastGameActions): Toasts {
  const { store } = ctx;
  let toastCounter = 0;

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

  function toastCommandError(err: CoreError, gameId?: string): void {
    if (err.code === "cancelled") return;
    const { t } = ctx.tr();
    let action: ToastAction | undefined;
    if (needsSettings(err.code)) action = { label: t.errorAction.openSettings, run: () => ctx.navigator.openSettings() };
    else if (err.code === "exe_missing" && gameId) action = { label: t.errorAction.repair, run: () => games.installGame(gameId) };
    pushToast("error", t.error[errorTextKey(err)], action);
  }

  function toastFinishedTask(entry: HistoryEntry): void {
    const { t } = ctx.tr();
    const title = isolate(ctx.titleOf(entry.game_id));
    if (entry.phase === "completed") {
      const text = entry.kind === "update" ? t.game.updateDone : t.game.installDone;
      pushToast("success", fill(text, { title }), {
        label: t.action.play,
        run: () => games.launchGame(entry.game_id),
      });
    } else if (entry.phase === "failed") {
      const code = entry.error?.code ?? "unknown";
      if (code === "cancelled") return;
      const action: ToastAction = needsSettings(code)
        ? { label: t.errorAction.openSettings, run: () => ctx.navigator.openSettings() }
        : { label: t.errorAction.retry, run: () => games.installGame(entry.game_id) };
      pushToast("error", `${title}${t.common.separator}${t.error[errorTextKey(entry.error)]}`, action);
    }
  }

  return { pushToast, dismissToast, toastCommandError, toastFinishedTask };
}
