import { describe, expect, it } from "vitest";
import type { GameView } from "../../src/ipc/types";
import { PersistentMap } from "../../src/store/persistentMap";
import { isNotable, notableViews, trackViewChange } from "../../src/store/viewIndex";
import { installed, task, view } from "./support/fixtures";

const ids = (list: readonly GameView[]) => list.map((v) => v.game_id).sort();

describe("notable views", () => {
  it.each([
    ["a view that gains a task", "plain", view("plain", "downloading", { task: task("plain", "downloading") })],
    ["a view that keeps its task", "busy", view("busy", "paused", { task: task("busy", "paused") })],
    ["a view that loses its task", "busy", view("busy", "not_installed")],
    ["a removed notable view", "owned", null],
    ["a removed plain view", "plain", null],
    ["a new game's view", "new", view("new", "queued", { task: task("new", "queued") })],
    ["a running game without an installed copy", "plain", view("plain", "running")],
  ] as const)("follow a change: %s", (_, id, next) => {
    const before = PersistentMap.from<string, GameView>([
      ["plain", view("plain", "not_installed")],
      ["busy", view("busy", "downloading", { task: task("busy", "downloading") })],
      ["owned", view("owned", "installed", { installed: installed("owned") })],
    ]);
    expect(ids(notableViews(before))).toEqual(["busy", "owned"]);
    const after = next ? before.set(id, next) : before.delete(id);
    trackViewChange(before, after, id, next);
    const scanned = [...after.values()].filter(isNotable);
    expect(ids(notableViews(after))).toEqual(ids(scanned));
    // The list holds the new view itself, not the one it replaced.
    if (next && isNotable(next)) expect(notableViews(after)).toContain(next);
  });
});
