// Posters: the catalog image with its generated fallback, and the poster card that links to a
// game with its badge, progress strip and hover veil.

import { memo, useState, type CSSProperties } from "react";
import { activeTask, badgeFor, isNewGame, taskProgress } from "../domain/domain";
import type { CatalogGame, CatalogImage } from "../ipc/types";
import { gameRoute } from "./routes";
import { RouterLink } from "./RouterLink";
import { fillStyle } from "./ProgressBar";
import { gameTitle, useCatalogGame, useGameView, useTitleSource } from "./gameSelectors";
import { langMark, useI18n } from "./useI18n";
import { isolate } from "../i18n/i18n";
import { useStoreSelector } from "../store/uiStore";

export const POSTER_SIZES = "(min-width: 2400px) 288px, (min-width: 1600px) 232px, 180px";

/** "url 300w, url 600w" when every variant has a width, else undefined (the address alone). */
export function srcSetOf(...images: (CatalogImage | null | undefined)[]): string | undefined {
  const list = images.filter((i): i is CatalogImage => !!i);
  if (list.length === 0 || !list.every((i) => typeof i.width === "number" && i.width > 0)) return undefined;
  const seen = new Set<string>();
  const parts: string[] = [];
  for (const i of list) {
    const c = `${i.url} ${i.width}w`;
    if (!seen.has(c)) {
      seen.add(c);
      parts.push(c);
    }
  }
  return parts.join(", ");
}

/** A banner's focal point as the custom properties the style sheet reads (50% when unknown). */
export function focusStyle(game: CatalogGame): CSSProperties {
  const f = game.banner?.focus;
  const pct = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? `${Math.min(1, Math.max(0, v)) * 100}%` : "50%");
  return { "--fx": pct(f?.x), "--fy": pct(f?.y) } as CSSProperties;
}

const FALLBACK_COLOURS = ["blue", "violet", "magenta", "cyan"] as const;

/** The same colour for the same seed on every start: a 31-based hash over UTF-16 code units. */
export function fallbackColour(seed: string): (typeof FALLBACK_COLOURS)[number] {
  let h = 0;
  for (let i = 0; i < seed.length; i++) h = (Math.imul(h, 31) + seed.charCodeAt(i)) | 0;
  const abs = h === -2147483648 ? 2147483648 : Math.abs(h);
  return FALLBACK_COLOURS[abs % 4];
}

export function PosterFallback({ seed, title }: { seed: string; title: string }) {
  return (
    <div className={`poster-fallback poster-fallback--${fallbackColour(seed)}`} aria-hidden="true">
      <span className="poster-fallback__dots" />
      <span className="poster-fallback__title">
        <bdi>{title}</bdi>
      </span>
    </div>
  );
}

export interface PosterImageProps {
  game: CatalogGame | null | undefined;
  title: string;
  sizes?: string;
  eager?: boolean;
}

export function PosterImage({ game, title, sizes = POSTER_SIZES, eager = false }: PosterImageProps) {
  const poster = game?.poster ?? null;
  // Remember which address failed, so a new poster address gets its own chance.
  const [failed, setFailed] = useState<string | null>(null);
  if (!poster || failed === poster.small?.url) {
    return <PosterFallback seed={game ? game.id : title} title={title} />;
  }
  return (
    <img
      className="poster-img"
      src={poster.small.url}
      srcSet={srcSetOf(poster.small, poster.large)}
      sizes={sizes}
      alt=""
      loading={eager ? "eager" : "lazy"}
      decoding="async"
      draggable={false}
      onError={() => setFailed(poster.small.url)}
    />
  );
}

export interface PosterCardProps {
  id: string;
  tabIndex: number;
  sizes?: string;
}

export const PosterCard = memo(function PosterCard({ id, tabIndex, sizes }: PosterCardProps) {
  const { t, lang } = useI18n();
  const game = useCatalogGame(id);
  const titleSource = useTitleSource(id);
  const view = useGameView(id);
  const days = useStoreSelector((s) => s.catalog?.new_badge_days ?? 0);
  const title = gameTitle(titleSource, id, lang);
  const badge = badgeFor(view, game ? isNewGame(game, days) : false);
  const task = activeTask(view);
  const stateLine = (t.stateLine as Record<string, string>)[view.state] ?? "";
  const name = [isolate(title.text), stateLine, badge === "new" ? t.badge.new : ""].filter((x) => x !== "").join(", ");
  return (
    <RouterLink to={gameRoute(id)} className="poster" tabIndex={tabIndex} data-nav-item="" aria-label={name}>
      <div className="poster__frame">
        <PosterImage game={game} title={title.text} sizes={sizes} />
        {badge ? <Badge kind={badge} /> : null}
        {task ? (
          <div className="poster__progress" aria-hidden="true">
            <span style={fillStyle(taskProgress(task))} />
          </div>
        ) : null}
        <div className="poster__veil" aria-hidden="true">
          <span className="poster__title" lang={langMark(title.lang, lang)}>
            <bdi>{title.text}</bdi>
          </span>
          <span className="poster__state">{stateLine}</span>
        </div>
      </div>
    </RouterLink>
  );
});

export function Badge({ kind }: { kind: string }) {
  const { t } = useI18n();
  const text = (t.badge as Record<string, string>)[kind] ?? kind;
  return <span className={`badge badge--${kind}`}>{text}</span>;
}
