// Small fixtures for the page's unit tests: a catalog, views, tasks and a scripted bridge.
import type {
  CatalogDocument,
  CatalogGame,
  CommandName,
  EventName,
  GameView,
  Ipc,
  TaskView,
} from "../../../src/ipc/types";
import { normalizeError } from "../../../src/domain/domain";

export function game(id: string, over: Partial<CatalogGame> = {}): CatalogGame {
  return {
    id,
    title: { fr: id.replace(/-/g, " "), en: null },
    short_description: { fr: "", en: null },
    description: null,
    categories: [],
    poster: null,
    banner: null,
    screenshots: [],
    has_trailer: false,
    players: null,
    controller_support: null,
    age_rating: null,
    min_requirements: null,
    release_date: null,
    published_at: "2026-01-01T00:00:00Z",
    updated_at: "",
    position: 0,
    release: {
      id: "01ARZ3NDEKTSV4RRFFQ69G5FAV",
      version: "1.2.0",
      revision: 2,
      size: 1000,
      unpacked_size: 2000,
      published_at: "2026-01-02T00:00:00Z",
      notes: null,
    },
    ...over,
  };
}

export function catalog(games: CatalogGame[], over: Partial<CatalogDocument> = {}): CatalogDocument {
  return {
    schema: 1,
    generated_at: "",
    new_badge_days: 30,
    launcher: { latest_version: null },
    categories: [],
    featured_game_id: null,
    games,
    ...over,
  };
}

export function task(gameId: string, phase: string, over: Partial<TaskView> = {}): TaskView {
  return {
    game_id: gameId,
    release_id: "01ARZ3NDEKTSV4RRFFQ69G5FAV",
    version: "1.2.0",
    kind: "install",
    phase,
    bytes_done: 0,
    bytes_total: 1000,
    speed_bps: 0,
    eta_seconds: null,
    error: null,
    created_at: "2026-02-01T10:00:00Z",
    updated_at: "2026-02-01T10:05:00Z",
    ...over,
  };
}

export function installed(gameId: string, revision = 2, over: Partial<GameView["installed"] & object> = {}) {
  return {
    game_id: gameId,
    release_id: "01ARZ3NDEKTSV4RRFFQ69G5FAV",
    version: `1.${revision}.0`,
    revision,
    install_dir: `/lib/Games/${gameId}`,
    size_bytes: 5000,
    installed_at: "2026-01-10T00:00:00Z",
    last_played_at: null,
    ...over,
  };
}

export function view(gameId: string, state: GameView["state"], over: Partial<GameView> = {}): GameView {
  return { game_id: gameId, state, installed: null, task: null, ...over };
}

export const SETTINGS = {
  language: "system",
  auto_update_games: true,
  minimize_on_launch: false,
  library_dir: "/data",
  default_library_dir: "/data",
};

export const UPDATER = {
  state: "idle",
  current_version: "1.0.0",
  version: null,
  notes: null,
  progress: null,
  blocked_reason: null,
  error: null,
};

export function bootstrapReply(over: Record<string, unknown> = {}) {
  return {
    app_version: "1.0.0",
    system_locale: "fr-FR",
    settings: SETTINGS,
    catalog: catalog([game("lune-noire"), game("brume")]),
    net: { online: true, last_sync_at: "2026-02-01T09:00:00Z" },
    games: [view("lune-noire", "not_installed"), view("brume", "not_installed")],
    updater: UPDATER,
    ...over,
  };
}

type Reply = (args: Record<string, unknown>) => unknown;

/**
 * A bridge whose replies the test scripts: `reply(cmd, fn)` answers with fn's value (a thrown
 * value or a rejected promise becomes the rejection); unscripted commands reject as "unknown".
 */
export class ScriptedBridge implements Ipc {
  calls: { cmd: string; args: Record<string, unknown> }[] = [];
  listens: string[] = [];
  unlistens: string[] = [];
  private replies = new Map<string, Reply>();
  private handlers = new Map<string, Set<(p: unknown) => void>>();

  reply(cmd: CommandName, fn: Reply): this {
    this.replies.set(cmd, fn);
    return this;
  }

  sent(cmd: string): number {
    return this.calls.filter((c) => c.cmd === cmd).length;
  }

  invoke(cmd: CommandName, args: unknown): Promise<unknown> {
    const a = (args ?? {}) as Record<string, unknown>;
    this.calls.push({ cmd, args: a });
    const fn = this.replies.get(cmd);
    if (!fn) return Promise.reject(normalizeError({ code: "unknown", message: `no reply for ${cmd}` }));
    try {
      return Promise.resolve(fn(a)).catch((e: unknown) => {
        throw normalizeError(e);
      });
    } catch (e) {
      return Promise.reject(normalizeError(e));
    }
  }

  listen(event: EventName, handler: (p: unknown) => void): Promise<() => void> {
    this.listens.push(event);
    let set = this.handlers.get(event);
    if (!set) this.handlers.set(event, (set = new Set()));
    set.add(handler);
    return Promise.resolve(() => {
      this.unlistens.push(event);
      set!.delete(handler);
    });
  }

  emit(event: EventName, payload: unknown): void {
    for (const h of [...(this.handlers.get(event) ?? [])]) h(payload);
  }

  listenerCount(event: EventName): number {
    return this.handlers.get(event)?.size ?? 0;
  }
}

/** Lets pending promise callbacks run. */
export async function flush(): Promise<void> {
  for (let i = 0; i < 20; i++) await Promise.resolve();
}
