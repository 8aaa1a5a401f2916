// The views that have something to show besides the catalog: a task (running, queued, paused or
// ended), an installed copy or a running game. The top bar, the downloads, library and settings screens and the
// home rows read only these, and they re-read them at every progress event: with a catalog of
// thousands of games, scanning every view each time would cost more than the event itself.
//
// The list is kept per views map. The controller hands over each change (`trackViewChange`),
// which derives the new map's list from the old one's in a few steps; a map reached any other
// way gets its list by one scan, on first use.

import type { GameView } from "../ipc/types";

type Views = ReadonlyMap<string, GameView>;

const lists = new WeakMap<Views, readonly GameView[]>();

export function isNotable(view: GameView): boolean {
  return !!view.task || !!view.installed || view.state === "running";
}

/** The views with a task or an installed copy, in the map's order for a scanned map. */
export function notableViews(views: Views): readonly GameView[] {
  let list = lists.get(views);
  if (!list) {
    const found: GameView[] = [];
    for (const v of views.values()) if (isNotable(v)) found.push(v);
    list = found;
    lists.set(views, list);
  }
  return list;
}

/**
 * `after` is `before` with the view of `gameId` replaced by `view` (null: removed). When the
 * list of `before` is known, the list of `after` is derived from it: a view that stays notable
 * keeps its place, a new one goes last.
 */
export function trackViewChange(before: Views, after: Views, gameId: string, view: GameView | null): void {
  if (before === after || lists.has(after)) return;
  const previous = lists.get(before);
  if (!previous) return;
  const at = previous.findIndex((v) => v.game_id === gameId);
  const keep = view !== null && isNotable(view);
  let next: GameView[];
  if (at >= 0) {
    next = [...previous];
    if (keep) next[at] = view;
    else next.splice(at, 1);
  } else {
    next = keep ? [...previous, view] : (previous as GameView[]);
  }
  lists.set(after, next);
}
