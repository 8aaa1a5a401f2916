// The development fake of the native side: a simulated back end that answers the 21 commands
// and emits the six events, with tasks that progress over time, so the page can be developed
// and tested in a plain browser. Built only into development and test builds: the shipped page
// never contains this module (ipc.ts reaches it behind the build-time __QM_FAKE__ flag).
//
// Configuration through the address's query string (read once, at creation):
//   fake-games=N       catalog size (default: the hand-written sample games)
//   fake-catalog=none  no catalog yet; fake-catalog=empty: a catalog without games;
//                      fake-catalog=hostile: long unbroken texts and a right-to-left override
//   fake-offline=1     start offline
//   fake-installed=0   start with nothing installed
//   fake-locale=xx-YY  the system locale reported at bootstrap
//   fake-latency=MS    delay of every reply (default 40)
//   fake-fail=CMD      reject that command every time (CMD=bootstrap: start-up fails)
//   fake-update=ready  a launcher update is already downloaded at start
//   fake-speed=X       download speed factor (default 1)
// and through the controls object (`FakeControls`), which the development panel and the browser
// tests (window.__QM_FAKE_CONTROLS__) drive.
//
// It answers in the native side's orders, which the page must cope with: a verify reports no
// "verifying" state (the game reads as before while its files are read, and the answer is the
// verdict); a pause or a cancel of the running download only asks the worker to stop, answers
// with the view from before the stop (after the reply's latency, by which time the worker may
// already have stopped), and the stop comes by event; a refresh answers with the network status
// read before its fetch, whose outcome comes by event.

import type {
  CatalogDocument,
  CommandName,
  CoreError,
  ErrorCode,
  EventName,
  Events,
  GameState,
  GameView,
  InstalledInfo,
  Ipc,
  SettingsView,
  StorageInfo,
  TaskView,
  UpdaterStatus,
} from "../ipc/types";
import { LIBRARY_MISSING_MESSAGE, normalizeError } from "../domain/domain";

export const FAKE_MARKER = "qm-dev-fake";

type Handler = (payload: unknown) => void;

export interface FakeOptions {
  games?: number;
  catalog?: "normal" | "none" | "empty";
  online?: boolean;
  installed?: boolean;
  locale?: string;
  latencyMs?: number;
  failCommands?: string[];
  updateReady?: boolean;
  speed?: number;
  /** Progress tick in ms (tests use fake timers). */
  tickMs?: number;
  now?: () => number;
}

export interface FakeControls {
  /** The service becomes reachable or not, and the fake notices at once (as its next fetch would). */
  setOnline(online: boolean): void;
  /** The service becomes reachable or not; the fake notices only at its next fetch (a retry). */
  setReachable(reachable: boolean): void;
  /** The next command (any, or the named one) is rejected with this code. */
  failNext(code: ErrorCode, command?: string): void;
  /** The next command never answers. */
  hangNext(): void;
  setLatency(ms: number): void;
  setSpeed(factor: number): void;
  /** Replace the catalog with `count` games (0: empty catalog, -1: no catalog) and emit it. */
  setCatalogSize(count: number): Promise<void>;
  /** The next running install fails with this code once it has downloaded half. */
  failNextTask(code: ErrorCode): void;
  /** Offer a launcher update: checking, downloading, then ready. */
  offerUpdate(version?: string): void;
  /** Put the launcher update in a state at once (error, idle, downloading without size...). */
  setUpdater(patch: Partial<UpdaterStatus>): void;
  stopGames(): void;
  breakGame(id: string): void;
  /** Damages the game's files on disk without telling anyone: the next verify finds it. */
  damageFiles(id: string): void;
  /** Emits the game's current view, as the engine does for any change of the game. */
  emitGameView(id: string): void;
  /** The drive holding the game's library is gone: launch, verify and uninstall answer the
   * missing-library error (an uninstall that forgets it excepted), a move leaves it behind. */
  loseDrive(id: string): void;
  /** Library move: let the reply come before the progress events (default false). */
  setMoveReplyFirst(on: boolean): void;
  /** Folder returned by choose_library_dir (null: the user cancels). */
  setChosenFolder(folder: { path: string; free_bytes: number } | null): void;
  emit<E extends EventName>(name: E, payload: Events[E] | unknown): void;
  snapshot(): { tasks: TaskView[]; installed: string[]; running: string[] };
}

const GB = 1024 ** 3;
const MB = 1024 ** 2;

function iso(ms: number): string {
  return new Date(ms).toISOString().replace(/\.\d{3}Z$/, "Z");
}

function coreError(code: ErrorCode, message: string): CoreError {
  return { code, message };
}

/**
 * A copy of plain data as a JSON round trip would give it (members that are undefined dropped,
 * undefined in lists and numbers that are not finite read as null), without the text in
 * between: a start-up reply holds a view per game of a catalog of thousands.
 */
function copyPlain(v: unknown): unknown {
  if (v === null || typeof v !== "object") {
    if (typeof v === "number") return Number.isFinite(v) ? v : null;
    return v;
  }
  if (Array.isArray(v)) {
    const out = new Array<unknown>(v.length);
    for (let i = 0; i < v.length; i++) {
      const x = v[i];
      out[i] = x === undefined || typeof x === "function" ? null : copyPlain(x);
    }
    return out;
  }
  const out: Record<string, unknown> = {};
  for (const key of Object.keys(v)) {
    const x = (v as Record<string, unknown>)[key];
    if (x !== undefined && typeof x !== "function") out[key] = copyPlain(x);
  }
  return out;
}

/**
 * A copy, as the shell's JSON would give: the page must never share the fake's objects. The
 * catalog document is the exception: the fake never changes one once made (it replaces it),
 * and copying thousands of games at every snapshot would measure the fake, not the page.
 */
function clone<T>(v: T): T {
  if (v === undefined || v === null) return v;
  if (typeof v === "object" && !Array.isArray(v) && "catalog" in v) {
    const { catalog, ...rest } = v as Record<string, unknown>;
    return { ...(copyPlain(rest) as object), catalog } as T;
  }
  return copyPlain(v) as T;
}

export class FakeBackend {
  readonly ipc: Ipc;
  readonly controls: FakeControls;

  private handlers = new Map<string, Set<Handler>>();
  private catalogDoc: CatalogDocument | null = null;
  private gamesById = new Map<string, CatalogDocument["games"][number]>();
  private installed = new Map<string, InstalledInfo>();
  private tasks: TaskView[] = [];
  private outcomes = new Map<string, TaskView>();
  private running = new Set<string>();
  private broken = new Set<string>();
  /** Games whose files a verify is reading (a second verify of one is busy). */
  private driveGone = new Set<string>();
  private verifying = new Set<string>();
  /** Games whose files are damaged on disk; verify finds them. */
  private damaged = new Set<string>();
  /** Stop requests for the running job, acted on at its next step. */
  private steering = new Map<string, "pause" | "cancel">();
  private online: boolean;
  /** Whether the service answers; `online` is what the fake's last fetch found. */
  private reachable: boolean;
  private lastSync: string | null = null;
  private settings = { language: "system", auto_update_games: true, minimize_on_launch: false, library_dir: null as string | null };
  private readonly dataDir = "/home/joueur/.local/share/quelmoria";
  private cacheBytes = 48 * MB;
  private updater: UpdaterStatus;
  private updaterPending = false;
  private moving = false;
  private latencyMs: number;
  private speed: number;
  private failOnce: { code: ErrorCode; command?: string } | null = null;
  private failAlways: Set<string>;
  private hangOnce = false;
  private taskFailure: ErrorCode | null = null;
  private moveReplyFirst = false;
  private chosenFolder: { path: string; free_bytes: number } | null = { path: "/media/jeux", free_bytes: 512 * GB };
  private timer: ReturnType<typeof setInterval> | null = null;
  private readonly tickMs: number;
  private readonly now: () => number;
  private readonly locale: string;

  constructor(private readonly makeCatalog: (count?: number) => CatalogDocument, opts: FakeOptions = {}) {
    this.now = opts.now ?? (() => Date.now());
    this.tickMs = opts.tickMs ?? 250;
    this.online = opts.online ?? true;
    this.reachable = this.online;
    this.latencyMs = opts.latencyMs ?? 40;
    this.speed = opts.speed ?? 1;
    this.failAlways = new Set(opts.failCommands ?? []);
    this.locale = opts.locale ?? (typeof navigator !== "undefined" ? navigator.language : "fr-FR");
    const mode = opts.catalog ?? "normal";
    if (mode === "normal" && this.online) this.catalog = makeCatalog(opts.games);
    if (mode === "empty") this.catalog = { ...makeCatalog(0), games: [], featured_game_id: null };
    if (this.catalog) this.lastSync = iso(this.now());
    this.updater = {
      state: opts.updateReady ? "ready" : "idle",
      current_version: "1.0.0",
      version: opts.updateReady ? "1.1.0" : null,
      notes: opts.updateReady ? "- Téléchargements plus rapides\n- Corrections diverses" : null,
      progress: opts.updateReady ? 1 : null,
      blocked_reason: null,
      error: null,
    };
    this.updaterPending = opts.updateReady ?? false;
    if (opts.installed ?? true) this.seedInstalled();
    this.ipc = {
      invoke: (cmd, args) => this.invoke(cmd, args as Record<string, unknown>),
      listen: (event, handler) => this.listen(event, handler),
    };
    this.controls = this.makeControls();
  }

  // ---------------------------------------------------------------------------------------------
  // Engine-like state
  // ---------------------------------------------------------------------------------------------

  private seedInstalled(): void {
    const games = this.catalog?.games ?? [];
    const at = (days: number) => iso(this.now() - days * 86_400_000);
    const install = (id: string, revisionDelta: number, playedDaysAgo: number | null) => {
      const game = games.find((g) => g.id === id);
      const release = game?.release;
      const revision = Math.max(1, (release?.revision ?? 1) - revisionDelta);
      this.installed.set(id, {
        game_id: id,
        release_id: release?.id ?? "0000000000000000000000000A",
        version: `1.${revision}.0`,
        revision,
        install_dir: `${this.libraryRoot()}/Games/${id}`,
        size_bytes: release ? release.unpacked_size : 900 * MB,
        installed_at: at(40),
        last_played_at: playedDaysAgo === null ? null : at(playedDaysAgo),
      });
    };
    if (games.some((g) => g.id === "lune-noire")) install("lune-noire", 1, 2);
    if (games.some((g) => g.id === "pixel-odyssee")) install("pixel-odyssee", 0, 0);
    if (games.some((g) => g.id === "forge-astrale")) {
      install("forge-astrale", 0, null);
      this.broken.add("forge-astrale");
      this.damaged.add("forge-astrale");
    }
    // A game the catalog no longer offers stays installed and playable.
    install("ancien-monde", 0, 90);
  }

  private libraryRoot(): string {
    return this.settings.library_dir ? `${this.settings.library_dir}/QUELMORIA` : this.dataDir;
  }

  private settingsView(): SettingsView {
    return {
      language: this.settings.language,
      auto_update_games: this.settings.auto_update_games,
      minimize_on_launch: this.settings.minimize_on_launch,
      library_dir: this.libraryRoot(),
      default_library_dir: this.dataDir,
    };
  }

  private storage(): StorageInfo {
    let games = 0;
    for (const i of this.installed.values()) games += i.size_bytes;
    let downloads = 0;
    for (const t of this.tasks) downloads += t.bytes_done;
    return {
      library_dir: this.libraryRoot(),
      free_bytes: 214 * GB,
      games_bytes: games,
      downloads_bytes: downloads,
      cache_bytes: this.cacheBytes,
    };
  }

  private get catalog(): CatalogDocument | null {
    return this.catalogDoc;
  }

  private set catalog(doc: CatalogDocument | null) {
    this.catalogDoc = doc;
    this.gamesById = new Map((doc?.games ?? []).map((g) => [g.id, g]));
  }

  private release(id: string) {
    return this.gamesById.get(id)?.release ?? null;
  }

  private view(id: string): GameView {
    const task = this.tasks.find((t) => t.game_id === id) ?? null;
    const installed = this.installed.get(id) ?? null;
    let state: GameState;
    if (task) state = task.phase as GameState;
    else if (this.running.has(id)) state = "running";
    else if (installed) {
      const release = this.release(id);
      if (this.broken.has(id)) state = "broken";
      else if (release && release.revision > installed.revision) state = "update_available";
      else state = "installed";
    } else if (this.outcomes.get(id)?.phase === "failed") state = "failed";
    else state = this.release(id) ? "not_installed" : "unavailable";
    return { game_id: id, state, installed, task: task ?? this.outcomes.get(id) ?? null };
  }

  /** The catalog's games, then every other game installed or with a task, in id order. */
  private listedIds(): string[] {
    const ids = this.catalog ? this.catalog.games.map((g) => g.id) : [];
    const seen = new Set(ids);
    const others = new Set([...this.installed.keys(), ...this.tasks.map((t) => t.game_id)]);
    for (const id of [...others].sort()) if (!seen.has(id)) ids.push(id);
    return ids;
  }

  private netStatus() {
    return { online: this.online, last_sync_at: this.lastSync };
  }

  private emitView(id: string): void {
    this.emit("game-changed", this.view(id));
  }

  private ensureTicking(): void {
    if (this.timer !== null) return;
    this.timer = setInterval(() => this.tick(), this.tickMs);
  }

  /** One step of the queue worker: the first task that is not paused runs. */
  private tick(): void {
    const task = this.tasks.find((t) => t.phase !== "paused");
    if (!task) {
      if (this.timer !== null) clearInterval(this.timer);
      this.timer = null;
      return;
    }
    const stamp = iso(this.now());
    const steer = this.steering.get(task.game_id);
    if (steer) {
      // The worker meets the stop request at its next check.
      this.steering.delete(task.game_id);
      if (steer === "cancel") {
        this.finishTask(task, "cancelled", null);
        return;
      }
      task.phase = "paused";
      task.speed_bps = 0;
      task.eta_seconds = null;
      task.updated_at = stamp;
      this.emitView(task.game_id);
      return;
    }
    switch (task.phase) {
      case "queued":
        task.phase = "downloading";
        break;
      case "downloading": {
        const bps = Math.round((30 + Math.random() * 50) * MB * this.speed);
        task.bytes_done = Math.min(task.bytes_total, task.bytes_done + Math.round((bps * this.tickMs) / 1000));
        task.speed_bps = bps;
        task.eta_seconds = bps > 0 ? Math.ceil((task.bytes_total - task.bytes_done) / bps) : null;
        if (this.taskFailure && task.bytes_done >= task.bytes_total / 2) {
          this.finishTask(task, "failed", coreError(this.taskFailure, "échec simulé"));
          this.taskFailure = null;
          return;
        }
        if (task.bytes_done >= task.bytes_total) {
          task.phase = "verifying";
          task.speed_bps = 0;
          task.eta_seconds = null;
        }
        break;
      }
      case "verifying":
        task.phase = "installing";
        break;
      case "installing":
        this.finishTask(task, "completed", null);
        return;
    }
    task.updated_at = stamp;
    this.emitView(task.game_id);
  }

  private finishTask(task: TaskView, phase: "completed" | "failed" | "cancelled", error: CoreError | null): void {
    this.tasks = this.tasks.filter((t) => t !== task);
    const done: TaskView = { ...task, phase, error, speed_bps: 0, eta_seconds: null, updated_at: iso(this.now()) };
    this.outcomes.set(task.game_id, done);
    if (phase === "completed") {
      const release = this.release(task.game_id);
      const previous = this.installed.get(task.game_id);
      this.installed.set(task.game_id, {
        game_id: task.game_id,
        release_id: task.release_id,
        version: task.version,
        revision: release?.revision ?? 1,
        install_dir: `${this.libraryRoot()}/Games/${task.game_id}`,
        size_bytes: release?.unpacked_size ?? task.bytes_total,
        installed_at: iso(this.now()),
        last_played_at: previous?.last_played_at ?? null,
      });
      this.broken.delete(task.game_id);
      this.damaged.delete(task.game_id);
    }
    this.emitView(task.game_id);
  }

  // ---------------------------------------------------------------------------------------------
  // Bridge
  // ---------------------------------------------------------------------------------------------

  emit(name: string, payload: unknown): void {
    const set = this.handlers.get(name);
    if (!set) return;
    const value = clone(payload);
    // Delivered later, like the shell's events, never inside the caller's stack.
    setTimeout(() => {
      for (const h of [...set]) h(clone(value));
    }, 0);
  }

  private async listen(event: EventName, handler: Handler): Promise<() => void> {
    await this.delay();
    let set = this.handlers.get(event);
    if (!set) {
      set = new Set();
      this.handlers.set(event, set);
    }
    set.add(handler);
    return () => {
      this.handlers.get(event)?.delete(handler);
    };
  }

  private delay(): Promise<void> {
    return new Promise((resolve) => setTimeout(resolve, this.latencyMs));
  }

  private async invoke(cmd: CommandName, args: Record<string, unknown>): Promise<unknown> {
    if (this.hangOnce) {
      this.hangOnce = false;
      return new Promise(() => undefined);
    }
    // A pause or a cancel acts when it arrives and its reply takes the way back: the worker
    // may stop (and say so by event) before the reply reaches the page.
    const actsFirst = cmd === "pause_task" || cmd === "cancel_task";
    if (!actsFirst) await this.delay();
    try {
      if (this.failAlways.has(cmd)) throw coreError("unknown", "échec simulé");
      if (this.failOnce && (!this.failOnce.command || this.failOnce.command === cmd)) {
        const { code } = this.failOnce;
        this.failOnce = null;
        throw coreError(code, "échec simulé");
      }
      return clone(await this.handle(cmd, args ?? {}));
    } catch (e) {
      throw normalizeError(e);
    } finally {
      if (actsFirst) await this.delay();
    }
  }

  private gameId(args: Record<string, unknown>): string {
    const id = args.game_id;
    if (typeof id !== "string" || !/^[a-z0-9](?:[a-z0-9-]{0,46}[a-z0-9])?$/.test(id)) {
      throw coreError("invalid_path", "identifiant de jeu invalide");
    }
    return id;
  }

  private async handle(cmd: CommandName, args: Record<string, unknown>): Promise<unknown> {
    switch (cmd) {
      case "bootstrap":
        return {
          app_version: "1.0.0",
          system_locale: this.locale,
          settings: this.settingsView(),
          catalog: this.catalog,
          net: this.netStatus(),
          games: this.listedIds().map((id) => this.view(id)),
          updater: this.updater,
        };
      case "install_game":
      case "resume_task":
        return this.requestInstall(this.gameId(args));
      case "pause_task":
      case "cancel_task":
        return this.control(this.gameId(args), cmd === "pause_task" ? "pause" : "cancel");
      case "launch_game":
        return this.launch(this.gameId(args));
      case "uninstall_game":
        return this.uninstall(this.gameId(args), args.forget === true);
      case "verify_game":
        return this.verify(this.gameId(args));
      case "open_game_folder":
        if (!this.installed.has(this.gameId(args))) throw coreError("not_installed", "jeu non installé");
        return null;
      case "open_library_folder":
      case "open_logs_folder":
        return null;
      case "open_link": {
        const target = args.target;
        if (target === "trailer") {
          const id = args.game_id;
          if (typeof id !== "string") throw coreError("unknown", "jeu manquant");
          if (!this.gamesById.get(id)?.has_trailer) throw coreError("unknown", "aucune bande-annonce");
          return null;
        }
        if (target === "legal" || target === "privacy" || target === "website") return null;
        throw coreError("unknown", "lien inconnu");
      }
      case "refresh_catalog":
        // The fetch runs later; its outcome comes by event. The reply is the status before it.
        setTimeout(() => this.fetchCatalog(), 300);
        return this.netStatus();
      case "get_settings":
        return this.settingsView();
      case "update_settings":
        return this.updateSettings(args.patch);
      case "choose_library_dir":
        return this.chosenFolder;
      case "set_library_dir":
        return this.moveLibrary(String(args.path), args.move_games === true);
      case "get_storage_info":
        return this.storage();
      case "clear_cache":
        this.cacheBytes = 0;
        return this.storage();
      case "updater_check":
        this.runUpdateCheck(null);
        return this.updater;
      case "updater_install":
        return this.updaterInstall();
      default:
        throw `command ${String(cmd)} not found`;
    }
  }

  private requestInstall(id: string): GameView {
    if (this.moving) throw coreError("busy", "déplacement de la bibliothèque en cours");
    const existing = this.tasks.find((t) => t.game_id === id);
    if (existing) {
      if (existing.phase === "paused") {
        existing.phase = "queued";
        existing.updated_at = iso(this.now());
        this.ensureTicking();
        this.emitView(id);
      }
      return this.view(id);
    }
    if (this.running.has(id)) throw coreError("game_running", "le jeu est en cours d'exécution");
    const release = this.release(id);
    if (!release) throw coreError("not_installed", "aucune version disponible");
    const installed = this.installed.get(id);
    const kind = !installed ? "install" : release.revision > installed.revision ? "update" : "repair";
    const stamp = iso(this.now());
    this.tasks.push({
      game_id: id,
      release_id: release.id,
      version: release.version,
      kind,
      phase: "queued",
      bytes_done: 0,
      bytes_total: release.size,
      speed_bps: 0,
      eta_seconds: null,
      error: null,
      // Unique per request even within one second: the page keys history entries on it.
      created_at: new Date(this.now() + this.tasks.length).toISOString(),
      updated_at: stamp,
    });
    this.ensureTicking();
    const view = this.view(id);
    this.emit("game-changed", view);
    return view;
  }

  private control(id: string, what: "pause" | "cancel"): GameView {
    const task = this.tasks.find((t) => t.game_id === id);
    if (!task) throw coreError("not_installed", "aucune tâche pour ce jeu");
    const runs = this.timer !== null && this.tasks.find((t) => t.phase !== "paused") === task && task.phase !== "queued";
    if (runs) {
      if (what === "cancel" && task.phase === "installing") throw coreError("busy", "installation en cours");
      // The running job only gets the request; the answer still shows it running.
      if (what === "cancel" || task.phase === "downloading") this.steering.set(id, what);
      return this.view(id);
    }
    if (what === "pause") {
      if (task.phase === "queued" || task.phase === "downloading") {
        task.phase = "paused";
        task.speed_bps = 0;
        task.eta_seconds = null;
        task.updated_at = iso(this.now());
        this.emitView(id);
      }
      return this.view(id);
    }
    if (task.phase === "installing") throw coreError("busy", "installation en cours");
    this.finishTask(task, "cancelled", null);
    return this.view(id);
  }

  private launch(id: string): GameView {
    const inst = this.installed.get(id);
    if (!inst) throw coreError("not_installed", "jeu non installé");
    if (this.running.has(id)) throw coreError("game_running", "le jeu est déjà lancé");
    if (this.driveGone.has(id)) throw coreError("io", LIBRARY_MISSING_MESSAGE);
    if (this.broken.has(id)) throw coreError("exe_missing", "exécutable introuvable");
    if (this.moving) throw coreError("busy", "déplacement de la bibliothèque en cours");
    this.running.add(id);
    inst.last_played_at = iso(this.now());
    const view = this.view(id);
    this.emit("game-changed", view);
    setTimeout(() => this.exitGame(id), 8000);
    return view;
  }

  private exitGame(id: string): void {
    if (!this.running.delete(id)) return;
    this.emit("game-exited", { exit_code: 0, game_id: id });
    this.emitView(id);
  }

  private uninstall(id: string, forget: boolean): GameView {
    if (!this.installed.has(id)) throw coreError("not_installed", "jeu non installé");
    if (this.running.has(id)) throw coreError("game_running", "le jeu est en cours d'exécution");
    if (this.tasks.some((t) => t.game_id === id)) throw coreError("busy", "une tâche est en cours");
    if (this.driveGone.has(id) && !forget) throw coreError("io", LIBRARY_MISSING_MESSAGE);
    this.driveGone.delete(id);
    this.installed.delete(id);
    this.broken.delete(id);
    this.damaged.delete(id);
    const view = this.view(id);
    this.emit("game-changed", view);
    return view;
  }

  private async verify(id: string): Promise<GameView> {
    if (!this.installed.has(id)) throw coreError("not_installed", "jeu non installé");
    if (this.verifying.has(id)) throw coreError("busy", "vérification en cours");
    // No event while the files are read: the game keeps its state meanwhile.
    if (this.driveGone.has(id)) throw coreError("io", LIBRARY_MISSING_MESSAGE);
    this.verifying.add(id);
    await new Promise((r) => setTimeout(r, 1200));
    this.verifying.delete(id);
    if (!this.installed.has(id)) throw coreError("not_installed", "jeu non installé");
    if (this.damaged.has(id)) this.broken.add(id);
    else this.broken.delete(id);
    const view = this.view(id);
    this.emit("game-changed", view);
    return view;
  }

  private updateSettings(patch: unknown): SettingsView {
    const p = (typeof patch === "object" && patch !== null ? patch : {}) as Record<string, unknown>;
    const next = { ...this.settings };
    if ("language" in p) {
      if (p.language !== "fr" && p.language !== "en" && p.language !== "system") throw coreError("unknown", "langue invalide");
      next.language = p.language;
    }
    for (const key of ["auto_update_games", "minimize_on_launch"] as const) {
      if (key in p) {
        if (typeof p[key] !== "boolean") throw coreError("unknown", "valeur invalide");
        next[key] = p[key] as boolean;
      }
    }
    this.settings = next;
    return this.settingsView();
  }

  private async moveLibrary(path: string, moveGames: boolean): Promise<SettingsView> {
    if (this.moving || this.tasks.length > 0) throw coreError("busy", "attendez la fin des téléchargements");
    if (this.running.size > 0) throw coreError("game_running", "fermez les jeux en cours avant de déplacer la bibliothèque");
    if (!path.startsWith("/")) throw coreError("invalid_path", "dossier invalide");
    this.moving = true;
    const ids = moveGames ? [...this.installed.keys()] : [];
    // Games whose drive is gone stay recorded where they are.
    const leftBehind = ids.filter((id) => this.driveGone.has(id)).length;
    const finish = () => {
      this.settings.library_dir = path;
      for (const [id, inst] of this.installed) {
        if (moveGames && !this.driveGone.has(id)) inst.install_dir = `${this.libraryRoot()}/Games/${id}`;
      }
      this.moving = false;
    };
    const events = async () => {
      for (let i = 0; i < ids.length; i++) {
        this.emit("library-move", { done: i, error: null, finished: false, game_id: ids[i], total: ids.length, left_behind: 0 });
        await new Promise((r) => setTimeout(r, 400));
      }
      this.emit("library-move", {
        done: ids.length,
        error: null,
        finished: true,
        game_id: null,
        total: ids.length,
        left_behind: leftBehind,
      });
    };
    if (this.moveReplyFirst) {
      finish();
      setTimeout(() => void events(), 50);
      return this.settingsView();
    }
    await events();
    finish();
    return this.settingsView();
  }

  private setUpdater(patch: Partial<UpdaterStatus>): void {
    this.updater = { ...this.updater, ...patch };
    this.emit("updater-status", this.updater);
  }

  private runUpdateCheck(offer: string | null): void {
    if (this.updaterPending || this.updater.state === "checking" || this.updater.state === "downloading") return;
    this.setUpdater({ state: "checking", error: null, blocked_reason: null });
    setTimeout(() => {
      if (!offer) {
        this.setUpdater({ state: "idle" });
        return;
      }
      this.setUpdater({ state: "downloading", version: offer, notes: "- Téléchargements plus rapides\n- Corrections diverses", progress: 0 });
      let p = 0;
      const step = setInterval(() => {
        p = Math.min(1, p + 0.25);
        this.setUpdater({ progress: p });
        if (p >= 1) {
          clearInterval(step);
          this.updaterPending = true;
          this.setUpdater({ state: "ready", progress: 1 });
        }
      }, 300);
    }, 400);
  }

  private updaterInstall(): UpdaterStatus {
    const active = this.tasks.some((t) => t.phase !== "paused") || this.moving;
    const reason = active ? "tasks_active" : this.running.size > 0 ? "game_running" : null;
    if (reason) {
      this.setUpdater({ blocked_reason: reason });
      return this.updater;
    }
    if (!this.updaterPending) {
      this.runUpdateCheck(null);
      return this.updater;
    }
    this.updaterPending = false;
    this.setUpdater({ state: "installing", blocked_reason: null });
    return this.updater;
  }

  /** The catalog thread's fetch: its outcome reaches the page by events only. */
  private fetchCatalog(): void {
    const changed = this.online !== this.reachable;
    this.online = this.reachable;
    if (this.reachable) this.lastSync = iso(this.now());
    if (changed) this.emit("net-status", this.netStatus());
    if (!this.reachable) return;
    if (!this.catalog) this.catalog = this.makeCatalog();
    this.emitSnapshot();
  }

  private emitSnapshot(): void {
    this.emit("catalog-updated", {
      catalog: this.catalog,
      games: this.listedIds().map((id) => this.view(id)),
      net: this.netStatus(),
    });
  }

  private makeControls(): FakeControls {
    return {
      setOnline: (online) => {
        this.reachable = online;
        if (online === this.online) return;
        this.online = online;
        if (online) this.lastSync = iso(this.now());
        this.emit("net-status", this.netStatus());
        if (online) {
          if (!this.catalog) this.catalog = this.makeCatalog();
          this.emitSnapshot();
        }
      },
      setReachable: (reachable) => {
        this.reachable = reachable;
      },
      failNext: (code, command) => {
        this.failOnce = { code, command };
      },
      hangNext: () => {
        this.hangOnce = true;
      },
      setLatency: (ms) => {
        this.latencyMs = Math.max(0, ms);
      },
      setSpeed: (factor) => {
        this.speed = factor > 0 ? factor : 1;
      },
      setCatalogSize: async (count) => {
        this.catalog = count < 0 ? null : count === 0 ? { ...this.makeCatalog(0), games: [], featured_game_id: null } : this.makeCatalog(count);
        this.lastSync = iso(this.now());
        this.emitSnapshot();
      },
      failNextTask: (code) => {
        this.taskFailure = code;
      },
      offerUpdate: (version = "1.1.0") => {
        this.runUpdateCheck(version);
      },
      setUpdater: (patch) => {
        this.updaterPending = patch.state === "ready" ? true : patch.state ? false : this.updaterPending;
        this.setUpdater(patch);
      },
      stopGames: () => {
        for (const id of [...this.running]) this.exitGame(id);
      },
      breakGame: (id) => {
        if (!this.installed.has(id)) return;
        this.broken.add(id);
        this.damaged.add(id);
        this.emitView(id);
      },
      damageFiles: (id) => {
        this.damaged.add(id);
      },
      emitGameView: (id) => this.emitView(id),
      loseDrive: (id) => {
        if (this.installed.has(id)) this.driveGone.add(id);
      },
      setMoveReplyFirst: (on) => {
        this.moveReplyFirst = on;
      },
      setChosenFolder: (folder) => {
        this.chosenFolder = folder;
      },
      emit: (name, payload) => this.emit(name, payload),
      snapshot: () => ({
        tasks: clone(this.tasks),
        installed: [...this.installed.keys()],
        running: [...this.running],
      }),
    };
  }
}

function optionsFromAddress(search: string): FakeOptions {
  const q = new URLSearchParams(search);
  const num = (name: string) => {
    const v = q.get(name);
    return v !== null && v.trim() !== "" && Number.isFinite(Number(v)) ? Number(v) : undefined;
  };
  const catalog = q.get("fake-catalog");
  return {
    games: num("fake-games"),
    catalog: catalog === "none" || catalog === "empty" ? catalog : "normal",
    online: q.get("fake-offline") !== "1",
    installed: q.get("fake-installed") !== "0",
    locale: q.get("fake-locale") ?? undefined,
    latencyMs: num("fake-latency"),
    failCommands: q.getAll("fake-fail"),
    updateReady: q.get("fake-update") === "ready",
    speed: num("fake-speed"),
  };
}

declare global {
  interface Window {
    __QM_FAKE_CONTROLS__?: FakeControls;
  }
}

let backend: Promise<FakeBackend> | null = null;

/** The page's one fake back end, configured from the address. */
export function getFakeBackend(): Promise<FakeBackend> {
  if (!backend) {
    backend = import("./data").then(({ hostileCatalog, sampleCatalog }) => {
      const hostile = typeof location !== "undefined" && new URLSearchParams(location.search).get("fake-catalog") === "hostile";
      const fake = new FakeBackend(
        (count) => (hostile ? hostileCatalog(sampleCatalog(count)) : sampleCatalog(count)),
        typeof location !== "undefined" ? optionsFromAddress(location.search) : {},
      );
      if (typeof window !== "undefined") window.__QM_FAKE_CONTROLS__ = fake.controls;
      console.info(`${FAKE_MARKER}: the page runs against the development fake of the shell`);
      return fake;
    });
  }
  return backend;
}
