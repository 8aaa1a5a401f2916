// Pure rules over the catalog: indexes, the home rows, the category filter and the sort orders.
//
// API: SORTS, Sort, indexGames, featuredGame, categoryRows, homeRows (-> HomeRow[]),
// filterByCategory, sortGames, lastPlayedTime, titleCollator.

import type { CatalogCategory, CatalogDocument, CatalogGame, GameView } from "../ipc/types";
import { localize } from "../i18n/i18n";
import { isNewGame } from "./domain";

export const SORTS = ["featured", "recent", "title"] as const;
export type Sort = (typeof SORTS)[number];

export interface HomeRow {
  id: string;
  kind: "continue" | "new" | "category";
  category?: CatalogCategory;
  gameIds: string[];
}

export function indexGames(catalog: CatalogDocument | null | undefined): Map<string, CatalogGame> {
  const map = new Map<string, CatalogGame>();
  if (!catalog) return map;
  for (const g of catalog.games) if (!map.has(g.id)) map.set(g.id, g);
  return map;
}

export function featuredGame(catalog: CatalogDocument | null | undefined): CatalogGame | null {
  const id = catalog?.featured_game_id;
  if (!catalog || !id) return null;
  const game = catalog.games.find((g) => g.id === id);
  return game && game.banner ? game : null;
}

/** Categories by position (ties by id), each with its games in catalog order; empty ones dropped. */
export function categoryRows(
  catalog: CatalogDocument | null | undefined,
): { category: CatalogCategory; games: CatalogGame[] }[] {
  if (!catalog) return [];
  const sorted = [...catalog.categories].sort((a, b) => a.position - b.position || a.id - b.id);
  // One pass over the games, whatever the number of categories.
  const byCategory = new Map<number, CatalogGame[]>(sorted.map((c) => [c.id, []]));
  for (const g of catalog.games) {
    for (let i = 0; i < g.categories.length; i++) {
      const id = g.categories[i]!;
      // A game that names a category twice is listed once.
      if (g.categories.indexOf(id) === i) byCategory.get(id)?.push(g);
    }
  }
  const rows: { category: CatalogCategory; games: CatalogGame[] }[] = [];
  for (const category of sorted) {
    const games = byCategory.get(category.id)!;
    if (games.length > 0) rows.push({ category, games });
  }
  return rows;
}

function time(text: string | null | undefined): number {
  if (!text) return 0;
  const t = Date.parse(text);
  return Number.isNaN(t) ? 0 : t;
}

/** A view's last play time: last played, else installed; 0 when missing or unparsable. */
export function lastPlayedTime(view: GameView | null | undefined): number {
  const inst = view?.installed;
  if (!inst) return 0;
  return time(inst.last_played_at) || time(inst.installed_at);
}

export function homeRows(
  catalog: CatalogDocument | null | undefined,
  views: ReadonlyMap<string, GameView>,
  now: number = Date.now(),
): HomeRow[] | null {
  if (!catalog) return null;
  const rows: HomeRow[] = [];
  // Array.prototype.sort is stable: equal keys keep catalog order.
  const installed = catalog.games.filter((g) => views.get(g.id)?.installed);
  if (installed.length > 0) {
    const ids = installed
      .map((g) => ({ id: g.id, t: lastPlayedTime(views.get(g.id)) }))
      .sort((a, b) => b.t - a.t)
      .map((x) => x.id);
    rows.push({ id: "continue", kind: "continue", gameIds: ids });
  }
  const fresh = catalog.games.filter((g) => isNewGame(g, catalog.new_badge_days, now));
  if (fresh.length > 0) {
    const ids = fresh
      .map((g) => ({ id: g.id, t: time(g.published_at) }))
      .sort((a, b) => b.t - a.t)
      .map((x) => x.id);
    rows.push({ id: "new", kind: "new", gameIds: ids });
  }
  for (const { category, games } of categoryRows(catalog)) {
    rows.push({ id: `category-${category.id}`, kind: "category", category, gameIds: games.map((g) => g.id) });
  }
  return rows;
}

export function filterByCategory(catalog: CatalogDocument, slug: string | null | undefined): CatalogGame[] {
  const category = slug ? catalog.categories.find((c) => c.slug === slug) : undefined;
  if (!category) return catalog.games;
  return catalog.games.filter((g) => g.categories.includes(category.id));
}

const collators = new Map<string, Intl.Collator>();

/** Case- and accent-blind, digit runs compared as numbers (Jeu 2 before Jeu 10). */
export function titleCollator(lang: string): Intl.Collator {
  let c = collators.get(lang);
  if (!c) {
    c = new Intl.Collator(lang, { sensitivity: "base", numeric: true });
    collators.set(lang, c);
  }
  return c;
}

export function sortGames(games: readonly CatalogGame[], sort: Sort, lang: string): CatalogGame[] {
  const copy = [...games];
  if (sort === "recent") {
    return copy.sort((a, b) => time(b.published_at) - time(a.published_at));
  }
  // Each title is localised once, not once per comparison (catalogs may hold thousands of
  // games), and only when a comparison needs it: the featured order rarely has ties, and then
  // needs neither the titles nor the collator.
  let collator: Intl.Collator | null = null;
  const titles = new Map<string, string>();
  const titleOf = (g: CatalogGame) => {
    let text = titles.get(g.id);
    if (text === undefined) {
      text = localize(g.title, lang).text;
      titles.set(g.id, text);
    }
    return text;
  };
  const byTitle = (a: CatalogGame, b: CatalogGame) =>
    (collator ??= titleCollator(lang)).compare(titleOf(a), titleOf(b));
  if (sort === "title") return copy.sort(byTitle);
  return copy.sort((a, b) => a.position - b.position || byTitle(a, b));
}
