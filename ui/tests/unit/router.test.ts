import { describe, expect, it } from "vitest";
import { formatRoute, getRouterState, navigate, parseRoute, type Route } from "../../src/router";

describe("parseRoute and formatRoute", () => {
  const cases: [string, Route, string][] = [
    ["", { name: "home" }, "#/"],
    ["#/", { name: "home" }, "#/"],
    ["#/nowhere/else", { name: "home" }, "#/"],
    ["#//library/", { name: "library" }, "#/library"],
    ["#/downloads", { name: "downloads" }, "#/downloads"],
    ["#/settings", { name: "settings" }, "#/settings"],
    ["#/games", { name: "games", category: null, sort: "featured", query: "" }, "#/games"],
    // A featured sort and an empty category are the defaults, written back as nothing.
    ["#/games?sort=featured&cat=", { name: "games", category: null, sort: "featured", query: "" }, "#/games"],
    ["#/games?q=lune+noire&sort=title&cat=rpg", { name: "games", category: "rpg", sort: "title", query: "lune noire" }, "#/games?cat=rpg&sort=title&q=lune+noire"],
    ["#/games?sort=bogus&q=%C3%A9t%C3%A9", { name: "games", category: null, sort: "featured", query: "été" }, "#/games?q=%C3%A9t%C3%A9"],
    ["#/game/lune-noire-2", { name: "game", id: "lune-noire-2" }, "#/game/lune-noire-2"],
    ["#/game/Lune", { name: "home" }, "#/"],
    ["#/game/lune-", { name: "home" }, "#/"],
    [`#/game/${"a".repeat(49)}`, { name: "home" }, "#/"],
    [`#/game/${"a".repeat(48)}`, { name: "game", id: "a".repeat(48) }, `#/game/${"a".repeat(48)}`],
    ["#/game/%E0%A4%A", { name: "home" }, "#/"],
    ["#/game/", { name: "home" }, "#/"],
  ];
  it.each(cases)("%s", (hash, route, written) => {
    expect(parseRoute(hash)).toEqual(route);
    expect(formatRoute(parseRoute(hash))).toBe(written);
    expect(parseRoute(written)).toEqual(route);
  });
});

describe("navigate", () => {
  it("adds one history entry per new address and none for the address already shown", () => {
    const start = window.history.length;
    navigate({ name: "library" });
    expect(getRouterState()).toMatchObject({ hash: "#/library", kind: "push" });
    navigate({ name: "library" });
    expect(window.history.length).toBe(start + 1);
    navigate({ name: "games", category: null, sort: "title", query: "x" }, true);
    expect(window.history.length).toBe(start + 1);
    expect(getRouterState()).toMatchObject({ hash: "#/games?sort=title&q=x", kind: "replace" });
    expect(window.location.hash).toBe("#/games?sort=title&q=x");
  });
});
