// All games: category chips, sort, title search and the grid.

import { useMemo } from "react";
import { categoryRows, filterByCategory, sortGames } from "../domain/catalogView";
import { searchGames } from "../domain/screenRules";
import { fill, isolate, localize } from "../i18n/i18n";
import { DEFAULT_GAMES_ROUTE, SORTS, navigate, type Route, type Sort } from "../router";
import { useStoreSelector } from "../store/uiStore";
import { CatalogGate } from "../components/CatalogGate";
import { SelectField } from "../components/Controls";
import { EmptyState } from "../components/EmptyState";
import { GameGrid } from "../components/GameGrid";
import { GamesSkeleton } from "../components/Skeletons";
import { langMark, useI18n } from "../components/useI18n";

type GamesRoute = Extract<Route, { name: "games" }>;

export function GamesScreen({ route }: { route: GamesRoute }) {
  return (
    <CatalogGate skeleton={<GamesSkeleton />}>
      <GamesContent route={route} />
    </CatalogGate>
  );
}

function GamesContent({ route }: { route: GamesRoute }) {
  const { t, lang } = useI18n();
  const catalog = useStoreSelector((s) => s.catalog)!;
  const chips = useMemo(() => categoryRows(catalog), [catalog]);
  const selected = chips.find((c) => c.category.slug === route.category)?.category.slug ?? null;
  const query = route.query.trim();

  const ids = useMemo(() => {
    const sorted = sortGames(filterByCategory(catalog, selected), route.sort, lang);
    const list = query !== "" ? searchGames(sorted, query) : sorted;
    return list.map((g) => g.id);
  }, [catalog, selected, route.sort, lang, query]);

  const replace = (patch: Partial<GamesRoute>) => navigate({ ...route, ...patch }, true);
  const title = query !== "" ? fill(t.search.resultsFor, { q: isolate(query) }) : t.games.title;

  return (
    <div className="page-pad">
      <header className="page-head">
        <div className="page-head__text">
          <h1 className="page-title">{title}</h1>
          <p className="page-sub" aria-live="polite">
            {t.common.gamesCount(ids.length)}
          </p>
        </div>
      </header>
      <div className="toolbar">
        <div className="chips" role="group" aria-label={t.games.categoriesLabel}>
          <button
            type="button"
            className="chip"
            aria-pressed={selected === null}
            onClick={() => replace({ category: null })}
          >
            {t.games.allCategories}
            <span className="chip__count">{catalog.games.length}</span>
          </button>
          {chips.map(({ category, games }) => {
            const name = localize(category.name, lang);
            return (
              <button
                type="button"
                key={category.id}
                className="chip"
                aria-pressed={selected === category.slug}
                onClick={() => replace({ category: category.slug })}
              >
                <bdi lang={langMark(name.lang, lang)}>{name.text}</bdi>
                <span className="chip__count">{games.length}</span>
              </button>
            );
          })}
        </div>
        <div className="toolbar__sort">
          <label htmlFor="games-sort">{t.games.sortLabel}</label>
          <SelectField
            id="games-sort"
            value={route.sort}
            options={SORTS.map((s) => ({ value: s, label: t.games.sort[s] }))}
            onChange={(v) => replace({ sort: v as Sort })}
          />
        </div>
      </div>
      {ids.length > 0 ? (
        <GameGrid key={`${selected ?? ""}|${query}`} ids={ids} label={query !== "" ? title : t.games.gridLabel} />
      ) : query !== "" ? (
        <EmptyState
          icon="search"
          title={fill(t.search.noResultTitle, { q: isolate(query) })}
          hint={t.search.noResultHint}
          actions={
            <button type="button" className="btn btn--ghost" onClick={() => navigate(DEFAULT_GAMES_ROUTE, true)}>
              {t.search.showAll}
            </button>
          }
        />
      ) : (
        <EmptyState
          title={t.games.emptyCategoryTitle}
          hint={t.games.emptyCategoryHint}
          actions={
            <button type="button" className="btn btn--ghost" onClick={() => replace({ category: null })}>
              {t.search.showAll}
            </button>
          }
        />
      )}
    </div>
  );
}
