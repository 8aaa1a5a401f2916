// A game's main action (install, play, update, repair, retry, or its progress), with its task
// controls and, for an update, a second plain Play button.

import { memo } from "react";
import type { TaskView } from "../ipc/types";
import { actionFor, activeTask, shownProgress } from "../domain/domain";
import { navigate } from "../router";
import { IconButton } from "./IconButton";
import { Icon, type IconName } from "./Icon";
import { fillStyle } from "./ProgressBar";
import { useCatalogGame, useGameView } from "./gameSelectors";
import { usePending } from "./pending";
import { useI18n } from "./useI18n";
import { useSingleIntent } from "./useSingleIntent";
import { installGame, launchGame, pauseTask, resumeTask, cancelTask } from "./ops";

const KIND_ICONS: Partial<Record<string, IconName>> = {
  install: "download",
  play: "play",
  update: "arrowUp",
  repair: "wrench",
  retry: "refresh",
};

export interface GameActionButtonProps {
  id: string;
  size?: "md" | "lg";
  tone?: "primary" | "solid";
  controls?: boolean;
}

export function GameActionButton({ id, size = "md", tone = "primary", controls = false }: GameActionButtonProps) {
  const { t, fmt } = useI18n();
  const view = useGameView(id);
  const game = useCatalogGame(id);
  const model = actionFor(view, game);
  const launching = usePending("launch_game", id);
  const installing = usePending("install_game", id);
  // One guard for the main button whatever it shows: Install turning into the progress button
  // (which leads to Downloads) is a new control in the same place.
  const guardMain = useSingleIntent(`${id}:${model.kind}`);
  const guardPlay = useSingleIntent(`${id}:play`);
  const sizeClass = size === "lg" ? "btn--lg" : "";
  const labelOf = (key: string) => (t.action as Record<string, string>)[key] ?? key;

  if (model.kind === "progress") {
    const progress = model.progress ?? null;
    const task = activeTask(view);
    let label = labelOf(model.label);
    if (model.showPercent && progress !== null) label += t.common.separator + fmt.percent(shownProgress(progress));
    return (
      <div className="game-action" data-game={id}>
        <button
          type="button"
          className={`btn btn--progress ${sizeClass}`}
          data-state={view.state}
          title={t.action.viewDownloads}
          onClick={guardMain(() => navigate({ name: "downloads" }))}
        >
          <span
            className={progress === null ? "btn__fill btn__fill--indeterminate" : "btn__fill"}
            style={progress === null ? undefined : fillStyle(progress)}
          />
          <span className="btn__label">{label}</span>
        </button>
        {controls && task ? <TaskControls id={id} task={task} /> : null}
      </div>
    );
  }

  const busy = model.command === "launch_game" ? launching : model.command === "install_game" ? installing : false;
  const icon = KIND_ICONS[model.kind];
  const run = () => {
    if (busy || !model.command) return;
    if (model.command === "launch_game") void launchGame(id);
    else void installGame(id);
  };
  const mainLabel = busy && model.command === "launch_game" ? t.action.launching : labelOf(model.label);
  return (
    <div className="game-action" data-game={id}>
      <button
        type="button"
        className={`btn ${tone === "solid" ? "btn--solid" : "btn--primary"} ${sizeClass}`}
        data-action={model.kind}
        disabled={model.disabled}
        aria-busy={busy || undefined}
        onClick={guardMain(run)}
      >
        {icon ? <Icon name={icon} /> : null}
        <span>{mainLabel}</span>
      </button>
      {model.secondaryPlay ? (
        <button
          type="button"
          className={`btn btn--ghost ${sizeClass}`}
          data-action="play"
          aria-busy={launching || undefined}
          onClick={guardPlay(() => {
            if (!launching) void launchGame(id);
          })}
        >
          <Icon name="play" />
          <span>{launching ? t.action.launching : t.action.play}</span>
        </button>
      ) : null}
    </div>
  );
}

/**
 * The game's main action as drawn on the page, if it is: where the focus goes when the control
 * that had it leaves with the action it confirmed (an uninstall removes "More actions").
 */
export function mainActionOf(id: string): HTMLElement | null {
  for (const el of document.querySelectorAll<HTMLElement>(".game-action")) {
    if (el.dataset.game === id) return el.querySelector<HTMLElement>(":scope > button");
  }
  return null;
}

export interface TaskControlsProps {
  id: string;
  task: TaskView | null;
  labelled?: boolean;
}

/**
 * Pause or resume, and cancel, for a task. It draws only from the task's phase, so a progress
 * event (new figures, same phase) leaves it as it is.
 */
export const TaskControls = memo(
  TaskControlsFor,
  (a, b) => a.id === b.id && a.labelled === b.labelled && (a.task?.phase ?? null) === (b.task?.phase ?? null),
);

function TaskControlsFor({ id, task, labelled = false }: TaskControlsProps) {
  const { t } = useI18n();
  const pausing = usePending("pause_task", id);
  const resuming = usePending("resume_task", id);
  const cancelling = usePending("cancel_task", id);
  if (!task || !activeTask({ game_id: id, state: "queued", installed: null, task })) return null;
  const phase = task.phase;
  const controls: TaskControlModel[] = [];
  if (phase === "downloading" || phase === "queued") {
    controls.push({ key: "pause", icon: "pause", label: t.action.pause, disabled: pausing, run: () => void pauseTask(id) });
  }
  if (phase === "paused") {
    controls.push({ key: "resume", icon: "play", label: t.action.resume, disabled: resuming, run: () => void resumeTask(id) });
  }
  controls.push({
    key: "cancel",
    icon: "close",
    label: t.action.cancelDownload,
    disabled: cancelling || phase === "installing",
    run: () => void cancelTask(id),
    danger: true,
  });
  return (
    <div className="task-controls">
      {controls.map((c) => (
        <TaskControl key={c.key} id={id} control={c} labelled={labelled} />
      ))}
    </div>
  );
}

interface TaskControlModel {
  key: string;
  icon: IconName;
  label: string;
  disabled: boolean;
  run: () => void;
  danger?: boolean;
}

/** One task control: its own guard, so that Resume taking Pause's place is a new control. */
function TaskControl({ id, control: c, labelled }: { id: string; control: TaskControlModel; labelled: boolean }) {
  const guard = useSingleIntent(`${id}:${c.key}`);
  return labelled ? (
    <button
      type="button"
      className={`btn btn--ghost btn--sm${c.danger ? " btn--ghost-danger" : ""}`}
      data-control={c.key}
      disabled={c.disabled}
      onClick={guard(c.run)}
    >
      <Icon name={c.icon} />
      <span>{c.label}</span>
    </button>
  ) : (
    <IconButton
      className={c.danger ? "icon-btn--danger" : undefined}
      icon={c.icon}
      label={c.label}
      tip="page"
      data-control={c.key}
      disabled={c.disabled}
      onClick={guard(c.run)}
    />
  );
}
