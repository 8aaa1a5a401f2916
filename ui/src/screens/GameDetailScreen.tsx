// A game's page: poster, title, categories, actions and task, state note, description,
// screenshots with their viewer, release notes and the information list.

import { useState, type KeyboardEvent } from "react";
import { activeTask } from "../domain/domain";
import { infoRows, noteLines, paragraphs, stateNote } from "../domain/screenRules";
import { fill, isolate, localize, localizeTrimmed } from "../i18n/i18n";
import type { CatalogGame, Screenshot } from "../ipc/types";
import { DEFAULT_GAMES_ROUTE, goBack } from "../router";
import { useStoreSelector } from "../store/uiStore";
import { ConfirmDialog, ModalDialog } from "../components/Dialogs";
import { EmptyScreen } from "../components/EmptyState";
import { GameActionButton, mainActionOf } from "../components/GameActionButton";
import { IconButton } from "../components/IconButton";
import { Icon } from "../components/Icon";
import { MenuButton } from "../components/MenuButton";
import { Note } from "../components/Note";
import { focusStyle, PosterImage, srcSetOf } from "../components/Poster";
import { RouterLink } from "../components/RouterLink";
import { DetailSkeleton } from "../components/Skeletons";
import { gameTitle, useCatalogGame, useGameView, useTitleSource } from "../components/gameSelectors";
import { categoryRoute } from "../components/routes";
import { langMark, useI18n } from "../components/useI18n";
import { openGameFolder, openLink, uninstallGame, verifyGame } from "../components/ops";
import { TitledSection } from "../components/TitledSection";

const DETAIL_POSTER_SIZES = "(min-width: 2400px) 360px, (min-width: 1600px) 300px, 240px";
const BUSY_STATES = new Set(["queued", "downloading", "paused", "verifying", "installing", "running"]);

export function GameDetailScreen({ id }: { id: string }) {
  const { t } = useI18n();
  const phase = useStoreSelector((s) => s.phase);
  const game = useCatalogGame(id);
  const view = useGameView(id);
  if (phase === "loading") return <DetailSkeleton />;
  // A game the catalog no longer holds still has a page while it is installed or the engine
  // holds a task for it (a paused download stays in Downloads and must be resumable).
  if (!game && !view.installed && !activeTask(view)) {
    return (
      <EmptyScreen icon="search" title={t.game.notFoundTitle} hint={t.game.notFoundHint} browseLabel={t.game.notFoundAction} />
    );
  }
  return <Detail id={id} game={game} />;
}

function Detail({ id, game }: { id: string; game: CatalogGame | undefined }) {
  const tr = useI18n();
  const { t, fmt, lang } = tr;
  const view = useGameView(id);
  const titleSource = useTitleSource(id);
  const categories = useStoreSelector((s) => s.catalog?.categories ?? null);
  const [shot, setShot] = useState<number | null>(null);
  const [confirmUninstall, setConfirmUninstall] = useState(false);
  const title = gameTitle(titleSource, id, lang);
  const titleLang = langMark(title.lang, lang);
  const short = localizeTrimmed(game?.short_description, lang);
  const description = game?.description ? localize(game.description, lang) : null;
  const descParas = description ? paragraphs(description.text) : [];
  const notes = game?.release?.notes ? localize(game.release.notes, lang) : null;
  const noteList = notes ? noteLines(notes.text) : [];
  const shots: Screenshot[] = game?.screenshots ?? [];
  const rows = infoRows(game ?? null, view, tr);
  const note = stateNote(view, game ?? null, tr);
  const cats = (game?.categories ?? [])
    .map((cid) => categories?.find((c) => c.id === cid))
    .filter((c): c is NonNullable<typeof c> => !!c);
  const busy = BUSY_STATES.has(view.state);
  const hasMain = descParas.length > 0 || noteList.length > 0 || shots.length > 0;
  const banner = game?.banner ?? null;

  return (
    <article className="detail" aria-labelledby="detail-title">
      {banner ? (
        <div className="detail__backdrop" aria-hidden="true">
          <img
            src={banner.large.url}
            srcSet={srcSetOf(banner.medium, banner.large)}
            sizes="100vw"
            alt=""
            draggable={false}
            style={focusStyle(game!)}
            onError={(e) => {
              e.currentTarget.hidden = true;
            }}
          />
        </div>
      ) : null}
      <div className="detail__inner page-pad">
        <button type="button" className="btn btn--quiet btn--sm detail__back" onClick={() => goBack(DEFAULT_GAMES_ROUTE)}>
          <Icon name="arrowLeft" />
          <span>{t.nav.back}</span>
        </button>
        <div className="detail__head">
          <div className="detail__poster">
            <PosterImage game={game} title={title.text} sizes={DETAIL_POSTER_SIZES} eager />
          </div>
          <div className="detail__intro">
            {cats.length > 0 ? (
              <ul className="detail__cats" aria-label={t.game.field.categories}>
                {cats.map((c) => {
                  const name = localize(c.name, lang);
                  return (
                    <li key={c.id}>
                      <RouterLink className="tag" to={categoryRoute(c.slug)} lang={langMark(name.lang, lang)}>
                        <bdi>{name.text}</bdi>
                      </RouterLink>
                    </li>
                  );
                })}
              </ul>
            ) : null}
            <h1 className="detail__title" id="detail-title" lang={titleLang}>
              <bdi>{title.text}</bdi>
            </h1>
            {short ? (
              <p className="detail__short" lang={langMark(short.lang, lang)}>
                <bdi>{short.text}</bdi>
              </p>
            ) : null}
            {!game ? (
              <Note icon="info">{view.installed ? t.library.removedFromCatalog : t.library.removedWithTask}</Note>
            ) : null}
            <div className="detail__actions">
              <GameActionButton id={id} size="lg" controls />
              {game?.has_trailer ? (
                <button type="button" className="btn btn--ghost btn--lg" onClick={() => void openLink("trailer", id)}>
                  <Icon name="film" />
                  <span>{t.action.trailer}</span>
                  <Icon name="external" className="icon--sm" />
                </button>
              ) : null}
              {view.installed ? (
                <MenuButton
                  label={t.common.moreActions}
                  items={[
                    { id: "verify", label: t.action.verify, icon: "shield", disabled: busy, onSelect: () => void verifyGame(id) },
                    { id: "folder", label: t.action.openFolder, icon: "folder", onSelect: () => void openGameFolder(id) },
                    {
                      id: "uninstall",
                      label: t.action.uninstall,
                      icon: "trash",
                      danger: true,
                      disabled: busy,
                      onSelect: () => setConfirmUninstall(true),
                    },
                  ]}
                />
              ) : null}
            </div>
            {note ? (
              <Note tone={note.tone} icon={note.icon}>
                {note.text}
              </Note>
            ) : null}
            {view.installed ? (
              <p className="detail__installed">
                {fill(t.game.installedLine, { v: view.installed.version })}
                {t.common.separator}
                {fmt.bytes(view.installed.size_bytes)}
              </p>
            ) : null}
          </div>
        </div>
        {hasMain || rows.length > 0 ? (
          <div className="detail__body">
            {hasMain ? (
              <div className="detail__main">
                {descParas.length > 0 ? (
                  <TitledSection className="detail__section" id="detail-about" title={t.game.about}>
                    <div className="prose paragraphs" lang={langMark(description!.lang, lang)}>
                      {descParas.map((p, i) => (
                        <p key={i}>
                          <bdi>{p}</bdi>
                        </p>
                      ))}
                    </div>
                  </TitledSection>
                ) : null}
                {shots.length > 0 ? (
                  <TitledSection className="detail__section" id="detail-shots" title={t.game.screenshots}>
                    <ul className="shots">
                      {shots.map((s, i) => (
                        <li key={i}>
                          <button
                            type="button"
                            className="shot"
                            aria-label={fill(t.game.openScreenshot, { n: i + 1 })}
                            onClick={() => setShot(i)}
                          >
                            <ShotThumb shot={s} />
                          </button>
                        </li>
                      ))}
                    </ul>
                  </TitledSection>
                ) : null}
                {noteList.length > 0 && game?.release ? (
                  <TitledSection
                    className="detail__section"
                    id="detail-notes"
                    title={fill(t.game.releaseNotes, { v: game.release.version })}
                  >
                    <ul className="notes" lang={langMark(notes!.lang, lang)}>
                      {noteList.map((line, i) => (
                        <li key={i}>
                          <bdi>{line}</bdi>
                        </li>
                      ))}
                    </ul>
                  </TitledSection>
                ) : null}
              </div>
            ) : null}
            {rows.length > 0 ? (
              <aside className="detail__aside" aria-labelledby="detail-info">
                <h2 className="section-title" id="detail-info">
                  {t.game.info}
                </h2>
                <dl className="info">
                  {rows.map((r) => (
                    <div className="info__row" key={r.key}>
                      <dt>{t.game.field[r.key]}</dt>
                      <dd lang={r.lang ? langMark(r.lang, lang) : undefined}>
                        <bdi>{r.value}</bdi>
                      </dd>
                    </div>
                  ))}
                </dl>
              </aside>
            ) : null}
          </div>
        ) : null}
      </div>
      <ConfirmDialog
        open={confirmUninstall}
        title={fill(t.game.uninstallTitle, { title: isolate(title.text) })}
        body={<p>{t.game.uninstallBody}</p>}
        confirmLabel={t.game.uninstallConfirm}
        tone="danger"
        fallbackFocus={() => mainActionOf(id)}
        onCancel={() => setConfirmUninstall(false)}
        onConfirm={() => {
          setConfirmUninstall(false);
          // A missing library's answer comes as the question whether to forget the game,
          // drawn by the page's frame (see ForgetQuestion).
          void uninstallGame(id);
        }}
      />
      {shot !== null && shots.length > 0 ? (
        <ScreenshotViewer
          shots={shots}
          index={Math.min(shot, shots.length - 1)}
          title={isolate(title.text)}
          onIndex={setShot}
          onClose={() => setShot(null)}
        />
      ) : null}
    </article>
  );
}

function ShotThumb({ shot }: { shot: Screenshot }) {
  const [failed, setFailed] = useState(false);
  if (failed) return <span className="shot__fallback" aria-hidden="true" />;
  return (
    <img
      src={shot.thumb.url}
      alt=""
      loading="lazy"
      decoding="async"
      draggable={false}
      onError={() => setFailed(true)}
    />
  );
}

export interface ScreenshotViewerProps {
  shots: Screenshot[];
  index: number;
  title: string;
  onIndex: (i: number) => void;
  onClose: () => void;
}

export function ScreenshotViewer({ shots, index, title, onIndex, onClose }: ScreenshotViewerProps) {
  const { t } = useI18n();
  const count = shots.length;
  const step = (d: number) => onIndex((index + d + count) % count);
  // A failed image is forgotten on moving to another one.
  const [failed, setFailed] = useState(false);
  const [shownIndex, setShownIndex] = useState(index);
  if (shownIndex !== index) {
    setShownIndex(index);
    setFailed(false);
  }

  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    switch (e.key) {
      case "ArrowRight":
        e.preventDefault();
        step(1);
        break;
      case "ArrowLeft":
        e.preventDefault();
        step(-1);
        break;
      case "Home":
        e.preventDefault();
        onIndex(0);
        break;
      case "End":
        e.preventDefault();
        onIndex(count - 1);
        break;
    }
  };

  const current = shots[index];
  return (
    <ModalDialog open onClose={onClose} className="viewer" label={fill(t.game.viewerLabel, { title })}>
      <div
        className="viewer__frame"
        onKeyDown={onKeyDown}
        onClick={(e) => {
          if (e.target === e.currentTarget) onClose();
        }}
      >
        <IconButton className="icon-btn--lg viewer__close" icon="close" label={t.common.close} onClick={onClose} autoFocus />
        {failed ? (
          <span className="viewer__img viewer__img--missing" role="img" aria-label={fill(t.game.screenshotAlt, { title, n: index + 1, total: count })} />
        ) : (
          <img
            className="viewer__img"
            src={current.full.url}
            alt={fill(t.game.screenshotAlt, { title, n: index + 1, total: count })}
            onError={() => setFailed(true)}
          />
        )}
        {count > 1 ? (
          <>
            <IconButton
              className="icon-btn--lg viewer__nav viewer__nav--prev"
              icon="chevronLeft"
              label={t.game.viewerPrevious}
              onClick={() => step(-1)}
            />
            <IconButton
              className="icon-btn--lg viewer__nav viewer__nav--next"
              icon="chevronRight"
              label={t.game.viewerNext}
              onClick={() => step(1)}
            />
          </>
        ) : null}
        <p className="viewer__counter" aria-live="polite">
          {fill(t.game.viewerCounter, { n: index + 1, total: count })}
        </p>
      </div>
    </ModalDialog>
  );
}
