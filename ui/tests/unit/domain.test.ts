import { describe, expect, it } from "vitest";
import {
  actionFor,
  badgeFor,
  errorTextKey,
  installedSummary,
  isNewGame,
  libraryChangeBlocked,
  normalizeError,
  taskProgress,
  titleFromId,
} from "../../src/domain/domain";
import { categoryRows, featuredGame, filterByCategory, homeRows, sortGames } from "../../src/domain/catalogView";
import {
  downloadOrder,
  infoRows,
  libraryGroup,
  libraryRootIn,
  libraryOrder,
  normalizeSearch,
  noteLines,
  paragraphs,
  searchGames,
  searchScore,
  stateNote,
  updateBlockHolds,
} from "../../src/domain/screenRules";
import { getTranslator } from "../../src/i18n/i18n";
import type { GameState, GameView } from "../../src/ipc/types";
import { catalog, game, installed, task, view } from "./support/fixtures";
import en from "../../src/locales/en";

const g = game("jeu");
const older = view("jeu", "revoked", { installed: installed("jeu", 1) });
const current = view("jeu", "revoked", { installed: installed("jeu", 2) });

describe("actionFor", () => {
  const withTask = (state: GameState, done = 250) => view("jeu", state, { task: task("jeu", state, { bytes_done: done }) });
  it.each<[string, GameView, object]>([
    ["unavailable", view("jeu", "unavailable"), { kind: "coming_soon", label: "comingSoon", command: null, disabled: true }],
    ["not_installed", view("jeu", "not_installed"), { kind: "install", command: "install_game", disabled: false }],
    ["queued", withTask("queued"), { kind: "progress", label: "queued", progress: 0.25, showPercent: false }],
    ["downloading", withTask("downloading"), { kind: "progress", label: "downloading", progress: 0.25, showPercent: true }],
    ["paused", withTask("paused"), { kind: "progress", label: "paused", showPercent: true }],
    ["verifying without task", view("jeu", "verifying"), { kind: "progress", progress: null }],
    ["installing with task", withTask("installing", 2000), { kind: "progress", progress: 1 }],
    ["installed", view("jeu", "installed"), { kind: "play", command: "launch_game" }],
    ["running", view("jeu", "running"), { kind: "running", disabled: true, command: null }],
    ["update_available", view("jeu", "update_available"), { kind: "update", command: "install_game", secondaryPlay: true }],
    ["broken", view("jeu", "broken"), { kind: "repair", command: "install_game" }],
    ["failed", view("jeu", "failed"), { kind: "retry", command: "install_game" }],
    ["revoked with a newer release", older, { kind: "update", command: "install_game", secondaryPlay: false }],
    ["revoked otherwise", current, { kind: "unavailable", disabled: true, command: null }],
    ["an unknown state", view("jeu", "nope" as GameState), { kind: "coming_soon", disabled: true }],
  ])("%s", (_name, v, expected) => {
    expect(actionFor(v, g)).toMatchObject(expected);
  });
});

describe("game rules", () => {
  it.each<[GameState, boolean, string | null]>([
    ["unavailable", false, "soon"],
    ["not_installed", true, "new"],
    ["not_installed", false, null],
    ["installed", true, "installed"],
    ["update_available", false, "update"],
    ["revoked", false, "revoked"],
    ["paused", false, "paused"],
  ])("badge of %s (new: %s) is %s", (state, isNew, badge) => {
    expect(badgeFor(view("x", state), isNew)).toBe(badge);
  });

  const now = Date.parse("2026-03-01T12:00:00Z");
  it.each([
    ["an hour ahead", "2026-03-01T13:00:00Z", 30, true],
    ["two days ahead", "2026-03-03T12:00:00Z", 30, false],
    ["29 days ago", "2026-01-31T12:00:00Z", 30, true],
    ["30 days ago", "2026-01-30T12:00:00Z", 30, false],
    ["with the rule off", "2026-03-01T11:00:00Z", 0, false],
    ["with a bad date", "soon", 30, false],
  ])("isNewGame %s", (_n, published, days, expected) => {
    expect(isNewGame({ published_at: published }, days, now)).toBe(expected);
  });

  it.each([
    ["lune-noire-2", "Lune Noire 2"],
    ["jeu--2", "Jeu 2"],
    ["-a-", "A"],
  ])("titleFromId %s", (id, title) => {
    expect(titleFromId(id)).toBe(title);
  });

  it.each<[unknown, object]>([
    [{ code: "disk_space", message: "plein" }, { code: "disk_space", message: "plein" }],
    [{ code: "DISK_SPACE", message: 3 }, { code: "unknown", message: "" }],
    ['command "x" not found', { code: "unknown", message: 'command "x" not found' }],
    [null, { code: "unknown", message: "" }],
    [42, { code: "unknown", message: "" }],
  ])("normalizeError(%j)", (value, expected) => {
    expect(normalizeError(value)).toEqual(expected);
  });

  it("taskProgress stays within 0 and 1", () => {
    expect(taskProgress(null)).toBe(0);
    expect(taskProgress(task("x", "downloading", { bytes_total: 0, bytes_done: 5 }))).toBe(0);
    expect(taskProgress(task("x", "downloading", { bytes_total: 10, bytes_done: 50 }))).toBe(1);
  });

  it("a paused task blocks a library change as a running game does; the summary counts installed games", () => {
    const views = [view("a", "installed", { installed: installed("a") }), view("b", "paused", { task: task("b", "paused") })];
    expect(libraryChangeBlocked(views)).toBe(true);
    expect(libraryChangeBlocked([views[0]!, view("c", "failed", { task: task("c", "failed") })])).toBe(false);
    expect(libraryChangeBlocked([view("d", "running")])).toBe(true);
    expect(installedSummary(views)).toEqual({ count: 1, bytes: 5000 });
  });
});

describe("catalog views", () => {
  const cats = [
    { id: 2, slug: "action", name: { fr: "Action", en: null }, position: 1 },
    { id: 1, slug: "aventure", name: { fr: "Aventure", en: null }, position: 1 },
    { id: 3, slug: "vide", name: { fr: "Vide", en: null }, position: 0 },
  ];
  const doc = catalog(
    [
      game("a", { categories: [1], published_at: "2026-02-20T00:00:00Z", position: 2, title: { fr: "Jeu 10", en: null } }),
      game("b", { categories: [1, 2], published_at: "2026-02-25T00:00:00Z", position: 1, title: { fr: "Jeu 2", en: null } }),
      game("c", { categories: [], published_at: "2025-01-01T00:00:00Z", position: 1, title: { fr: "écho", en: null } }),
    ],
    { categories: cats, featured_game_id: "a" },
  );
  const now = Date.parse("2026-03-01T00:00:00Z");

  it("builds the home rows: continue, new, then non-empty categories by position then id", () => {
    const views = new Map([
      ["c", view("c", "installed", { installed: installed("c", 2, { last_played_at: "2026-02-28T00:00:00Z" }) })],
      ["a", view("a", "installed", { installed: installed("a", 2, { installed_at: "2026-02-27T00:00:00Z" }) })],
      ["gone", view("gone", "installed", { installed: installed("gone") })],
    ]);
    expect(homeRows(doc, views, now)?.map((r) => [r.id, r.gameIds])).toEqual([
      ["continue", ["c", "a"]],
      ["new", ["b", "a"]],
      ["category-1", ["a", "b"]],
      ["category-2", ["b"]],
    ]);
    expect(homeRows(null, views, now)).toBeNull();
    expect(categoryRows(doc).map((r) => r.category.slug)).toEqual(["aventure", "action"]);
    // A game that names its category twice is listed once.
    const twice = catalog([game("d", { categories: [2, 2] }), game("e", { categories: [2] })], { categories: cats });
    expect(categoryRows(twice).map((r) => r.games.map((g) => g.id))).toEqual([["d", "e"]]);
  });

  it("gives a featured game only with a banner; filters by a known slug only", () => {
    expect(featuredGame(doc)).toBeNull();
    const img = { url: "data:,", width: 1, height: 1 };
    const withBanner = catalog([game("a", { banner: { medium: img, large: img, focus: { x: 0.5, y: 0.5 } } })], { featured_game_id: "a" });
    expect(featuredGame(withBanner)?.id).toBe("a");
    expect(filterByCategory(doc, "action").map((x) => x.id)).toEqual(["b"]);
    expect(filterByCategory(doc, "inconnue")).toHaveLength(3);
  });

  it.each([
    ["title", ["écho", "Jeu 2", "Jeu 10"]],
    ["recent", ["Jeu 2", "Jeu 10", "écho"]],
    ["featured", ["écho", "Jeu 2", "Jeu 10"]],
  ] as const)("sorts by %s", (sort, titles) => {
    expect(sortGames(doc.games, sort, "fr").map((x) => x.title.fr)).toEqual(titles);
  });
});

describe("search", () => {
  it.each([
    ["Œuvre", "oeuvre d'art", 80],
    ["noire lune", "Lune Noire", 20],
    ["noire", "Lune Noire", 60],
    ["une", "Lune Noire", 40],
    ["lune noire", "Lune  Noire!", 100],
    ["zz", "Lune Noire", 0],
  ])("%s in %s scores %i", (q, title, score) => {
    expect(searchScore(normalizeSearch(title), normalizeSearch(q))).toBe(score);
  });

  it("normalises accents, ligatures and punctuation", () => {
    expect(normalizeSearch("  Ÿ-Straße, Łódź & Œil ")).toBe("y strasse lodz oeil");
  });

  it("keeps scores above 0 by score, ties in the given order, and every game for a punctuation query", () => {
    const games = [
      game("a", { title: { fr: "La nuit", en: "Night" } }),
      game("b", { title: { fr: "Nuit", en: null } }),
      game("c", { title: { fr: "Jour", en: null } }),
      game("d", { title: { fr: "Nuits", en: null } }),
    ];
    expect(searchGames(games, "nuit").map((x) => x.id)).toEqual(["b", "d", "a"]);
    expect(searchGames(games, "night").map((x) => x.id)).toEqual(["a"]);
    expect(searchGames(games, "?!")).toHaveLength(4);
  });
});

describe("library and details", () => {
  const tr = getTranslator("fr", "fr-FR");

  it.each<[string, GameView, string]>([
    ["update_available", view("jeu", "update_available"), "updates"],
    ["revoked with newer", older, "updates"],
    ["revoked without", current, "attention"],
    ["broken", view("jeu", "broken"), "attention"],
    ["paused", view("jeu", "paused"), "inProgress"],
    ["running", view("jeu", "running"), "installed"],
  ])("library group of %s", (_n, v, group) => {
    expect(libraryGroup(v, g)).toBe(group);
  });

  it("orders the library by last play, ties by id, skipping games not installed", () => {
    const views = [
      view("b", "installed", { installed: installed("b", 2, { installed_at: "2026-01-01T00:00:00Z" }) }),
      view("a", "installed", { installed: installed("a", 2, { installed_at: "2026-01-01T00:00:00Z" }) }),
      view("c", "installed", { installed: installed("c", 2, { last_played_at: "2026-02-01T00:00:00Z" }) }),
      view("d", "not_installed"),
    ];
    expect(libraryOrder(views).map((v) => v.game_id)).toEqual(["c", "a", "b"]);
  });

  it.each<[string, GameView, object | null]>([
    ["revoked with newer", older, { tone: "warning", icon: "shield" }],
    ["revoked", current, { tone: "danger", text: tr.t.game.revokedNote }],
    ["update", view("jeu", "update_available"), { icon: "arrowUp", text: "La version 1.2.0 est disponible." }],
    ["failed", view("jeu", "failed", { task: task("jeu", "failed", { error: { code: "io", message: "" } }) }), { tone: "danger", text: tr.t.error.io }],
    ["failed without error", view("jeu", "failed"), { text: tr.t.error.unknown }],
    ["installed", view("jeu", "installed"), null],
  ])("state note when %s", (_n, v, expected) => {
    const note = stateNote(v, g, tr);
    if (expected === null) expect(note).toBeNull();
    else expect(note).toMatchObject(expected);
  });

  it("lists the information rows that have a value, marking a French fallback", () => {
    const en = getTranslator("en", "en-US");
    const full = game("jeu", {
      players: { min: 2, max: 1 },
      controller_support: "partial",
      age_rating: "  ",
      release_date: "2026-01-15",
      min_requirements: { fr: " 4 Go ", en: "" },
    });
    const v = view("jeu", "installed", { installed: installed("jeu", 1, { size_bytes: 0 }) });
    const rows = infoRows(full, v, en);
    expect(rows.map((r) => r.key)).toEqual([
      "version",
      "installedVersion",
      "downloadSize",
      "releaseDate",
      "updatedAt",
      "players",
      "controller",
      "requirements",
    ]);
    expect(rows.find((r) => r.key === "players")?.value).toBe("2 players");
    expect(rows.at(-1)).toEqual({ key: "requirements", value: "4 Go", lang: "fr" });
  });

  it("cuts notes into lines and descriptions into paragraphs", () => {
    expect(noteLines("- un\n•  deux\n\n* trois \n  ")).toEqual(["un", "deux", "trois"]);
    expect(paragraphs("a\nb\n\n\n c \n\n")).toEqual(["a\nb", "c"]);
  });

  it("orders downloads by creation time: the running one is current, the others queue", () => {
    const views = [
      view("b", "queued", { task: task("b", "queued", { created_at: "2" }) }),
      view("a", "paused", { task: task("a", "paused", { created_at: "1" }) }),
      view("c", "downloading", { task: task("c", "downloading", { created_at: "3" }) }),
      view("d", "failed", { task: task("d", "failed", { created_at: "0" }) }),
    ];
    const order = downloadOrder(views);
    expect(order.current?.game_id).toBe("c");
    expect(order.queue.map((t) => t.game_id)).toEqual(["a", "b"]);
  });
});

describe("failure texts", () => {
  it("gives a missing library, a volume mounted in a game's folder, another launcher's game folder, a waiting operation, a refused forget and an unreadable folder name their own texts, and every other failure its code's", () => {
    const missing = "le dossier de la bibliothèque est introuvable : le disque est-il branché ?";
    const mounted = "un autre volume est monté dans le dossier du jeu : ";
    const foreign = "ce dossier de jeu n'a pas été installé par ce QUELMORIA : ";
    const forget =
      "ce jeu ne peut pas être oublié : une opération inachevée garde son ancien dossier sur le disque de la bibliothèque ; branchez ce disque, puis réessayez";
    const waits =
      "une opération précédente sur ce jeu n'a pas pu être terminée : son ancien dossier est gardé dans la corbeille de la bibliothèque ; rien n'a été modifié, réessayez plus tard";
    const unreadable =
      "le chemin de ce dossier contient des caractères illisibles : renommez le dossier ou choisissez-en un autre";
    const cases: [unknown, string][] = [
      [{ code: "io", message: missing }, "libraryMissing"],
      [{ code: "io", message: `${missing} ` }, "io"],
      [{ code: "io", message: `${mounted}/home/joueur/QUELMORIA/Games/brume/saves` }, "volumeInsideGame"],
      [{ code: "io", message: `suppression du jeu : ${mounted}` }, "io"],
      [{ code: "invalid_path", message: missing }, "invalid_path"],
      [{ code: "nonsense", message: missing }, "unknown"],
      [{ code: "busy", message: "un autre QUELMORIA utilise cette bibliothèque" }, "libraryInUse"],
      [{ code: "busy", message: "attendez la fin des téléchargements" }, "busy"],
      [{ code: "io", message: "un autre QUELMORIA utilise cette bibliothèque" }, "io"],
      [{ code: "invalid_path", message: `${foreign}/media/jeux/QUELMORIA/Games/brume` }, "foreignGameFolder"],
      [{ code: "io", message: `${foreign}/media/jeux/QUELMORIA/Games/brume` }, "io"],
      [{ code: "io", message: waits }, "journalWaits"],
      [{ code: "busy", message: waits }, "busy"],
      [{ code: "io", message: forget }, "forgetRefused"],
      [{ code: "invalid_path", message: forget }, "invalid_path"],
      [{ code: "invalid_path", message: unreadable }, "unreadableFolderName"],
      [{ code: "io", message: unreadable }, "io"],
      [null, "unknown"],
    ];
    for (const [error, key] of cases) expect(errorTextKey(error as never)).toBe(key);
    const failed = view("brume", "failed", { task: task("brume", "failed", { error: { code: "io", message: missing } }) });
    expect(stateNote(failed, null, getTranslator("en", "en-US"))?.text).toBe(en.error.libraryMissing);
  });
});

describe("libraryRootIn", () => {
  // The native side makes the library in a "QUELMORIA" folder inside the picked one, always.
  it.each([
    ["/media/newlib", "/media/newlib/QUELMORIA"],
    ["/media/newlib/", "/media/newlib/QUELMORIA"],
    ["/", "/QUELMORIA"],
    ["/media/QUELMORIA", "/media/QUELMORIA/QUELMORIA"],
  ])("%s gives %s", (picked, root) => {
    expect(libraryRootIn(picked)).toBe(root);
  });
});

describe("updateBlockHolds", () => {
  const running = view("a", "running", { installed: installed("a") });
  const withTask = (phase: string) => view("b", phase as GameState, { task: task("b", phase) });
  it.each([
    ["a queued task", "tasks_active", [withTask("queued")], false, true],
    ["an installing task", "tasks_active", [withTask("installing")], false, true],
    ["only a paused task", "tasks_active", [withTask("paused")], false, false],
    ["a running game and no task", "tasks_active", [running], false, false],
    ["a library move", "tasks_active", [], true, true],
    ["a running game", "game_running", [running], false, true],
    ["no running game", "game_running", [withTask("downloading")], true, false],
  ] as const)("%s, reason %s", (_n, reason, views, moving, holds) => {
    expect(updateBlockHolds(reason, views as readonly GameView[], moving)).toBe(holds);
  });
});
