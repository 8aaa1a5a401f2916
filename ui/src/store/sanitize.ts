// Readers for what the shell sends. The shell is trusted to send well-formed values, but a
// missing member, an extra one, a wrong type or an unknown state must never break the page:
// each reader returns a value of the documented shape (filling defaults) or null when the value
// is not usable at all. Texts are kept as texts; the screens never insert them as markup.

import {
  GAME_STATES,
  UPDATER_STATES,
  type BootstrapReply,
  type CatalogCategory,
  type CatalogDocument,
  type CatalogGame,
  type CatalogImage,
  type CatalogSnapshot,
  type ChosenFolder,
  type CoreError,
  type GameState,
  type GameView,
  type InstalledInfo,
  type LibraryMoveProgress,
  type LocalizedText,
  type NetStatus,
  type SettingsView,
  type StorageInfo,
  type TaskView,
  type UpdaterStatus,
} from "../ipc/types";
import { isActivePhase, normalizeError } from "../domain/domain";
import { balanceIsolates } from "../i18n/text";

type Obj = Record<string, unknown>;

export function isObject(v: unknown): v is Obj {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

function str(v: unknown, fallback = ""): string {
  return typeof v === "string" ? v : fallback;
}

function strOrNull(v: unknown): string | null {
  return typeof v === "string" ? v : null;
}

/** A finite, non-negative number (sizes, counts, revisions). */
function count(v: unknown, fallback = 0): number {
  return typeof v === "number" && Number.isFinite(v) && v >= 0 ? v : fallback;
}

function bool(v: unknown, fallback: boolean): boolean {
  return typeof v === "boolean" ? v : fallback;
}

function error(v: unknown): CoreError | null {
  return isObject(v) ? normalizeError(v) : null;
}

/** A catalog text, its isolates paired so that the page's own isolation around it holds. */
function catalogText(v: string): string {
  return balanceIsolates(v);
}

export function readLocalized(v: unknown): LocalizedText | null {
  if (!isObject(v) || typeof v.fr !== "string") return null;
  return { fr: catalogText(v.fr), en: typeof v.en === "string" ? catalogText(v.en) : null };
}

function readImage(v: unknown): CatalogImage | null {
  if (!isObject(v) || typeof v.url !== "string" || v.url === "") return null;
  return { url: v.url, width: count(v.width), height: count(v.height) };
}

function fraction(v: unknown): number {
  return typeof v === "number" && Number.isFinite(v) ? Math.min(1, Math.max(0, v)) : 0.5;
}

export function readGame(v: unknown): CatalogGame | null {
  if (!isObject(v) || typeof v.id !== "string" || v.id === "") return null;
  const title = readLocalized(v.title);
  if (!title) return null;
  let poster: CatalogGame["poster"] = null;
  if (isObject(v.poster)) {
    const small = readImage(v.poster.small);
    const large = readImage(v.poster.large);
    if (small && large) poster = { small, large };
  }
  let banner: CatalogGame["banner"] = null;
  if (isObject(v.banner)) {
    const medium = readImage(v.banner.medium);
    const large = readImage(v.banner.large);
    const focus = isObject(v.banner.focus) ? v.banner.focus : {};
    if (medium && large) banner = { medium, large, focus: { x: fraction(focus.x), y: fraction(focus.y) } };
  }
  const screenshots: CatalogGame["screenshots"] = [];
  if (Array.isArray(v.screenshots)) {
    for (const s of v.screenshots) {
      if (!isObject(s)) continue;
      const thumb = readImage(s.thumb);
      const full = readImage(s.full);
      if (thumb && full) screenshots.push({ thumb, full });
    }
  }
  let release: CatalogGame["release"] = null;
  if (isObject(v.release) && typeof v.release.version === "string") {
    const r = v.release;
    release = {
      id: str(r.id),
      version: r.version as string,
      revision: count(r.revision),
      size: count(r.size),
      unpacked_size: count(r.unpacked_size),
      published_at: str(r.published_at),
      notes: readLocalized(r.notes),
    };
  }
  const players =
    isObject(v.players) && count(v.players.min, -1) >= 0 && count(v.players.max, -1) >= 0
      ? { min: v.players.min as number, max: v.players.max as number }
      : null;
  const cs = v.controller_support;
  return {
    id: v.id,
    title,
    short_description: readLocalized(v.short_description) ?? { fr: "", en: null },
    description: readLocalized(v.description),
    categories: Array.isArray(v.categories)
      ? v.categories.filter((c): c is number => typeof c === "number" && Number.isInteger(c) && c >= 0)
      : [],
    poster,
    banner,
    screenshots,
    has_trailer: v.has_trailer === true,
    players,
    controller_support: cs === "full" || cs === "partial" || cs === "none" ? cs : null,
    age_rating: typeof v.age_rating === "string" ? catalogText(v.age_rating) : null,
    min_requirements: readLocalized(v.min_requirements),
    release_date: strOrNull(v.release_date),
    published_at: str(v.published_at),
    updated_at: str(v.updated_at),
    position: count(v.position),
    release,
  };
}

function readCategory(v: unknown): CatalogCategory | null {
  if (!isObject(v) || typeof v.id !== "number" || typeof v.slug !== "string") return null;
  const name = readLocalized(v.name);
  if (!name) return null;
  return { id: v.id, slug: v.slug, name, position: count(v.position) };
}

/** A catalog document, or null when the value is not one. Duplicate game ids: the first wins. */
export function readCatalog(v: unknown): CatalogDocument | null {
  if (!isObject(v)) return null;
  const games: CatalogGame[] = [];
  const seen = new Set<string>();
  if (Array.isArray(v.games)) {
    for (const g of v.games) {
      const game = readGame(g);
      if (game && !seen.has(game.id)) {
        seen.add(game.id);
        games.push(game);
      }
    }
  }
  const categories = Array.isArray(v.categories)
    ? v.categories.map(readCategory).filter((c): c is CatalogCategory => c !== null)
    : [];
  const featured = typeof v.featured_game_id === "string" && seen.has(v.featured_game_id) ? v.featured_game_id : null;
  return {
    schema: count(v.schema, 1),
    generated_at: str(v.generated_at),
    new_badge_days: count(v.new_badge_days, 30),
    launcher: { latest_version: isObject(v.launcher) ? strOrNull(v.launcher.latest_version) : null },
    categories,
    featured_game_id: featured,
    games,
  };
}

function readInstalled(v: unknown, gameId: string): InstalledInfo | null {
  if (!isObject(v)) return null;
  return {
    game_id: str(v.game_id, gameId),
    release_id: str(v.release_id),
    version: str(v.version),
    revision: count(v.revision),
    install_dir: str(v.install_dir),
    size_bytes: count(v.size_bytes),
    installed_at: str(v.installed_at),
    last_played_at: strOrNull(v.last_played_at),
  };
}

export function readTask(v: unknown, gameId?: string): TaskView | null {
  if (!isObject(v) || typeof v.phase !== "string") return null;
  const eta = v.eta_seconds;
  return {
    game_id: str(v.game_id, gameId ?? ""),
    release_id: str(v.release_id),
    version: str(v.version),
    // An unknown kind reads as an install: the page has a text for the three it knows.
    kind: v.kind === "update" || v.kind === "repair" ? v.kind : "install",
    phase: v.phase,
    bytes_done: count(v.bytes_done),
    bytes_total: count(v.bytes_total),
    speed_bps: count(v.speed_bps),
    eta_seconds: typeof eta === "number" && Number.isFinite(eta) && eta >= 0 ? eta : null,
    error: error(v.error),
    created_at: str(v.created_at),
    updated_at: str(v.updated_at),
  };
}

function isGameState(v: unknown): v is GameState {
  return typeof v === "string" && (GAME_STATES as readonly string[]).includes(v);
}

/**
 * A game view, or null without a usable game id. An unknown state is replaced by the closest
 * one the page knows: the task's active phase, else "installed" for an installed game, else
 * "unavailable" (which offers no action).
 */
export function readGameView(v: unknown): GameView | null {
  if (!isObject(v) || typeof v.game_id !== "string" || v.game_id === "") return null;
  const installed = readInstalled(v.installed, v.game_id);
  const task = readTask(v.task, v.game_id);
  let state: GameState;
  if (isGameState(v.state)) state = v.state;
  else if (task && isActivePhase(task.phase)) state = task.phase;
  else state = installed ? "installed" : "unavailable";
  return { game_id: v.game_id, state, installed, task };
}

export function readGameViews(v: unknown): GameView[] {
  if (!Array.isArray(v)) return [];
  return v.map(readGameView).filter((g): g is GameView => g !== null);
}

export function readNetStatus(v: unknown): NetStatus | null {
  if (!isObject(v) || typeof v.online !== "boolean") return null;
  return { online: v.online, last_sync_at: strOrNull(v.last_sync_at) };
}

/**
 * A catalog snapshot. `net` is null when the payload has no usable one, and `catalog` undefined
 * when it holds something that is neither null nor a catalog: the caller keeps what it has.
 */
export function readSnapshot(
  v: unknown,
): (Omit<CatalogSnapshot, "net" | "catalog"> & { net: NetStatus | null; catalog: CatalogDocument | null | undefined }) | null {
  if (!isObject(v)) return null;
  return {
    catalog: v.catalog === null ? null : (readCatalog(v.catalog) ?? undefined),
    net: readNetStatus(v.net),
    games: readGameViews(v.games),
  };
}

export function readSettings(v: unknown): SettingsView | null {
  if (!isObject(v)) return null;
  return {
    language: str(v.language, "system"),
    auto_update_games: bool(v.auto_update_games, false),
    minimize_on_launch: bool(v.minimize_on_launch, false),
    library_dir: str(v.library_dir),
    default_library_dir: str(v.default_library_dir),
  };
}

export function readStorage(v: unknown): StorageInfo | null {
  if (!isObject(v)) return null;
  return {
    library_dir: str(v.library_dir),
    free_bytes: count(v.free_bytes),
    games_bytes: count(v.games_bytes),
    downloads_bytes: count(v.downloads_bytes),
    cache_bytes: count(v.cache_bytes),
  };
}

export function readChosenFolder(v: unknown): ChosenFolder | null {
  if (!isObject(v) || typeof v.path !== "string" || v.path === "") return null;
  return { path: v.path, free_bytes: count(v.free_bytes) };
}

export function readLibraryMove(v: unknown): LibraryMoveProgress | null {
  if (!isObject(v)) return null;
  return {
    game_id: strOrNull(v.game_id),
    done: count(v.done),
    total: count(v.total),
    finished: v.finished === true,
    error: error(v.error),
    left_behind: count(v.left_behind),
  };
}

/** An unknown updater state reads as "idle": the page then offers a fresh check. */
export function readUpdater(v: unknown): UpdaterStatus | null {
  if (!isObject(v)) return null;
  const state = (UPDATER_STATES as readonly string[]).includes(v.state as string)
    ? (v.state as UpdaterStatus["state"])
    : "idle";
  const p = v.progress;
  const blocked = v.blocked_reason;
  return {
    state,
    current_version: str(v.current_version),
    version: strOrNull(v.version),
    notes: strOrNull(v.notes),
    progress: typeof p === "number" && Number.isFinite(p) ? Math.min(1, Math.max(0, p)) : null,
    blocked_reason: blocked === "tasks_active" || blocked === "game_running" ? blocked : null,
    error: strOrNull(v.error),
  };
}

/**
 * The bootstrap reply, or null when it lacks what the page cannot start without: its settings,
 * its network status or its updater status (start-up then fails and offers a retry, rather than
 * run on made-up values). A missing catalog is a normal state (null); unusable game views are
 * dropped one by one.
 */
export function readBootstrap(v: unknown): BootstrapReply | null {
  if (!isObject(v)) return null;
  const settings = readSettings(v.settings);
  const net = readNetStatus(v.net);
  const updater = readUpdater(v.updater);
  if (!settings || !net || !updater) return null;
  return {
    app_version: str(v.app_version),
    system_locale: str(v.system_locale),
    settings,
    catalog: readCatalog(v.catalog),
    net,
    games: readGameViews(v.games),
    updater,
  };
}
