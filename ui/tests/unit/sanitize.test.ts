import { describe, expect, it } from "vitest";
import { readCatalog, readGameView, readLibraryMove, readSettings, readUpdater } from "../../src/store/sanitize";
import { game, installed, task } from "./support/fixtures";

describe("reading what the shell sends", () => {
  it.each<[string, unknown, object | null]>([
    ["an unknown state with an active task", { game_id: "a", state: "??", installed: null, task: task("a", "paused") }, { state: "paused" }],
    ["an unknown state, installed", { game_id: "a", state: 7, installed: installed("a") }, { state: "installed", task: null }],
    ["an unknown state otherwise", { game_id: "a" }, { state: "unavailable", installed: null, task: null }],
    ["a task of an unknown kind", { game_id: "a", state: "queued", task: { ...task("a", "queued"), kind: "wat", bytes_done: -3 } }, { task: { kind: "install", bytes_done: 0 } }],
    ["no game id", { state: "installed" }, null],
    ["an array", [], null],
  ])("a game view with %s", (_n, input, expected) => {
    const v = readGameView(input);
    if (expected === null) expect(v).toBeNull();
    else expect(v).toMatchObject(expected);
  });

  it("keeps the usable games of a catalog, the first of duplicates, and a featured id only when listed", () => {
    const doc = readCatalog({
      games: [game("a"), { id: "b" }, { ...game("a"), position: 9 }, game("c", { poster: { small: { url: "x" } } as never }), 3],
      categories: [{ id: 1, slug: "s", name: { fr: "S" } }, { id: "2", slug: "t", name: { fr: "T" } }],
      featured_game_id: "b",
      new_badge_days: -1,
    });
    expect(doc?.games.map((g) => [g.id, g.position, g.poster])).toEqual([
      ["a", 0, null],
      ["c", 0, null],
    ]);
    expect(doc?.categories.map((c) => [c.slug, c.position, c.name.en])).toEqual([["s", 0, null]]);
    expect([doc?.featured_game_id, doc?.new_badge_days, doc?.launcher.latest_version]).toEqual([null, 30, null]);
    expect(readCatalog("{}")).toBeNull();
  });

  it("fills settings, updater and move progress with safe values", () => {
    expect(readSettings({ language: 3 })).toEqual({
      language: "system",
      auto_update_games: false,
      minimize_on_launch: false,
      library_dir: "",
      default_library_dir: "",
    });
    expect(readUpdater({ state: "ready", progress: -1, blocked_reason: "other", extra: 1 })).toMatchObject({
      state: "ready",
      progress: 0,
      blocked_reason: null,
      version: null,
    });
    expect(readLibraryMove({ done: "1", finished: "yes", error: { code: "io" } })).toEqual({
      game_id: null,
      done: 0,
      total: 0,
      finished: false,
      error: { code: "io", message: "" },
      left_behind: 0,
    });
  });
});
