// Downloads: the current task with its figures and speed chart, the queue, and the activity
// since start-up with retry.

import { memo, useEffect, useMemo, useRef, useState } from "react";
import { activeTask, errorTextKey, shownProgress, taskKey, taskProgress } from "../domain/domain";
import { downloadOrder } from "../domain/screenRules";
import { fill, isolate } from "../i18n/i18n";
import { shallowEqual, useStoreSelector, type HistoryEntry, type UiState } from "../store/uiStore";
import { notableViews } from "../store/viewIndex";
import { EmptyScreen } from "../components/EmptyState";
import { TaskControls } from "../components/GameActionButton";
import { Icon } from "../components/Icon";
import { PosterImage, srcSetOf } from "../components/Poster";
import { ProgressBar } from "../components/ProgressBar";
import { RouterLink } from "../components/RouterLink";
import { ListSkeleton } from "../components/Skeletons";
import { gameTitle, useCatalogGame, useGameView, useTitleSource } from "../components/gameSelectors";
import { gameRoute } from "../components/routes";
import { usePending } from "../components/pending";
import { langMark, useI18n } from "../components/useI18n";
import { clearHistory, installGame } from "../components/ops";
import { useSingleIntent } from "../components/useSingleIntent";
import { TitledSection } from "../components/TitledSection";

/** The game ids of the current task and of the queue; progress events leave them unchanged. */
function selectOrder(s: UiState): { current: string | null; queue: string[] } {
  const order = downloadOrder(notableViews(s.views));
  return {
    current: order.current ? order.current.game_id : null,
    queue: order.queue.map((t) => t.game_id),
  };
}

function orderEqual(a: { current: string | null; queue: string[] }, b: { current: string | null; queue: string[] }) {
  return a.current === b.current && shallowEqual(a.queue, b.queue);
}

export function DownloadsScreen() {
  const { t } = useI18n();
  const phase = useStoreSelector((s) => s.phase);
  const order = useStoreSelector(selectOrder, orderEqual);
  const history = useStoreSelector((s) => s.history);

  if (phase === "loading") return <ListSkeleton items={2} />;
  if (!order.current && order.queue.length === 0 && history.length === 0) {
    return (
      <EmptyScreen
        screenTitle={t.downloads.title}
        icon="download"
        title={t.downloads.emptyTitle}
        hint={t.downloads.emptyHint}
        browseLabel={t.downloads.emptyAction}
      />
    );
  }
  return (
    <div className="page-pad downloads">
      <h1 className="page-title">{t.downloads.title}</h1>
      <TitledSection className="dl-section" id="dl-current" title={t.downloads.active}>
        {order.current ? <ActiveDownloadCard id={order.current} /> : <p className="dl-idle">{t.downloads.emptyTitle}</p>}
      </TitledSection>
      {order.queue.length > 0 ? (
        <TitledSection className="dl-section" id="dl-queue" title={t.downloads.queue}>
          <ol className="dl-list">
            {order.queue.map((id, i) => (
              <QueueItem key={id} id={id} position={i + 1} />
            ))}
          </ol>
        </TitledSection>
      ) : null}
      {history.length > 0 ? (
        <section className="dl-section" aria-labelledby="dl-history">
          <div className="section-head">
            <h2 className="section-title" id="dl-history">
              {t.downloads.history}
            </h2>
            <button type="button" className="btn btn--quiet btn--sm" onClick={() => clearHistory()}>
              {t.downloads.clearHistory}
            </button>
          </div>
          <ul className="dl-list">
            {history.map((entry) => (
              <HistoryItem key={entry.key} entry={entry} />
            ))}
          </ul>
        </section>
      ) : null}
    </div>
  );
}

function useTitle(id: string) {
  const { lang } = useI18n();
  const game = useCatalogGame(id);
  const titleSource = useTitleSource(id);
  return { game, title: gameTitle(titleSource, id, lang), lang };
}

function kindText(t: ReturnType<typeof useI18n>["t"], kind: string): string {
  return (t.downloads.kind as Record<string, string>)[kind] ?? kind;
}

function phaseText(t: ReturnType<typeof useI18n>["t"], phase: string): string {
  return (t.downloads.phase as Record<string, string>)[phase] ?? phase;
}

function ActiveDownloadCard({ id }: { id: string }) {
  const { t, fmt } = useI18n();
  const { title } = useTitle(id);
  const view = useGameView(id);
  const task = activeTask(view);
  const speed = useStoreSelector((s) => s.speed);
  if (!task) return null;
  // Progress events change only the figures below the head: the artwork, the head and the
  // controls are memoised on what they show and stay as they are.
  const phase = String(task.phase);
  const fraction = taskProgress(task);
  const downloading = phase === "downloading";
  const indeterminate = phase === "verifying" || phase === "installing";
  const samples = downloading && speed && speed.key === taskKey(task) && speed.samples.length > 1 ? speed.samples : null;
  return (
    <article className="dl-active" aria-labelledby="dl-active-title">
      <ActiveDownloadArt id={id} />
      <div className="dl-active__main">
        <ActiveDownloadHead id={id} kind={String(task.kind)} version={task.version} />
        <div className="dl-active__status">
          <span className="dl-active__phase">{phaseText(t, phase)}</span>
          <span className="dl-active__percent">{fmt.percent(shownProgress(fraction))}</span>
        </div>
        <ProgressBar
          value={indeterminate ? null : fraction}
          label={fill(t.downloads.progressLabel, { title: isolate(title.text) })}
          size="lg"
        />
        <dl className="stats">
          {downloading ? (
            <div>
              <dt>{t.downloads.speed}</dt>
              {/* No speed before the first measurement of a job (it starts at 0 while data
                  already arrives, also when a paused download resumes): "estimating". */}
              <dd>{task.speed_bps > 0 ? fmt.speed(task.speed_bps) : t.downloads.etaUnknown}</dd>
            </div>
          ) : null}
          <div>
            <dt>{t.downloads.downloaded}</dt>
            <dd>{fill(t.downloads.progressOf, { a: fmt.bytes(task.bytes_done, true), b: fmt.bytes(task.bytes_total) })}</dd>
          </div>
          {downloading ? (
            <div>
              <dt>{t.downloads.remaining}</dt>
              <dd>{task.eta_seconds === null || task.eta_seconds === undefined ? t.downloads.etaUnknown : fmt.duration(task.eta_seconds)}</dd>
            </div>
          ) : null}
        </dl>
        <div className="dl-active__foot">
          {samples ? <SpeedChart samples={samples} label={t.downloads.speedChart} /> : <span className="speed-chart--empty" />}
          <TaskControls id={id} task={task} labelled />
        </div>
      </div>
    </article>
  );
}

const ActiveDownloadArt = memo(function ActiveDownloadArt({ id }: { id: string }) {
  const { game, title } = useTitle(id);
  // A banner that does not load gives way to the poster (or its fallback).
  const [failedBanner, setFailedBanner] = useState<string | null>(null);
  const banner = game?.banner && failedBanner !== game.banner.medium.url ? game.banner : null;
  return (
    <RouterLink to={gameRoute(id)} className="dl-active__art" tabIndex={-1} aria-hidden="true">
      {banner ? (
        <img
          src={banner.medium.url}
          srcSet={srcSetOf(banner.medium, banner.large)}
          sizes="320px"
          alt=""
          draggable={false}
          onError={() => setFailedBanner(banner.medium.url)}
        />
      ) : (
        <PosterImage game={game} title={title.text} sizes="160px" />
      )}
    </RouterLink>
  );
});

const ActiveDownloadHead = memo(function ActiveDownloadHead({ id, kind, version }: { id: string; kind: string; version: string }) {
  const { t } = useI18n();
  const { title, lang } = useTitle(id);
  return (
    <div className="dl-active__head">
      <h3 className="dl-active__title" id="dl-active-title" lang={langMark(title.lang, lang)}>
        <RouterLink to={gameRoute(id)}>
          <bdi>{title.text}</bdi>
        </RouterLink>
      </h3>
      <p className="dl-active__kind">
        {kindText(t, kind)}
        {t.common.separator}
        {fill(t.common.version, { v: version })}
      </p>
    </div>
  );
});

/** Points of the speed line in a 240 by 48 box: newest on the right, highest sample near the top. */
export function speedPoints(samples: readonly number[]): string {
  const n = samples.length;
  const max = Math.max(1, ...samples);
  const step = n > 1 ? 240 / (n - 1) : 240;
  return samples.map((v, i) => `${(i * step).toFixed(1)},${(44 - (v / max) * 40).toFixed(1)}`).join(" ");
}

/** The chart is redrawn at most this often, however fast the samples come. */
export const SPEED_CHART_INTERVAL_MS = 250;

export const SpeedChart = memo(function SpeedChart({ samples, label }: { samples: readonly number[]; label: string }) {
  // The samples drawn: the newest, but no sooner than SPEED_CHART_INTERVAL_MS after the last
  // drawing; a hundred progress events a second must not mean a hundred new lines.
  const [drawn, setDrawn] = useState(samples);
  const drawnAt = useRef(0);
  useEffect(() => {
    if (drawn === samples) return;
    const draw = () => {
      drawnAt.current = performance.now();
      setDrawn(samples);
    };
    const wait = drawnAt.current + SPEED_CHART_INTERVAL_MS - performance.now();
    if (wait <= 0) {
      draw();
      return;
    }
    const timer = setTimeout(draw, wait);
    return () => clearTimeout(timer);
  }, [samples, drawn]);
  const points = useMemo(() => speedPoints(drawn), [drawn]);
  return (
    <svg className="speed-chart" viewBox="0 0 240 48" preserveAspectRatio="none" role="img" aria-label={label}>
      <defs>
        <linearGradient id="speed-chart-gradient" x1="0" x2="1" y1="0" y2="0">
          <stop offset="0" stopColor="#8a5cff" />
          <stop offset="0.5" stopColor="#2f7bff" />
          <stop offset="1" stopColor="#25d9f5" />
        </linearGradient>
      </defs>
      <polyline
        points={points}
        fill="none"
        stroke="url(#speed-chart-gradient)"
        strokeWidth={2}
        strokeLinejoin="round"
        strokeLinecap="round"
        vectorEffect="non-scaling-stroke"
      />
    </svg>
  );
});

function QueueItem({ id, position }: { id: string; position: number }) {
  const { t, fmt } = useI18n();
  const { game, title, lang } = useTitle(id);
  const view = useGameView(id);
  const task = activeTask(view);
  if (!task) return null;
  const paused = task.phase === "paused";
  return (
    <li className="dl-item">
      <span className="dl-item__poster" aria-hidden="true">
        <PosterImage game={game} title={title.text} sizes="56px" />
      </span>
      <div className="dl-item__body">
        <p className="dl-item__title" lang={langMark(title.lang, lang)}>
          <RouterLink to={gameRoute(id)}>
          <bdi>{title.text}</bdi>
        </RouterLink>
        </p>
        <p className="dl-item__meta">
          {kindText(t, String(task.kind))}
          {t.common.separator}
          {task.version}
        </p>
        <p className="dl-item__status">
          {paused
            ? `${t.downloads.phase.paused}${t.common.separator}${fill(t.downloads.progressOf, {
                a: fmt.bytes(task.bytes_done),
                b: fmt.bytes(task.bytes_total),
              })}`
            : `${fill(t.downloads.position, { n: position })}${t.common.separator}${fmt.bytes(task.bytes_total)}`}
        </p>
        {paused ? (
          <ProgressBar value={taskProgress(task)} label={fill(t.downloads.progressLabel, { title: isolate(title.text) })} size="sm" />
        ) : null}
      </div>
      <TaskControls id={id} task={task} labelled />
    </li>
  );
}

const MARKS = { completed: "check", failed: "alert", cancelled: "close" } as const;

function HistoryItem({ entry }: { entry: HistoryEntry }) {
  const { t, fmt } = useI18n();
  const { game, title, lang } = useTitle(entry.game_id);
  const view = useGameView(entry.game_id);
  const retrying = usePending("install_game", entry.game_id);
  const guardRetry = useSingleIntent(`${entry.game_id}:retry`);
  const time = fmt.time(entry.at);
  const endText =
    time !== ""
      ? fill(
          entry.phase === "completed"
            ? t.downloads.completedAt
            : entry.phase === "failed"
              ? t.downloads.failedAt
              : t.downloads.cancelledAt,
          { time },
        )
      : phaseText(t, entry.phase);
  const errorText = t.error[errorTextKey(entry.error)];
  const canRetry = entry.phase === "failed" && view.state === "failed" && !!game?.release;
  return (
    <li className={`dl-item dl-item--${entry.phase}`}>
      <span className={`dl-item__mark dl-item__mark--${entry.phase}`} aria-hidden="true">
        <Icon name={MARKS[entry.phase] ?? "info"} />
      </span>
      <div className="dl-item__body">
        <p className="dl-item__title" lang={langMark(title.lang, lang)}>
          <RouterLink to={gameRoute(entry.game_id)}>
            <bdi>{title.text}</bdi>
          </RouterLink>
        </p>
        <p className="dl-item__meta">
          {[kindText(t, String(entry.kind)), entry.version, endText].filter((x) => x !== "").join(t.common.separator)}
        </p>
        {entry.phase === "failed" ? <p className="dl-item__error">{errorText}</p> : null}
      </div>
      {canRetry ? (
        <button
          type="button"
          className="btn btn--solid btn--sm"
          disabled={retrying}
          onClick={guardRetry(() => void installGame(entry.game_id))}
        >
          <Icon name="refresh" />
          <span>{t.common.retry}</span>
        </button>
      ) : null}
    </li>
  );
}
