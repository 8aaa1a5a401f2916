// Shapes of everything the native side sends the page: command replies, rejections and event
// payloads. Objects arrive with their members sorted by key; the page never relies on order.
//
// These types describe what a well-behaved shell sends. The controller still reads every payload
// defensively (see store/sanitize.ts): a missing member, an extra one or an unknown state must
// never blank the screen.

/** The 20 error codes of the core, in their canonical order. */
export const ERROR_CODES = [
  "network",
  "server",
  "disk_space",
  "io",
  "hash_mismatch",
  "signature_invalid",
  "manifest_invalid",
  "archive_unsafe",
  "archive_corrupt",
  "exe_missing",
  "game_running",
  "not_installed",
  "revoked",
  "rollback_rejected",
  "launcher_outdated",
  "blocked_by_windows",
  "busy",
  "invalid_path",
  "cancelled",
  "unknown",
] as const;
export type ErrorCode = (typeof ERROR_CODES)[number];

/** A rejection once normalised: the page shows the text it holds for `code`, never `message`. */
export interface CoreError {
  code: ErrorCode;
  message: string;
}

// ---------------------------------------------------------------------------------------------
// Catalog document
// ---------------------------------------------------------------------------------------------

export interface LocalizedText {
  fr: string;
  en?: string | null;
}

export interface CatalogImage {
  url: string;
  width: number;
  height: number;
}

export interface Poster {
  small: CatalogImage;
  large: CatalogImage;
}

export interface Banner {
  medium: CatalogImage;
  large: CatalogImage;
  focus: { x: number; y: number };
}

export interface Screenshot {
  thumb: CatalogImage;
  full: CatalogImage;
}

export interface Release {
  id: string;
  version: string;
  revision: number;
  size: number;
  unpacked_size: number;
  published_at: string;
  notes: LocalizedText | null;
}

export type ControllerSupport = "full" | "partial" | "none";

export interface CatalogGame {
  id: string;
  title: LocalizedText;
  short_description: LocalizedText;
  description: LocalizedText | null;
  categories: number[];
  poster: Poster | null;
  banner: Banner | null;
  screenshots: Screenshot[];
  has_trailer: boolean;
  players: { min: number; max: number } | null;
  controller_support: ControllerSupport | null;
  age_rating: string | null;
  min_requirements: LocalizedText | null;
  release_date: string | null;
  published_at: string;
  updated_at: string;
  position: number;
  release: Release | null;
}

export interface CatalogCategory {
  id: number;
  slug: string;
  name: LocalizedText;
  position: number;
}

export interface CatalogDocument {
  schema: number;
  generated_at: string;
  new_badge_days: number;
  launcher: { latest_version: string | null };
  categories: CatalogCategory[];
  featured_game_id: string | null;
  games: CatalogGame[];
}

// ---------------------------------------------------------------------------------------------
// Game views
// ---------------------------------------------------------------------------------------------

export const GAME_STATES = [
  "unavailable",
  "not_installed",
  "queued",
  "downloading",
  "paused",
  "verifying",
  "installing",
  "installed",
  "running",
  "update_available",
  "broken",
  "failed",
  "revoked",
] as const;
export type GameState = (typeof GAME_STATES)[number];

export const ACTIVE_PHASES = ["queued", "downloading", "paused", "verifying", "installing"] as const;
export const TERMINAL_PHASES = ["completed", "failed", "cancelled"] as const;
export type ActivePhase = (typeof ACTIVE_PHASES)[number];
export type TerminalPhase = (typeof TERMINAL_PHASES)[number];
/** A task's phase; the engine may in theory send a text the page does not know. */
export type TaskPhase = ActivePhase | TerminalPhase | (string & {});

export type TaskKind = "install" | "update" | "repair";

export interface InstalledInfo {
  game_id: string;
  release_id: string;
  version: string;
  revision: number;
  install_dir: string;
  size_bytes: number;
  installed_at: string;
  last_played_at: string | null;
}

export interface TaskView {
  game_id: string;
  release_id: string;
  version: string;
  kind: TaskKind | (string & {});
  phase: TaskPhase;
  bytes_done: number;
  bytes_total: number;
  speed_bps: number;
  eta_seconds: number | null;
  error: CoreError | null;
  created_at: string;
  updated_at: string;
}

export interface GameView {
  game_id: string;
  state: GameState;
  installed: InstalledInfo | null;
  task: TaskView | null;
}

export interface NetStatus {
  online: boolean;
  last_sync_at: string | null;
}

export interface CatalogSnapshot {
  catalog: CatalogDocument | null;
  net: NetStatus;
  games: GameView[];
}

// ---------------------------------------------------------------------------------------------
// Settings, storage, library move, self-update
// ---------------------------------------------------------------------------------------------

export type LanguageSetting = "fr" | "en" | "system";

export interface SettingsView {
  language: LanguageSetting | (string & {});
  auto_update_games: boolean;
  minimize_on_launch: boolean;
  /** The library root in effect (always a text). */
  library_dir: string;
  /** The data folder: the root in effect when no folder is chosen. */
  default_library_dir: string;
}

/** What "update_settings" accepts; "library_dir" changes only through "set_library_dir". */
export interface SettingsPatch {
  language?: LanguageSetting;
  auto_update_games?: boolean;
  minimize_on_launch?: boolean;
}

export interface StorageInfo {
  library_dir: string;
  free_bytes: number;
  games_bytes: number;
  downloads_bytes: number;
  cache_bytes: number;
}

export interface ChosenFolder {
  path: string;
  free_bytes: number;
}

export interface LibraryMoveProgress {
  game_id: string | null;
  done: number;
  total: number;
  finished: boolean;
  error: CoreError | null;
  /** The final event: games that stayed in a library whose drive is not connected. */
  left_behind: number;
}

export const UPDATER_STATES = ["idle", "checking", "downloading", "ready", "installing", "error"] as const;
export type UpdaterState = (typeof UPDATER_STATES)[number];

export interface UpdaterStatus {
  state: UpdaterState;
  current_version: string;
  version: string | null;
  notes: string | null;
  /** Download progress from 0 to 1, or null when unknown. */
  progress: number | null;
  blocked_reason: "tasks_active" | "game_running" | null;
  /** The shell's French text; the page never shows it. */
  error: string | null;
}

export interface GameExited {
  game_id: string;
  exit_code: number | null;
}

export interface BootstrapReply {
  app_version: string;
  system_locale: string;
  settings: SettingsView;
  catalog: CatalogDocument | null;
  net: NetStatus;
  games: GameView[];
  updater: UpdaterStatus;
}

// ---------------------------------------------------------------------------------------------
// Commands and events
// ---------------------------------------------------------------------------------------------

/** Every command, with its arguments (snake_case keys) and its reply. */
export interface Commands {
  bootstrap: { args: Record<string, never>; reply: BootstrapReply };
  install_game: { args: { game_id: string }; reply: GameView };
  pause_task: { args: { game_id: string }; reply: GameView };
  resume_task: { args: { game_id: string }; reply: GameView };
  cancel_task: { args: { game_id: string }; reply: GameView };
  launch_game: { args: { game_id: string }; reply: GameView };
  /** `forget`: a game whose library cannot be found leaves the library, no file touched. */
  uninstall_game: { args: { game_id: string; forget?: boolean }; reply: GameView };
  verify_game: { args: { game_id: string }; reply: GameView };
  open_game_folder: { args: { game_id: string }; reply: null };
  open_library_folder: { args: Record<string, never>; reply: null };
  open_logs_folder: { args: Record<string, never>; reply: null };
  refresh_catalog: { args: Record<string, never>; reply: NetStatus };
  open_link: { args: { target: LinkTarget; game_id?: string }; reply: null };
  get_settings: { args: Record<string, never>; reply: SettingsView };
  update_settings: { args: { patch: SettingsPatch }; reply: SettingsView };
  choose_library_dir: { args: Record<string, never>; reply: ChosenFolder | null };
  set_library_dir: { args: { path: string; move_games: boolean }; reply: SettingsView };
  get_storage_info: { args: Record<string, never>; reply: StorageInfo };
  clear_cache: { args: Record<string, never>; reply: StorageInfo };
  updater_check: { args: Record<string, never>; reply: UpdaterStatus };
  updater_install: { args: Record<string, never>; reply: UpdaterStatus };
}
export type CommandName = keyof Commands;

export type GameCommand =
  | "install_game"
  | "pause_task"
  | "resume_task"
  | "cancel_task"
  | "launch_game"
  | "uninstall_game"
  | "verify_game";

export type LinkTarget = "website" | "privacy" | "legal" | "trailer";

/** The six page events and their payloads. */
export interface Events {
  "catalog-updated": CatalogSnapshot;
  "net-status": NetStatus;
  "game-changed": GameView;
  "game-exited": GameExited;
  "library-move": LibraryMoveProgress;
  "updater-status": UpdaterStatus;
}
export type EventName = keyof Events;

/** Subscription order at start-up. */
export const EVENT_NAMES: readonly EventName[] = [
  "catalog-updated",
  "net-status",
  "game-changed",
  "game-exited",
  "library-move",
  "updater-status",
];

/** The bridge. `invoke` rejects only with a normalised `CoreError`. */
export interface Ipc {
  invoke<C extends CommandName>(cmd: C, args: Commands[C]["args"]): Promise<unknown>;
  /** Resolves once the subscription is in place, with the operation that ends it. */
  listen(event: EventName, handler: (payload: unknown) => void): Promise<() => void>;
}
