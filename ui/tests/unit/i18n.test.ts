import { describe, expect, it } from "vitest";
import fr from "../../src/locales/fr";
import en from "../../src/locales/en";
import {
  fill,
  isolate,
  getTable,
  getTranslator,
  listLanguages,
  localize,
  mergeMessages,
  parseDate,
  resolveLanguage,
} from "../../src/i18n/i18n";
import { createFormatter, numberLocale } from "../../src/i18n/formatters";

type Leaf = { path: string; value: unknown };

function leaves(tree: unknown, prefix = ""): Leaf[] {
  if (typeof tree !== "object" || tree === null || Array.isArray(tree)) return [{ path: prefix, value: tree }];
  return Object.entries(tree).flatMap(([k, v]) => leaves(v, prefix ? `${prefix}.${k}` : k));
}

const placeholders = (text: string) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

describe("message tables", () => {
  const frLeaves = leaves(fr);
  const enLeaves = leaves(en);

  it("hold the 320 keys in 21 groups, the same in both languages", () => {
    expect(Object.keys(fr)).toHaveLength(21);
    // 304, the two texts of a link or folder the system could not open, the text of a
    // library folder that is not there (its drive not connected), the text of a volume mounted
    // inside a game folder, the text of a library another QUELMORIA uses, the end of a check
    // whose answer cannot tell whether the files are intact, the four of the question to forget
    // a game whose drive is gone, the one of games a move left behind, the note of a withdrawn
    // game whose task is still held, and the texts of a game folder this launcher did not
    // install, of an unfinished operation that waits, of a forget it refuses, and of a folder
    // whose name cannot be read.
    expect(frLeaves).toHaveLength(320);
    expect(enLeaves.map((l) => l.path)).toEqual(frLeaves.map((l) => l.path));
  });

  it("have the same kind of value and the same placeholders in both languages, and no blank text", () => {
    const enByPath = new Map(enLeaves.map((l) => [l.path, l.value]));
    for (const { path, value } of frLeaves) {
      const other = enByPath.get(path);
      expect(typeof other, path).toBe(typeof value);
      if (typeof value === "string") {
        expect(value.trim(), path).not.toBe("");
        expect((other as string).trim(), path).not.toBe("");
        expect(placeholders(other as string), path).toEqual(placeholders(value));
      }
      if (Array.isArray(value)) expect((other as unknown[]).length, path).toBe(value.length);
    }
  });

  it("use ordinary spaces in texts (the formatter alone writes a non-breaking space)", () => {
    for (const { path, value } of [...frLeaves, ...enLeaves]) {
      if (typeof value === "string") expect(value.includes("\u00a0"), path).toBe(false);
    }
  });

  it.each([
    ["fr", 0, "0 jeu", "0 sur 0 jeu", "0 joueur", "0 à 4 joueurs"],
    ["fr", 2, "2 jeux", "2 sur 2 jeux", "2 joueurs", "2 à 4 joueurs"],
    ["en", 1, "1 game", "1 of 1 game", "1 player", "1 to 4 players"],
    ["en", 0, "0 games", "0 of 0 games", "0 players", "0 to 4 players"],
  ] as const)("plural texts in %s for %i", (lang, n, games, moving, players, range) => {
    const t = getTable(lang);
    expect(t.common.gamesCount(n)).toBe(games);
    expect(t.settings.library.movingProgress(n, n)).toBe(moving);
    expect(t.game.players(n, n)).toBe(players);
    expect(t.game.players(n, 4)).toBe(range);
  });

  it("falls back to French for an entry that is missing, null or empty, and ignores unknown keys", () => {
    const merged = mergeMessages(
      { a: "A", g: { b: "B", c: "C" }, list: ["x", "y"], h: { d: "D" } },
      { a: "", g: { b: null, c: "see" }, list: ["z"], h: "flat", extra: "no" },
    );
    expect(merged).toEqual({ a: "A", g: { b: "B", c: "see" }, list: ["z"], h: { d: "D" } });
  });

  it("lists French first, and gives French for an unknown code", () => {
    expect(listLanguages()).toEqual([
      { code: "fr", name: "Français" },
      { code: "en", name: "English" },
    ]);
    expect(getTable("de")).toBe(getTable("fr"));
  });

  it("fills placeholders as plain text", () => {
    expect(fill("« {q} » {q} {missing}", { q: "<b>x</b>" })).toBe("« <b>x</b> » <b>x</b> {missing}");
  });
});

describe("languages", () => {
  it.each([
    ["system", "fr-BE", "fr"],
    ["system", "de-DE", "en"],
    ["system", "", "en"],
    ["system", " EN_gb ", "en"],
    ["fr", "en-US", "fr"],
    ["de", "fr-FR", "fr"],
    [null, "fr_CA", "fr"],
  ])("setting %s with system locale %s gives %s", (setting, locale, lang) => {
    expect(resolveLanguage(setting, locale)).toBe(lang);
  });

  it("localises catalog texts with a French fallback marked French", () => {
    expect(localize({ fr: "Bonjour", en: "  " }, "en")).toEqual({ text: "Bonjour", lang: "fr" });
    expect(localize({ fr: "Bonjour", en: "Hello" }, "en")).toEqual({ text: "Hello", lang: "en" });
    expect(localize(null, "en")).toEqual({ text: "", lang: "fr" });
    expect(getTranslator("xx", "fr-FR").lang).toBe("fr");
  });
});

describe("formatter", () => {
  const frf = createFormatter("fr", getTable("fr"), "fr-FR");
  const enf = createFormatter("en", getTable("en"), "en-US");
  const nb = (s: string) => s.replace(/[\u00a0\u202f]/g, " ");

  it.each([
    [0, false, "0 octets"],
    [1, false, "1 octet"],
    [1023, false, "1 023 octets"],
    [1024, false, "1 Ko"],
    [1536, false, "2 Ko"],
    [1048000, false, "1 023 Ko"],
    [1048535, false, "1 Mo"],
    [1572864, false, "1,5 Mo"],
    [2147483648, false, "2 Go"],
    [2147483648, true, "2,00 Go"],
    [-5, false, "0 octets"],
    [Number.NaN, false, "0 octets"],
    [1024 ** 5 * 3, false, "3 072 To"],
  ])("bytes(%d, fixed %s) in French", (n, fixed, text) => {
    expect(nb(frf.bytes(n, fixed))).toBe(text);
  });

  it("puts a non-breaking space between number and unit, and formats speeds with fixed digits", () => {
    expect(frf.bytes(1024)).toBe("1\u00a0Ko");
    expect(nb(enf.speed(5 * 1024 * 1024))).toBe("5.0 MB/s");
  });

  it.each([
    [0, "quelques secondes"],
    [4.4, "quelques secondes"],
    [42, "42 s"],
    [59.6, "1 min"],
    [125, "2 min 05 s"],
    [599, "9 min 59 s"],
    [3599, "59 min"],
    [5399, "1 h 30 min"],
    [86399, "24 h 00 min"],
    [2 * 86400 - 1, "2 j"],
    [90000, "1 j 1 h"],
    [Number.POSITIVE_INFINITY, "quelques secondes"],
  ])("duration(%d) in French", (s, text) => {
    expect(frf.duration(s)).toBe(text);
  });

  it("writes dates and times relative to now", () => {
    const now = new Date(2026, 2, 10, 15, 0);
    const at = (d: number, h = 9, m = 5) => new Date(2026, 2, d, h, m).toISOString();
    expect(nb(frf.dateTime(at(10), now))).toBe("aujourd'hui à 09:05");
    expect(nb(frf.dateTime(at(9), now))).toBe("hier à 09:05");
    expect(nb(frf.dateTime(at(1), now))).toBe("1 mars 2026 à 09:05");
    expect(enf.relativeDay(at(9), now)).toBe("yesterday");
    expect(enf.relativeDay(at(10), now)).toBe("today");
    expect(enf.relativeDay(at(7), now)).toBe("3 days ago");
    expect(frf.relativeDay(new Date(2026, 1, 7, 9).toISOString(), now)).toBe("le 7 février 2026");
    expect(frf.relativeDay(at(11), now)).toBe("le 11 mars 2026");
    expect(frf.date("2026-01-15")).toBe("15 janvier 2026");
    expect([frf.date(""), frf.date("n'importe"), frf.dateTime(null), frf.relativeDay(undefined)]).toEqual(["", "", "", ""]);
  });

  it("parses calendar days at local midnight and rejects invalid ones", () => {
    expect(parseDate("2026-03-01")?.getHours()).toBe(0);
    expect(parseDate("2026-02-30")).toBeNull();
    expect(parseDate("2026-03-01T10:00:00Z")?.toISOString()).toBe("2026-03-01T10:00:00.000Z");
    expect(parseDate("")).toBeNull();
  });

  it.each([
    ["fr", "fr_CA", "fr-CA"],
    ["fr", "de-DE", "fr-FR"],
    ["en", "de-DE", "en-US"],
    ["en", "en-GB", "en-GB"],
    ["fr", "not a tag!", "fr-FR"],
  ] as const)("number locale of %s on a %s system is %s", (lang, system, locale) => {
    expect(numberLocale(lang, getTable(lang), system)).toBe(locale);
  });

  it("holds percentages within 0 and 100", () => {
    expect(nb(frf.percent(0.456))).toBe("46 %");
    expect(enf.percent(3)).toBe("100%");
    expect(enf.percent(Number.NaN)).toBe("0%");
  });
});

describe("isolate", () => {
  const [FSI, PDI, RLO, RLI] = ["\u2068", "\u2069", "\u202e", "\u2067"];
  it.each([
    ["Paper Comets" + RLO, FSI + "Paper Comets" + RLO + PDI],
    // A closing mark of its own would end the page's isolate early: it is dropped.
    ["x" + PDI + RLO, FSI + "x" + RLO + PDI],
    // An opening mark left open is closed inside, so the page's closing mark closes its own.
    [RLI + "x", FSI + RLI + "x" + PDI + PDI],
    [RLI + "x" + PDI, FSI + RLI + "x" + PDI + PDI],
    ["", ""],
  ])("sets %j apart", (text, expected) => {
    expect(isolate(text)).toBe(expected);
  });
});
