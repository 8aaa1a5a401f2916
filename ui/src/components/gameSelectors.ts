// Store selectors the game components share. Each one picks a single value, so a component
// re-renders only when what it shows changes (a progress event touches one game's view).

import { defaultGameView, titleFromId, unknownGameView } from "../domain/domain";
import type { CatalogGame, GameView } from "../ipc/types";
import { localize } from "../i18n/i18n";
import { useStoreSelector, type UiState } from "../store/uiStore";

export function useCatalogGame(id: string): CatalogGame | undefined {
  return useStoreSelector((s) => s.gamesById.get(id));
}

const defaults = new WeakMap<CatalogGame, GameView>();
const unknowns = new Map<string, GameView>();

/**
 * The game's view, else its default view from the catalog, else an "unavailable" one. The
 * defaults are cached per catalog game and per unknown id, so a selector returns the same
 * object until something really changes.
 */
export function stableViewOf(s: UiState, id: string): GameView {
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
export function gameTitle(game: CatalogGame | undefined, id: string, lang: string): { text: string; lang: string } {
  if (game) {
    const l = localize(game.title, lang);
    if (l.text.trim() !== "") return l;
  }
  return { text: titleFromId(id), lang };
}
