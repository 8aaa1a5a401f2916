// Store selectors the game components share. Each one picks a single value, so a component
// re-renders only when what it shows changes (a progress event touches one game's view).

import { defaultGameView, titleFromId, unknownGameView } from "../domain/domain";
import type { CatalogGame, GameView, LocalizedText } from "../ipc/types";
import { localize } from "../i18n/i18n";
import { useStoreSelector, type UiState } from "../store/uiStore";

export function useCatalogGame(id: string): CatalogGame | undefined {
  return useStoreSelector((s) => s.gamesById.get(id));
}

/** Where a game's title comes from: its catalog entry, else the last one the catalog gave. */
export function useTitleSource(id: string): { title: LocalizedText } | undefined {
  return useStoreSelector((s) => s.gamesById.get(id) ?? formerTitleOf(s, id));
}

const formers = new WeakMap<LocalizedText, { title: LocalizedText }>();

function formerTitleOf(s: UiState, id: string): { title: LocalizedText } | undefined {
  const title = s.formerTitles.get(id);
  if (!title) return undefined;
  let source = formers.get(title);
  if (!source) formers.set(title, (source = { title }));
  return source;
}

const defaults = new WeakMap<CatalogGame, GameView>();
const unknowns = new Map<string, GameView>();
const checking = new WeakMap<GameView, GameView>();

/**
 * The game's view as the screens show it: while a verify reads its files, the check's look
 * ("verifying", no task, an indeterminate bar) whatever the engine says meanwhile; otherwise
 * the store's view. The overlays are cached per view, so a selector keeps its value.
 */
export function stableViewOf(s: UiState, id: string): GameView {
  const v = storedViewOf(s, id);
  if (!s.verifying.has(id)) return v;
  let shown = checking.get(v);
  if (!shown) checking.set(v, (shown = { ...v, state: "verifying", task: null }));
  return shown;
}

/**
 * The game's view, else its default view from the catalog, else an "unavailable" one. The
 * defaults are cached per catalog game and per unknown id, so a selector returns the same
 * object until something really changes.
 */
function storedViewOf(s: UiState, id: string): GameView {
  const v = s.views.get(id);
  if (v) return v;
  const game = s.gamesById.get(id);
  if (game) {
    let d = defaults.get(game);
    if (!d) {
      d = defaultGameView(game);
      defaults.set(game, d);
    }
    return d;
  }
  let u = unknowns.get(id);
  if (!u) {
    u = unknownGameView(id);
    unknowns.set(id, u);
  }
  return u;
}

/** A game's view for a screen: the store's view, else the default one (see stableViewOf). */
export function useGameView(id: string): GameView {
  return useStoreSelector((s) => stableViewOf(s, id));
}

/** The catalog title in the UI language (with the language it is written in), else from the id. */
export function gameTitle(
  game: { title: LocalizedText } | undefined,
  id: string,
  lang: string,
): { text: string; lang: string } {
  if (game) {
    const l = localize(game.title, lang);
    if (l.text.trim() !== "") return l;
  }
  return { text: titleFromId(id), lang };
}
