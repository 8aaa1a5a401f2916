// Pure rules about games, tasks and errors, shared by the controller and the screens.
// Nothing here reads or writes the store.
//
// API: isActivePhase, isTerminalPhase, activeTask, taskKey, taskProgress, shownProgress, defaultGameView,
// unknownGameView, hasNewerRelease, actionFor (-> ActionModel), isNewGame, titleFromId,
// badgeFor (-> BadgeKind), normalizeError, isErrorCode, errorTextKey, ERROR_CODES, ACTIVE_PHASES,
// TERMINAL_PHASES, libraryChangeBlocked, installedSummary.

import {
  ACTIVE_PHASES,
  ERROR_CODES,
  TERMINAL_PHASES,
  type ActivePhase,
  type CatalogGame,
  type CoreError,
  type ErrorCode,
  type GameState,
  type GameView,
  type TaskView,
  type TerminalPhase,
} from "../ipc/types";

export { ACTIVE_PHASES, ERROR_CODES, TERMINAL_PHASES };

export function isActivePhase(phase: unknown): phase is ActivePhase {
  return typeof phase === "string" && (ACTIVE_PHASES as readonly string[]).includes(phase);
}

export function isTerminalPhase(phase: unknown): phase is TerminalPhase {
  return typeof phase === "string" && (TERMINAL_PHASES as readonly string[]).includes(phase);
}

/** A game state counts as "in progress" when it names an active phase. */
export const isInProgressState = isActivePhase;

export function activeTask(view: GameView | null | undefined): TaskView | null {
  const task = view?.task ?? null;
  return task && isActivePhase(task.phase) ? task : null;
}

/** The task key: game id, ":", then the task's creation time. */
export function taskKey(task: Pick<TaskView, "game_id" | "created_at">): string {
  return `${task.game_id}:${task.created_at}`;
}

export function taskProgress(task: TaskView | null | undefined): number {
  if (!task) return 0;
  const total = Number(task.bytes_total);
  const done = Number(task.bytes_done);
  if (!Number.isFinite(total) || total <= 0 || !Number.isFinite(done)) return 0;
  return Math.min(1, Math.max(0, done / total));
}

/**
 * A progress fraction as the page writes it in whole percents: cut down to whole hundredths,
 * never rounded up (nothing reads 100 % before the end), and the same for every place that
 * shows one task, so the top bar and the game's button never disagree by one.
 */
export function shownProgress(fraction: number): number {
  if (!Number.isFinite(fraction)) return 0;
  const f = Math.min(1, Math.max(0, fraction));
  // Rounded to nine places first, so that 0.29 (28.999… hundredths in binary) stays 29 %.
  return Math.floor(Math.round(f * 1e9) / 1e7) / 100;
}

export function defaultGameView(game: CatalogGame): GameView {
  return {
    game_id: game.id,
    state: game.release ? "not_installed" : "unavailable",
    installed: null,
    task: null,
  };
}

/** The view of a game that neither the catalog nor the engine knows. */
export function unknownGameView(id: string): GameView {
  return { game_id: id, state: "unavailable", installed: null, task: null };
}

export function hasNewerRelease(view: GameView, game: CatalogGame | null | undefined): boolean {
  const release = game?.release;
  if (!release || !view.installed) return false;
  return release.revision > view.installed.revision;
}

export type ActionKind =
  | "coming_soon"
  | "install"
  | "progress"
  | "play"
  | "running"
  | "update"
  | "repair"
  | "retry"
  | "unavailable";

/** The button's text: the kind's own name, or the phase of the task in progress. */
export type ActionLabel = "comingSoon" | ActivePhase | Exclude<ActionKind, "coming_soon" | "progress">;

export interface ActionModel {
  kind: ActionKind;
  /** A key of the message group `action`. */
  label: ActionLabel;
  command: "install_game" | "launch_game" | null;
  disabled: boolean;
  /** Only for kind "progress": a fraction, or null for an indeterminate bar. */
  progress?: number | null;
  showPercent: boolean;
  secondaryPlay: boolean;
}

function model(
  kind: ActionKind,
  label: ActionLabel,
  command: ActionModel["command"],
  disabled: boolean,
): ActionModel {
  return { kind, label, command, disabled, showPercent: false, secondaryPlay: false };
}

export function actionFor(view: GameView, game: CatalogGame | null | undefined): ActionModel {
  const progress = (showPercent: boolean, label: ActionLabel, indeterminateWithoutTask: boolean): ActionModel => ({
    kind: "progress",
    label,
    command: null,
    disabled: false,
    progress: indeterminateWithoutTask && !view.task ? null : taskProgress(view.task),
    showPercent,
    secondaryPlay: false,
  });
  switch (view.state) {
    case "not_installed":
      return model("install", "install", "install_game", false);
    case "queued":
      return progress(false, "queued", false);
    case "downloading":
      return progress(true, "downloading", false);
    case "paused":
      return progress(true, "paused", false);
    case "verifying":
      return progress(false, "verifying", true);
    case "installing":
      return progress(false, "installing", true);
    case "installed":
      return model("play", "play", "launch_game", false);
    case "running":
      return model("running", "running", null, true);
    case "update_available":
      return { ...model("update", "update", "install_game", false), secondaryPlay: true };
    case "broken":
      return model("repair", "repair", "install_game", false);
    case "failed":
      return model("retry", "retry", "install_game", false);
    case "revoked":
      return hasNewerRelease(view, game)
        ? model("update", "update", "install_game", false)
        : model("unavailable", "unavailable", null, true);
    case "unavailable":
    default:
      // An unknown state offers nothing rather than a wrong action.
      return model("coming_soon", "comingSoon", null, true);
  }
}

/** New when published less than `days` days ago (up to one day ahead still counts). */
export function isNewGame(game: Pick<CatalogGame, "published_at">, days: number, now: number = Date.now()): boolean {
  if (!(days > 0)) return false;
  const published = typeof game.published_at === "string" && game.published_at !== "" ? Date.parse(game.published_at) : NaN;
  if (Number.isNaN(published)) return false;
  const age = now - published;
  return age < days * 86_400_000 && age > -86_400_000;
}

/** A readable title for a game the catalog does not hold: lune-noire-2 gives "Lune Noire 2". */
export function titleFromId(id: string): string {
  return String(id)
    .split("-")
    .filter((p) => p !== "")
    .map((p) => p.charAt(0).toUpperCase() + p.slice(1))
    .join(" ");
}

export type BadgeKind =
  | "new"
  | "installed"
  | "update"
  | "running"
  | "soon"
  | "queued"
  | "downloading"
  | "paused"
  | "verifying"
  | "installing"
  | "broken"
  | "failed"
  | "revoked";

export function badgeFor(view: GameView, isNew: boolean): BadgeKind | null {
  const state: GameState = view.state;
  switch (state) {
    case "unavailable":
      return "soon";
    case "not_installed":
      return isNew ? "new" : null;
    case "installed":
      return "installed";
    case "update_available":
      return "update";
    case "queued":
    case "downloading":
    case "paused":
    case "verifying":
    case "installing":
    case "running":
    case "broken":
    case "failed":
    case "revoked":
      return state;
    default:
      return null;
  }
}

export function isErrorCode(code: unknown): code is ErrorCode {
  return typeof code === "string" && (ERROR_CODES as readonly string[]).includes(code);
}

/**
 * The core's fixed text for a library folder that is not there (its drive not connected). It
 * comes with the code "io", whose text speaks of files that could not be written; the twenty
 * codes being a fixed set, this one case is told apart by its fixed text.
 */
export const LIBRARY_MISSING_MESSAGE = "le dossier de la bibliothèque est introuvable : le disque est-il branché ?";

/**
 * The beginning of the core's text for a game folder holding another mounted volume (update,
 * repair, uninstall and move refuse it, nothing moved); the mount point's path follows it.
 */
export const VOLUME_INSIDE_GAME_PREFIX = "un autre volume est monté dans le dossier du jeu : ";

/**
 * The core's fixed text for a library folder that another QUELMORIA (another data folder
 * naming the same library) is using: a "busy" that waiting a moment does not end.
 */
export const LIBRARY_IN_USE_MESSAGE = "un autre QUELMORIA utilise cette bibliothèque";

/**
 * The beginning of the core's text for a game folder that this QUELMORIA did not install
 * (another launcher's on a shared library, a leftover): an install refuses it, nothing moved;
 * the folder's path follows it.
 */
export const FOREIGN_GAME_FOLDER_PREFIX = "ce dossier de jeu n'a pas été installé par ce QUELMORIA : ";

/**
 * The core's fixed text for a job refused because an earlier operation on the game could not
 * be finished (its previous folder waits in the library's trash).
 */
export const JOURNAL_WAITS_MESSAGE =
  "une opération précédente sur ce jeu n'a pas pu être terminée : son ancien dossier est gardé dans la " +
  "corbeille de la bibliothèque ; rien n'a été modifié, réessayez plus tard";

/**
 * The core's fixed text for a game that cannot be forgotten: an unfinished operation keeps its
 * previous folder on the library's drive, which is not connected.
 */
export const FORGET_REFUSED_MESSAGE =
  "ce jeu ne peut pas être oublié : une opération inachevée garde son ancien dossier sur le disque de la " +
  "bibliothèque ; branchez ce disque, puis réessayez";

/**
 * The core's fixed text for a chosen folder whose path is not UTF-8 (or holds U+FFFD): an
 * "invalid_path" that choosing another place does not explain; renaming the folder does.
 */
export const UNREADABLE_FOLDER_NAME_MESSAGE =
  "le chemin de ce dossier contient des caractères illisibles : renommez le dossier ou choisissez-en un autre";

export type ErrorTextKey =
  | ErrorCode
  | "libraryMissing"
  | "volumeInsideGame"
  | "libraryInUse"
  | "foreignGameFolder"
  | "journalWaits"
  | "forgetRefused"
  | "unreadableFolderName";

/**
 * The key of the page's text for a failure: its code's, a missing library's, a volume mounted
 * in a game's folder, a library another QUELMORIA uses, a game folder this QUELMORIA did not
 * install, an earlier operation that waits to be finished, a game that cannot be forgotten
 * for now, a folder whose name cannot be read, or "unknown".
 */
export function errorTextKey(error: { code?: unknown; message?: unknown } | null | undefined): ErrorTextKey {
  if (!error) return "unknown";
  if (error.code === "io" && error.message === LIBRARY_MISSING_MESSAGE) return "libraryMissing";
  if (error.code === "io" && typeof error.message === "string" && error.message.startsWith(VOLUME_INSIDE_GAME_PREFIX)) {
    return "volumeInsideGame";
  }
  if (error.code === "busy" && error.message === LIBRARY_IN_USE_MESSAGE) return "libraryInUse";
  if (
    error.code === "invalid_path" &&
    typeof error.message === "string" &&
    error.message.startsWith(FOREIGN_GAME_FOLDER_PREFIX)
  ) {
    return "foreignGameFolder";
  }
  if (error.code === "io" && error.message === JOURNAL_WAITS_MESSAGE) return "journalWaits";
  if (error.code === "io" && error.message === FORGET_REFUSED_MESSAGE) return "forgetRefused";
  if (error.code === "invalid_path" && error.message === UNREADABLE_FOLDER_NAME_MESSAGE) return "unreadableFolderName";
  return isErrorCode(error.code) ? error.code : "unknown";
}

/** Any rejection value as {code, message}; unknown codes become "unknown". */
export function normalizeError(value: unknown): CoreError {
  if (typeof value === "object" && value !== null) {
    const v = value as { code?: unknown; message?: unknown };
    return {
      code: isErrorCode(v.code) ? v.code : "unknown",
      message: typeof v.message === "string" ? v.message : "",
    };
  }
  if (typeof value === "string") return { code: "unknown", message: value };
  return { code: "unknown", message: "" };
}

/**
 * A library folder change is refused while a game runs or a task is active. A paused task
 * counts too: the engine refuses the move while any task exists, and the page must not offer
 * what the engine will refuse.
 */
export function libraryChangeBlocked(views: Iterable<GameView>): boolean {
  for (const v of views) {
    if (v.state === "running") return true;
    if (activeTask(v)) return true;
  }
  return false;
}

/** The installed games' count and total size (the settings screen's move summary). */
export function installedSummary(views: Iterable<GameView>): { count: number; bytes: number } {
  let count = 0;
  let bytes = 0;
  for (const v of views) {
    if (!v.installed) continue;
    count++;
    const size = Number(v.installed.size_bytes);
    if (Number.isFinite(size) && size > 0) bytes += size;
  }
  return { count, bytes };
}
