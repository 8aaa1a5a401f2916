// What the controller makes of a game's new view: whether the page keeps the view at all,
// whether the change ends a task (a history entry), and how an entry joins the history.

import type { GameView } from "../ipc/types";
import { isActivePhase, isTerminalPhase, taskKey } from "../domain/domain";
import { HISTORY_LIMIT, type HistoryEntry } from "./uiStore";

/** True when a game with this view can be forgotten by the page. */
export function shouldDropView(view: GameView, gamesById: ReadonlyMap<string, unknown>): boolean {
  return !gamesById.has(view.game_id) && view.installed === null && !(view.task && isActivePhase(view.task.phase));
}

/** The history entry a change of view produces, if any. */
export function deriveHistoryEntry(
  prev: GameView | undefined,
  next: GameView,
  nowIso: string,
): HistoryEntry | null {
  const task = next.task;
  if (task && isTerminalPhase(task.phase)) {
    return {
      key: taskKey(task),
      game_id: next.game_id,
      kind: task.kind as HistoryEntry["kind"],
      version: task.version,
      phase: task.phase,
      error: task.phase === "failed" ? task.error : null,
      at: task.updated_at || nowIso,
    };
  }
  const before = prev?.task;
  if (!task && before && isActivePhase(before.phase)) {
    const completed = next.installed !== null && next.installed.release_id === before.release_id;
    return {
      key: taskKey(before),
      game_id: next.game_id,
      kind: before.kind as HistoryEntry["kind"],
      version: before.version,
      phase: completed ? "completed" : "cancelled",
      error: null,
      at: nowIso,
    };
  }
  return null;
}

export interface HistoryBook {
  /**
   * Merges an entry: an entry with the same key is replaced in place; a new one goes first and
   * the list is cut to its limit. `finished` tells a task the page had never recorded.
   */
  merge(history: readonly HistoryEntry[], entry: HistoryEntry): { history: readonly HistoryEntry[]; finished: boolean };
}

export function createHistoryBook(): HistoryBook {
  // Every task key ever entered: clearing the history, or the 50-entry cap, must never bring an
  // old entry (and its toast) back when the engine sends the same finished task again.
  const seen = new Set<string>();
  return {
    merge(history, entry) {
      const index = history.findIndex((h) => h.key === entry.key);
      if (index >= 0) {
        const next = [...history];
        next[index] = entry;
        return { history: next, finished: false };
      }
      if (seen.has(entry.key)) return { history, finished: false };
      seen.add(entry.key);
      return { history: [entry, ...history].slice(0, HISTORY_LIMIT), finished: true };
    },
  };
}
