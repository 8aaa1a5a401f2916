// Pure rules the screens share: title search, library groups and order, the detail page's
// information rows and state note, release-note lines, description paragraphs, and the
// download order.
//
// API: normalizeSearch, searchScore, searchGames, libraryGroup, LIBRARY_GROUPS, libraryOrder,
// stateNote (-> StateNote | null), infoRows (-> InfoRow[]), noteLines, paragraphs,
// downloadOrder (-> {current, queue}), updateBlockHolds, libraryRootIn.

import type { CatalogGame, GameView, TaskView } from "../ipc/types";
import { fill, localize, type Translator } from "../i18n/i18n";
import { activeTask, errorTextKey, hasNewerRelease, isActivePhase } from "./domain";
import { lastPlayedTime } from "./catalogView";

const FOLDS: [RegExp, string][] = [
  [/œ/g, "oe"],
  [/æ/g, "ae"],
  [/ß/g, "ss"],
  [/ø/g, "o"],
  [/đ/g, "d"],
  [/ł/g, "l"],
];

/** Lower case, accents removed, ligatures unfolded, every other run of characters one space. */
export function normalizeSearch(text: string): string {
  let s = String(text ?? "").toLowerCase().normalize("NFD").replace(/[\u0300-\u036f]/g, "");
  for (const [re, to] of FOLDS) s = s.replace(re, to);
  return s.replace(/[^a-z0-9]+/g, " ").trim();
}

/** Score of a normalised title for a normalised query (0: no match). */
export function searchScore(title: string, query: string): number {
  if (query === "") return 0;
  if (title === query) return 100;
  if (title.startsWith(query)) return 80;
  if (` ${title}`.includes(` ${query}`)) return 60;
  if (title.includes(query)) return 40;
  const words = query.split(" ");
  if (words.length > 1 && words.every((w) => title.includes(w))) return 20;
  return 0;
}

// Normalised titles per catalog game: a search runs at every keystroke over the whole catalog,
// and catalog objects are replaced, never changed, so an entry never goes stale.
const normalizedTitles = new WeakMap<CatalogGame, { fr: string; en: string | null }>();

function titlesOf(game: CatalogGame): { fr: string; en: string | null } {
  let t = normalizedTitles.get(game);
  if (!t) {
    const en = game.title.en;
    t = { fr: normalizeSearch(game.title.fr ?? ""), en: typeof en === "string" && en !== "" ? normalizeSearch(en) : null };
    normalizedTitles.set(game, t);
  }
  return t;
}

export function searchGames(games: readonly CatalogGame[], query: string): CatalogGame[] {
  const q = normalizeSearch(query);
  if (q === "") return [...games];
  const scored: { game: CatalogGame; score: number }[] = [];
  for (const game of games) {
    const titles = titlesOf(game);
    let score = searchScore(titles.fr, q);
    if (titles.en !== null) score = Math.max(score, searchScore(titles.en, q));
    if (score > 0) scored.push({ game, score });
  }
  // Stable: ties keep the given order (the chosen sort).
  return scored.sort((a, b) => b.score - a.score).map((x) => x.game);
}

export const LIBRARY_GROUPS = ["updates", "inProgress", "attention", "installed"] as const;
export type LibraryGroup = (typeof LIBRARY_GROUPS)[number];

export function libraryGroup(view: GameView, game: CatalogGame | null | undefined): LibraryGroup {
  if (view.state === "update_available" || (view.state === "revoked" && hasNewerRelease(view, game))) return "updates";
  if (isActivePhase(view.state)) return "inProgress";
  if (view.state === "broken" || view.state === "revoked") return "attention";
  return "installed";
}

/** Installed views, by last play time (latest first), ties by game id. */
export function libraryOrder(views: Iterable<GameView>): GameView[] {
  return [...views]
    .filter((v) => v.installed)
    .map((v) => ({ v, t: lastPlayedTime(v) }))
    .sort((a, b) => b.t - a.t || (a.v.game_id < b.v.game_id ? -1 : a.v.game_id > b.v.game_id ? 1 : 0))
    .map((x) => x.v);
}

export type NoteTone = "info" | "warning" | "danger";
export type NoteIcon = "info" | "shield" | "alert" | "arrowUp" | "play";

export interface StateNote {
  tone: NoteTone;
  icon: NoteIcon;
  /** Plain text, already filled. */
  text: string;
}

export function stateNote(view: GameView, game: CatalogGame | null | undefined, tr: Translator): StateNote | null {
  const { t } = tr;
  switch (view.state) {
    case "unavailable":
      return game ? { tone: "info", icon: "info", text: t.game.comingSoonNote } : null;
    case "revoked":
      return hasNewerRelease(view, game)
        ? { tone: "warning", icon: "shield", text: t.game.revokedUpdateNote }
        : { tone: "danger", icon: "shield", text: t.game.revokedNote };
    case "broken":
      return { tone: "warning", icon: "alert", text: t.game.brokenNote };
    case "update_available":
      return game?.release
        ? { tone: "info", icon: "arrowUp", text: fill(t.game.updateNote, { v: game.release.version }) }
        : null;
    case "running":
      return { tone: "info", icon: "play", text: t.game.runningNote };
    case "failed": {
      return { tone: "danger", icon: "alert", text: t.error[errorTextKey(view.task?.error)] };
    }
    default:
      return null;
  }
}

export type InfoKey =
  | "version"
  | "installedVersion"
  | "downloadSize"
  | "diskSize"
  | "installedSize"
  | "releaseDate"
  | "updatedAt"
  | "players"
  | "controller"
  | "ageRating"
  | "lastPlayed"
  | "requirements";

export interface InfoRow {
  key: InfoKey;
  /** Plain text. */
  value: string;
  /** Set when the value's language differs from the UI language (requirements only). */
  lang?: string;
}

export function infoRows(
  game: CatalogGame | null | undefined,
  view: GameView,
  tr: Translator,
  now: Date = new Date(),
): InfoRow[] {
  const { t, fmt, lang } = tr;
  const rows: InfoRow[] = [];
  const add = (key: InfoKey, value: string | null | undefined, extra?: Partial<InfoRow>) => {
    if (typeof value === "string" && value.trim() !== "") rows.push({ key, value: value.trim(), ...extra });
  };
  const release = game?.release ?? null;
  const inst = view.installed;
  add("version", release?.version);
  if (inst && inst.version !== release?.version) add("installedVersion", inst.version);
  if (release && release.size > 0) add("downloadSize", fmt.bytes(release.size));
  if (release && release.unpacked_size > 0 && !inst) add("diskSize", fmt.bytes(release.unpacked_size));
  if (inst && inst.size_bytes > 0) add("installedSize", fmt.bytes(inst.size_bytes));
  add("releaseDate", fmt.date(game?.release_date));
  if (release) add("updatedAt", fmt.date(release.published_at));
  if (game?.players && game.players.min > 0) {
    add("players", t.game.players(game.players.min, Math.max(game.players.min, game.players.max)));
  }
  if (game?.controller_support) add("controller", t.game.controller[game.controller_support]);
  add("ageRating", game?.age_rating);
  if (inst?.last_played_at) add("lastPlayed", fmt.dateTime(inst.last_played_at, now));
  if (game?.min_requirements) {
    const req = localize(game.min_requirements, lang);
    add("requirements", req.text, req.lang !== lang ? { lang: req.lang } : undefined);
  }
  return rows;
}

/** Release-note lines: one per line, list marks removed, blanks dropped. */
export function noteLines(text: string | null | undefined): string[] {
  if (typeof text !== "string") return [];
  return text
    .split("\n")
    .map((line) => line.trim().replace(/^[-•*]\s*/, "").trim())
    .filter((line) => line !== "");
}

/** Paragraphs: cut at every run of two or more line feeds. */
export function paragraphs(text: string | null | undefined): string[] {
  if (typeof text !== "string") return [];
  return text
    .split(/\n{2,}/)
    .map((p) => p.trim())
    .filter((p) => p !== "");
}

/** The running task (downloading, verifying or installing) and the queue after it. */
export function downloadOrder(views: Iterable<GameView>): { current: TaskView | null; queue: TaskView[] } {
  const tasks: TaskView[] = [];
  for (const v of views) {
    const task = activeTask(v);
    if (task) tasks.push(task);
  }
  tasks.sort((a, b) =>
    a.created_at < b.created_at ? -1 : a.created_at > b.created_at ? 1 : a.game_id < b.game_id ? -1 : a.game_id > b.game_id ? 1 : 0,
  );
  const index = tasks.findIndex((t) => t.phase === "downloading" || t.phase === "verifying" || t.phase === "installing");
  if (index < 0) return { current: null, queue: tasks };
  const current = tasks[index]!;
  return { current, queue: tasks.filter((_, i) => i !== index) };
}

/**
 * Whether the reason the launcher's update was refused still holds. The native side keeps the
 * reason until its next check or install, long after its cause may have gone; the page knows
 * the games and tasks, and says it only while it is true: "tasks_active" while a task is queued
 * or running (a paused one does not hold an update back) or a library move runs,
 * "game_running" while a game runs.
 */
export function updateBlockHolds(
  reason: "tasks_active" | "game_running",
  views: Iterable<GameView>,
  moving: boolean,
): boolean {
  if (reason === "tasks_active" && moving) return true;
  for (const v of views) {
    if (reason === "game_running" && v.state === "running") return true;
    const phase = v.task?.phase;
    if (reason === "tasks_active" && isActivePhase(phase) && phase !== "paused") return true;
  }
  return false;
}

/** The folder the library is made in, inside the folder the player picks. */
export const LIBRARY_FOLDER_NAME = "QUELMORIA";

/**
 * The library folder a picked folder gives: the picked folder joined with "QUELMORIA", always,
 * as the native side joins paths: one "/" between them unless the picked folder ends with one
 * (a picked folder that already bears that name gets its own subfolder too).
 */
export function libraryRootIn(picked: string): string {
  return picked.endsWith("/") ? picked + LIBRARY_FOLDER_NAME : `${picked}/${LIBRARY_FOLDER_NAME}`;
}
