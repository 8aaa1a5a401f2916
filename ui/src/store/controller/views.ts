// Catalogs and game views as they enter the store: which views the page keeps, the history
// entries and speed samples they bring, and the wait for a catalog that does not come.

import type { CatalogDocument, GameView, LocalizedText } from "../../ipc/types";
import { taskKey } from "../../domain/domain";
import { indexGames } from "../../domain/catalogView";
import { SPEED_SAMPLES, type HistoryEntry, type UiState } from "../uiStore";
import { createHistoryBook, deriveHistoryEntry, shouldDropView } from "../history";
import { PersistentMap } from "../persistentMap";
import { trackViewChange } from "../viewIndex";
import type { ControllerContext } from "./context";

export const CATALOG_TIMEOUT_MS = 12_000;

export interface Views {
  /** The store patch of a whole snapshot: catalog, views, history and former titles. */
  applyCatalog(s: UiState, catalog: CatalogDocument | null, games: GameView[]): Partial<UiState>;
  /** One game's new view; a task it ends for the first time is told by a toast. */
  applyGameView(view: GameView): void;
  /** Waits for the catalog while online and none is there (called on every network change). */
  armCatalogTimeout(): void;
  stopCatalogTimeout(): void;
}

export function createViews(ctx: ControllerContext, onFinished: (entry: HistoryEntry) => void): Views {
  const { store } = ctx;
  const historyBook = createHistoryBook();
  let catalogTimer: ReturnType<typeof setTimeout> | null = null;

  function applyCatalog(s: UiState, catalog: CatalogDocument | null, games: GameView[]): Partial<UiState> {
    const gamesById = indexGames(catalog);
    const kept: [string, GameView][] = [];
    let history = s.history;
    const stamp = ctx.nowIso();
    let formerTitles: Map<string, LocalizedText> | null = null;
    for (const view of games) {
      const id = view.game_id;
      if (!shouldDropView(view, gamesById)) {
        kept.push([id, view]);
        if (!gamesById.has(id)) {
          const title = s.gamesById.get(id)?.title ?? s.formerTitles.get(id);
          if (title) (formerTitles ??= new Map()).set(id, title);
        }
      }
      const entry = deriveHistoryEntry(s.views.get(view.game_id), view, stamp);
      if (entry && (s.phase === "ready" || entry.phase === "failed")) {
        history = historyBook.merge(history, entry).history;
      }
    }
    return {
      catalog,
      gamesById,
      views: PersistentMap.from(kept),
      history,
      formerTitles: formerTitles ?? (s.formerTitles.size === 0 ? s.formerTitles : new Map()),
    };
  }

  function applyGameView(view: GameView): void {
    // Filled inside the state update, read after it.
    const out: { finished: HistoryEntry | null } = { finished: null };
    store.setState((s) => {
      // A change shares the other games' views rather than copying thousands of them.
      const before = s.views instanceof PersistentMap ? s.views : PersistentMap.from(s.views);
      const dropped = shouldDropView(view, s.gamesById);
      const views = dropped ? before.delete(view.game_id) : before.set(view.game_id, view);
      trackViewChange(s.views, views, view.game_id, dropped ? null : view);
      const patch: Partial<UiState> = { views };
      const entry = deriveHistoryEntry(s.views.get(view.game_id), view, ctx.nowIso());
      if (entry) {
        const merged = historyBook.merge(s.history, entry);
        if (merged.history !== s.history) patch.history = merged.history;
        if (merged.finished) out.finished = entry;
      }
      const task = view.task;
      if (task && task.phase === "downloading") {
        const key = taskKey(task);
        const previous = s.speed && s.speed.key === key ? s.speed.samples : [];
        patch.speed = { key, samples: [...previous, task.speed_bps].slice(-SPEED_SAMPLES) };
      }
      return patch;
    });
    if (out.finished) onFinished(out.finished);
  }

  function stopCatalogTimeout(): void {
    if (catalogTimer !== null) clearTimeout(catalogTimer);
    catalogTimer = null;
  }

  function armCatalogTimeout(): void {
    stopCatalogTimeout();
    const s = ctx.state();
    if (s.catalog === null && s.net.online) {
      catalogTimer = setTimeout(() => {
        catalogTimer = null;
        if (ctx.state().catalog === null) store.setState({ catalogTimedOut: true });
      }, CATALOG_TIMEOUT_MS);
    }
  }

  return { applyCatalog, applyGameView, armCatalogTimeout, stopCatalogTimeout };
}
