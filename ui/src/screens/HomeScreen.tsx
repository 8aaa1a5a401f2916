// Home: the featured game as the hero, then the rows (continue playing, new releases, one row
// per category).

import { startTransition, useEffect, useMemo, useState, type ReactNode } from "react";
import { featuredGame, homeRows, type HomeRow } from "../domain/catalogView";
import { fill, isolate, localize } from "../i18n/i18n";
import type { CatalogGame } from "../ipc/types";
import { useStoreSelector, uiStore, type UiState } from "../store/uiStore";
import { notableViews } from "../store/viewIndex";
import { CatalogGate } from "../components/CatalogGate";
import { GameActionButton } from "../components/GameActionButton";
import { GameRow } from "../components/GameRow";
import { HomeSkeleton } from "../components/Skeletons";
import { RouterLink } from "../components/RouterLink";
import { focusStyle, srcSetOf } from "../components/Poster";
import { categoryRoute, gameRoute } from "../components/routes";
import { langMark, useI18n } from "../components/useI18n";

/** What the rows depend on besides the catalog: the installed games and their play times. */
function installedSignature(s: UiState): string {
  let sig = "";
  for (const v of notableViews(s.views)) {
    if (v.installed) sig += `${v.game_id}|${v.installed.last_played_at ?? ""}|${v.installed.installed_at}\n`;
  }
  return sig;
}

/** Rows drawn with the first screen: below the hero, two rows fill the tallest usual window. */
const FIRST_ROWS = 2;
// The home's first drawing after start-up shows the rows in view; the others follow once that
// is on screen. Later visits draw every row at once, so going back restores the scroll position.
let firstHomeDrawn = false;

/** Whether every row may be drawn: at once after the first visit, else right after the first paint. */
function useAllRows(): boolean {
  const [all, setAll] = useState(firstHomeDrawn);
  useEffect(() => {
    if (all) return;
    const show = () => {
      firstHomeDrawn = true;
      startTransition(() => setAll(true));
    };
    let afterPaint: ReturnType<typeof setTimeout> | undefined;
    // The frame's paint follows the animation callback; the timer runs once it is done. A
    // hidden window gets no frames: the second timer stands in.
    const frame = requestAnimationFrame(() => {
      afterPaint = setTimeout(show, 0);
    });
    const fallback = setTimeout(show, 200);
    return () => {
      cancelAnimationFrame(frame);
      clearTimeout(afterPaint);
      clearTimeout(fallback);
    };
  }, [all]);
  return all;
}

export function HomeScreen() {
  const { t } = useI18n();
  return (
    <>
      <h1 className="sr-only">{t.nav.home}</h1>
      <CatalogGate skeleton={<HomeSkeleton />}>
        <HomeContent />
      </CatalogGate>
    </>
  );
}

function HomeContent() {
  const { t, lang } = useI18n();
  const catalog = useStoreSelector((s) => s.catalog);
  const signature = useStoreSelector(installedSignature);
  const featured = useMemo(() => featuredGame(catalog), [catalog]);
  // Recomputed on a new catalog or a change of the installed games, not on progress events.
  // `signature` is the key on purpose: the views themselves change on every progress event.
  const rows = useMemo(
    () => homeRows(catalog, uiStore.getState().views) ?? [],
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [catalog, signature],
  );
  const allRows = useAllRows();
  const drawn = allRows ? rows : rows.slice(0, FIRST_ROWS);

  const titleOf = (row: HomeRow): { text: string; lang?: string; action?: ReactNode } => {
    if (row.kind === "continue") return { text: t.home.continuePlaying };
    if (row.kind === "new") return { text: t.home.newReleases };
    const name = localize(row.category?.name, lang);
    return {
      text: name.text,
      lang: langMark(name.lang, lang),
      action: row.category ? (
        <RouterLink className="row__more" to={categoryRoute(row.category.slug)}>
          {t.common.seeAll}
        </RouterLink>
      ) : undefined,
    };
  };

  return (
    <>
      {featured ? <Hero game={featured} /> : null}
      <div className={featured ? "rows" : "rows rows--flush"}>
        {drawn.map((row) => {
          const title = titleOf(row);
          return (
            <GameRow
              key={row.id}
              id={row.id}
              title={title.text}
              titleLang={title.lang}
              ids={row.gameIds}
              action={title.action}
            />
          );
        })}
      </div>
    </>
  );
}

function Hero({ game }: { game: CatalogGame }) {
  const { t, lang } = useI18n();
  const title = localize(game.title, lang);
  const tagline = localize(game.short_description, lang);
  const banner = game.banner!;
  return (
    <section className="hero" aria-label={fill(t.home.heroLabel, { title: isolate(title.text) })}>
      <div className="hero__media" aria-hidden="true">
        <img
          className="hero__img"
          src={banner.large.url}
          srcSet={srcSetOf(banner.medium, banner.large)}
          sizes="100vw"
          alt=""
          fetchPriority="high"
          draggable={false}
          style={focusStyle(game)}
          onError={(e) => {
            e.currentTarget.hidden = true;
          }}
        />
      </div>
      <div className="hero__veil" aria-hidden="true" />
      <div className="hero__dots" aria-hidden="true" />
      <div className="hero__dissolve" aria-hidden="true" />
      <div className="hero__content">
        <p className="hero__kicker">{t.home.featured}</p>
        <h2 className="hero__title" lang={langMark(title.lang, lang)}>
          <bdi>{title.text}</bdi>
        </h2>
        {tagline.text.trim() !== "" ? (
          <p className="hero__tagline" lang={langMark(tagline.lang, lang)}>
            <bdi>{tagline.text}</bdi>
          </p>
        ) : null}
        <div className="hero__actions">
          <GameActionButton id={game.id} size="lg" />
          <RouterLink className="btn btn--ghost btn--lg" to={gameRoute(game.id)}>
            {t.common.details}
          </RouterLink>
        </div>
      </div>
    </section>
  );
}
