// The library: installed games in four groups, with versions, sizes, last play, notes and an
// action that updates every game that has an update.

import { memo, useMemo } from "react";
import { activeTask, taskProgress } from "../domain/domain";
import { libraryGroup, libraryOrder } from "../domain/screenRules";
import { fill, isolate } from "../i18n/i18n";
import type { GameView } from "../ipc/types";
import { useStoreSelector, type UiState } from "../store/uiStore";
import { notableViews } from "../store/viewIndex";
import { EmptyScreen } from "../components/EmptyState";
import { GameActionButton } from "../components/GameActionButton";
import { PosterImage } from "../components/Poster";
import { ProgressBar } from "../components/ProgressBar";
import { RouterLink } from "../components/RouterLink";
import { ListSkeleton } from "../components/Skeletons";
import { gameTitle, useCatalogGame, useGameView, useTitleSource } from "../components/gameSelectors";
import { gameRoute } from "../components/routes";
import { langMark, useI18n } from "../components/useI18n";
import { installGame } from "../components/ops";
import { useSingleIntent } from "../components/useSingleIntent";
import { TitledSection } from "../components/TitledSection";

const GROUPS = ["updates", "inProgress", "attention", "installed"] as const;
type Group = (typeof GROUPS)[number];

interface Item {
  id: string;
  group: Group;
  size: number;
}

/**
 * One line per installed game, in library order: id, group and size. Built as text so that the
 * screen recomputes its list only when the order, a group or a size changes, not on every
 * progress event.
 */
function selectItemsKey(s: UiState): string {
  return libraryOrder(notableViews(s.views))
    .map((v) => `${v.game_id}\t${libraryGroup(v, s.gamesById.get(v.game_id))}\t${Number(v.installed?.size_bytes) || 0}`)
    .join("\n");
}

function parseItems(key: string): Item[] {
  if (key === "") return [];
  return key.split("\n").map((line) => {
    const [id, group, size] = line.split("\t");
    return { id, group: group as Group, size: Number(size) };
  });
}

export function LibraryScreen() {
  const { t, fmt } = useI18n();
  const phase = useStoreSelector((s) => s.phase);
  const key = useStoreSelector(selectItemsKey);
  const items = useMemo(() => parseItems(key), [key]);
  const guardUpdateAll = useSingleIntent("updateAll");

  if (phase === "loading") return <ListSkeleton items={3} />;
  if (items.length === 0) {
    return (
      <EmptyScreen
        screenTitle={t.library.title}
        title={t.library.emptyTitle}
        hint={t.library.emptyHint}
        browseLabel={t.library.emptyAction}
      />
    );
  }
  const total = items.reduce((sum, i) => sum + i.size, 0);
  const updates = items.filter((i) => i.group === "updates");
  return (
    <div className="page-pad">
      <header className="page-head">
        <div className="page-head__text">
          <h1 className="page-title">{t.library.title}</h1>
          <p className="page-sub">{t.library.summary(items.length, fmt.bytes(total))}</p>
        </div>
        {updates.length > 1 ? (
          <button
            type="button"
            className="btn btn--solid page-head__action"
            onClick={guardUpdateAll(() => {
              // Every request goes out at once: the engine queues them in this order.
              for (const u of updates) void installGame(u.id);
            })}
          >
            {fill(t.action.updateAll, { n: updates.length })}
          </button>
        ) : null}
      </header>
      {GROUPS.map((group) => {
        const list = items.filter((i) => i.group === group);
        if (list.length === 0) return null;
        return (
          <TitledSection className="lib-group" key={group} id={`lib-${group}`} title={t.library[group]}>
            <ul className="lib-list">
              {list.map((i) => (
                <LibraryItem key={i.id} id={i.id} />
              ))}
            </ul>
          </TitledSection>
        );
      })}
    </div>
  );
}

type NoteTone = "info" | "warning" | "danger";

function noteOf(view: GameView, t: ReturnType<typeof useI18n>["t"], releaseVersion: string | null): { text: string; tone: NoteTone } | null {
  switch (view.state) {
    case "update_available":
      return releaseVersion !== null ? { text: fill(t.library.newVersion, { v: releaseVersion }), tone: "info" } : null;
    case "revoked":
      return { text: t.stateLine.revoked, tone: "danger" };
    case "broken":
      return { text: t.stateLine.broken, tone: "warning" };
    case "running":
      return { text: t.stateLine.running, tone: "info" };
    default:
      return null;
  }
}

export const LibraryItem = memo(function LibraryItem({ id }: { id: string }) {
  const { t, fmt, lang } = useI18n();
  const game = useCatalogGame(id);
  const titleSource = useTitleSource(id);
  const view = useGameView(id);
  const title = gameTitle(titleSource, id, lang);
  const installed = view.installed;
  if (!installed) return null;
  const meta = [
    fill(t.common.version, { v: installed.version }),
    fill(t.library.sizeOnDisk, { size: fmt.bytes(installed.size_bytes) }),
    installed.last_played_at
      ? fill(t.library.lastPlayed, { when: fmt.relativeDay(installed.last_played_at) })
      : t.library.neverPlayed,
  ].join(t.common.separator);
  const note = noteOf(view, t, game?.release ? game.release.version : null);
  const task = activeTask(view);
  return (
    <li className="lib-item">
      <RouterLink to={gameRoute(id)} className="lib-item__poster" tabIndex={-1} aria-hidden="true">
        <PosterImage game={game} title={title.text} sizes="80px" />
      </RouterLink>
      <div className="lib-item__body">
        <div className="lib-item__titleline">
          <h3 className="lib-item__title" lang={langMark(title.lang, lang)}>
            <RouterLink to={gameRoute(id)}>
              <bdi>{title.text}</bdi>
            </RouterLink>
          </h3>
          {!game ? <span className="tag tag--muted">{t.library.removedShort}</span> : null}
        </div>
        <p className="lib-item__meta">{meta}</p>
        {note ? <p className={`lib-item__note lib-item__note--${note.tone}`}>{note.text}</p> : null}
        {task ? (
          <ProgressBar
            className="lib-item__progress"
            value={taskProgress(task)}
            label={fill(t.downloads.progressLabel, { title: isolate(title.text) })}
            size="sm"
          />
        ) : null}
      </div>
      <div className="lib-item__actions">
        <GameActionButton id={id} tone="solid" />
      </div>
    </li>
  );
});
