import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createController, CATALOG_TIMEOUT_MS, RETRY_VERDICT_MS } from "../../src/store/uiController";
import { stableViewOf } from "../../src/components/gameSelectors";
import { createStore, initialState } from "../../src/store/uiStore";
import {
  bootstrapReply,
  catalog,
  flush,
  game,
  installed,
  ScriptedBridge,
  SETTINGS,
  task,
  UPDATER,
  view,
} from "./support/fixtures";
import fr from "../../src/locales/fr";
import en from "../../src/locales/en";

// A game's title inside a toast's sentence stands between isolate marks.
const iso = (title: string) => `\u2068${title}\u2069`;

function setup(bridge = new ScriptedBridge().reply("bootstrap", () => bootstrapReply())) {
  const store = createStore(initialState("fr-FR"));
  const opened: string[] = [];
  let now = Date.parse("2026-02-01T12:00:00Z");
  const c = createController({
    store,
    getIpc: () => Promise.resolve(bridge),
    startupTimeoutMs: 5000,
    now: () => now,
  });
  c.setNavigator({ openSettings: () => opened.push("settings") });
  const s = () => store.getState();
  const toasts = () => s().toasts.map((t) => [t.tone, t.message]);
  return { store, c, bridge, opened, s, toasts, tick: (ms: number) => (now += ms) };
}

beforeEach(() => {
  // Start-up failures are logged; the tests check their effect instead.
  vi.spyOn(console, "error").mockImplementation(() => undefined);
});

afterEach(() => {
  vi.useRealTimers();
});

describe("start-up", () => {
  it("subscribes to the six events in order, then applies bootstrap and the events queued meanwhile", async () => {
    const bridge = new ScriptedBridge();
    let release!: (v: unknown) => void;
    bridge.reply("bootstrap", () => new Promise((r) => (release = r)));
    const { c, s } = setup(bridge);
    const started = c.startApp();
    await flush();
    expect(bridge.listens).toEqual([
      "catalog-updated",
      "net-status",
      "game-changed",
      "game-exited",
      "library-move",
      "updater-status",
    ]);
    expect(s().phase).toBe("loading");
    // Arrive before the reply: queued, then applied on top of it, in arrival order.
    bridge.emit("game-changed", view("brume", "queued", { task: task("brume", "queued") }));
    bridge.emit("game-changed", view("brume", "downloading", { task: task("brume", "downloading", { speed_bps: 7 }) }));
    bridge.emit("game-exited", { game_id: "brume", exit_code: 0 });
    expect(s().views.size).toBe(0);
    release(bootstrapReply());
    await started;
    expect(s().phase).toBe("ready");
    expect(s().views.get("brume")?.state).toBe("downloading");
    expect(s().views.get("lune-noire")?.state).toBe("not_installed");
    expect(s().speed).toEqual({ key: "brume:2026-02-01T10:00:00Z", samples: [7] });
    expect(s().appVersion).toBe("1.0.0");
    expect(s().settings).toEqual(SETTINGS);
  });

  it.each([
    ["a rejected bootstrap", (b: ScriptedBridge) => b.reply("bootstrap", () => Promise.reject({ code: "io", message: "x" }))],
    ["a bootstrap reply that is not an object", (b: ScriptedBridge) => b.reply("bootstrap", () => "oops")],
  ])("shows the fatal screen on %s, and retry works with the old subscriptions dropped", async (_name, script) => {
    const bridge = new ScriptedBridge();
    script(bridge);
    const { c, s } = setup(bridge);
    await c.startApp();
    expect(s().phase).toBe("fatal");
    bridge.reply("bootstrap", () => bootstrapReply());
    await c.startApp();
    expect(s().phase).toBe("ready");
    expect(bridge.unlistens).toHaveLength(6);
    expect(bridge.listenerCount("game-changed")).toBe(1);
  });

  it("fails when there is no bridge, and when the bridge never answers", async () => {
    const store = createStore(initialState("fr-FR"));
    const none = createController({ store, getIpc: () => Promise.reject(new Error("no bridge")) });
    await none.startApp();
    expect(store.getState().phase).toBe("fatal");

    vi.useFakeTimers();
    const silent = new ScriptedBridge().reply("bootstrap", () => new Promise(() => undefined));
    const { c, s } = setup(silent);
    const started = c.startApp();
    await vi.advanceTimersByTimeAsync(5000);
    await started;
    expect(s().phase).toBe("fatal");
  });

  it.each([
    ["no settings", { settings: undefined }],
    ["settings that are not an object", { settings: "fr" }],
    ["no network status", { net: undefined }],
    ["a network status without its flag", { net: { last_sync_at: null } }],
    ["no updater status", { updater: undefined }],
    ["a null updater status", { updater: null }],
  ])("shows the fatal screen for a bootstrap reply with %s", async (_name, over) => {
    const bridge = new ScriptedBridge().reply("bootstrap", () => bootstrapReply(over));
    bridge.reply("get_settings", () => SETTINGS);
    const { c, s } = setup(bridge);
    await c.startApp();
    await flush();
    expect(s().phase).toBe("fatal");
  });

  it("starts without a catalog and skips the game views it cannot read", async () => {
    const bridge = new ScriptedBridge().reply("bootstrap", () =>
      bootstrapReply({ extra: 1, catalog: null, games: [{ state: "installed" }, 5, view("brume", "installed", { installed: installed("brume") })] }),
    );
    const { c, s } = setup(bridge);
    await c.startApp();
    expect(s().phase).toBe("ready");
    expect(s().catalog).toBeNull();
    expect([...s().views.keys()]).toEqual(["brume"]);
  });
});

describe("catalog time-out", () => {
  it("marks the catalog as timed out after 12 s online, clears it on a catalog, runs no timer offline", async () => {
    vi.useFakeTimers();
    const bridge = new ScriptedBridge().reply("bootstrap", () => bootstrapReply({ catalog: null, games: [] }));
    const { c, s } = setup(bridge);
    await c.startApp();
    await vi.advanceTimersByTimeAsync(CATALOG_TIMEOUT_MS - 1);
    expect(s().catalogTimedOut).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(s().catalogTimedOut).toBe(true);
    bridge.emit("catalog-updated", { catalog: catalog([game("brume")]), net: { online: true, last_sync_at: null }, games: [] });
    expect(s().catalogTimedOut).toBe(false);
    expect(s().gamesById.has("brume")).toBe(true);

    const off = setup(new ScriptedBridge().reply("bootstrap", () => bootstrapReply({ catalog: null, games: [], net: { online: false, last_sync_at: null } })));
    await off.c.startApp();
    await vi.advanceTimersByTimeAsync(CATALOG_TIMEOUT_MS * 2);
    expect(off.s().catalogTimedOut).toBe(false);
  });
});

describe("game commands", () => {
  it("sends nothing while the same command is pending for the game", async () => {
    const bridge = new ScriptedBridge().reply("bootstrap", () => bootstrapReply());
    let answer!: (v: unknown) => void;
    bridge.reply("install_game", () => new Promise((r) => (answer = r)));
    const { c, s } = setup(bridge);
    await c.startApp();
    const first = c.installGame("brume");
    await flush();
    expect(s().pending.has("install_game:brume")).toBe(true);
    expect(await c.installGame("brume")).toBeNull();
    expect(bridge.sent("install_game")).toBe(1);
    answer(view("brume", "queued", { task: task("brume", "queued") }));
    expect((await first)?.state).toBe("queued");
    expect(s().pending.size).toBe(0);
    expect(s().views.get("brume")?.state).toBe("queued");
  });

  it("keeps the guard of a command until its reply or rejection, however late it comes", async () => {
    vi.useFakeTimers();
    const bridge = new ScriptedBridge().reply("bootstrap", () => bootstrapReply());
    const answers: ((v: unknown) => void)[] = [];
    const refusals: ((e: unknown) => void)[] = [];
    for (const cmd of ["install_game", "pause_task", "resume_task", "launch_game"] as const) {
      bridge.reply(cmd, () => new Promise((r) => answers.push(r)));
    }
    bridge.reply("cancel_task", () => new Promise((_r, j) => refusals.push(j)));
    const { c, s } = setup(bridge);
    await c.startApp();
    const ops = [c.installGame, c.pauseTask, c.resumeTask, c.launchGame, c.cancelTask];
    for (const op of ops) void op("brume");
    await vi.advanceTimersByTimeAsync(10 * 60_000);
    for (const op of ops) void op("brume");
    await vi.advanceTimersByTimeAsync(0);
    const sent = ["install_game", "pause_task", "resume_task", "launch_game", "cancel_task"].map((cmd) => bridge.sent(cmd));
    expect(sent).toEqual([1, 1, 1, 1, 1]);
    expect(s().pending.size).toBe(5);
    for (const answer of answers) answer(view("brume", "paused", { task: task("brume", "paused") }));
    refusals[0]!({ code: "busy", message: "" });
    await vi.advanceTimersByTimeAsync(0);
    expect(s().pending.size).toBe(0);
    void c.pauseTask("brume");
    await vi.advanceTimersByTimeAsync(0);
    expect(bridge.sent("pause_task")).toBe(2);
  });

  it.each([
    ["disk_space", "error", fr.errorAction.openSettings],
    ["exe_missing", "error", fr.errorAction.repair],
    ["busy", "error", undefined],
    ["something-new", "error", undefined],
  ])("turns a %s rejection into its error text", async (code, tone, actionLabel) => {
    const bridge = new ScriptedBridge().reply("bootstrap", () => bootstrapReply());
    bridge.reply("launch_game", () => Promise.reject({ code, message: "<b>internal</b>" }));
    const { c, s } = setup(bridge);
    await c.startApp();
    expect(await c.launchGame("brume")).toBeNull();
    const toast = s().toasts.at(-1)!;
    const known = code in fr.error ? (code as keyof typeof fr.error) : "unknown";
    expect([toast.tone, toast.message, toast.action?.label]).toEqual([tone, fr.error[known], actionLabel]);
  });

  it("shows nothing for a cancelled command", async () => {
    const bridge = new ScriptedBridge().reply("bootstrap", () => bootstrapReply());
    bridge.reply("cancel_task", () => Promise.reject({ code: "cancelled", message: "" }));
    const { c, s } = setup(bridge);
    await c.startApp();
    await c.cancelTask("brume");
    expect(s().toasts).toHaveLength(0);
  });

  it("uninstall says so only when the game is gone; verify reports intact or broken files", async () => {
    const bridge = new ScriptedBridge().reply("bootstrap", () =>
      bootstrapReply({ games: [view("lune-noire", "installed", { installed: installed("lune-noire") }), view("brume", "not_installed")] }),
    );
    bridge.reply("uninstall_game", () => view("lune-noire", "not_installed"));
    bridge.reply("verify_game", () => view("lune-noire", "broken", { installed: installed("lune-noire") }));
    const { c, toasts } = setup(bridge);
    await c.startApp();
    await c.verifyGame("lune-noire");
    expect(toasts()).toEqual([["warning", `Des fichiers de ${iso("lune noire")} sont manquants ou modifiés.`]]);
    bridge.reply("verify_game", () => view("lune-noire", "installed", { installed: installed("lune-noire") }));
    await c.verifyGame("lune-noire");
    expect(toasts().at(-1)).toEqual(["success", `Les fichiers de ${iso("lune noire")} sont intacts.`]);
    expect(await c.uninstallGame("lune-noire")).toBe(true);
    expect(toasts().at(-1)?.[1]).toBe(`${iso("lune noire")} a été désinstallé. Vos sauvegardes sont conservées.`);
    bridge.reply("uninstall_game", () => Promise.reject({ code: "game_running", message: "" }));
    expect(await c.uninstallGame("lune-noire")).toBe(false);
  });
});

describe("history and finished tasks", () => {
  async function ready() {
    const t = setup();
    await t.c.startApp();
    return t;
  }

  it("records each end once, with its toast, and never brings back a cleared or cut entry", async () => {
    const { c, s, toasts, bridge } = await ready();
    bridge.emit("game-changed", view("brume", "downloading", { task: task("brume", "downloading") }));
    bridge.emit("game-changed", view("brume", "failed", { task: task("brume", "failed", { error: { code: "disk_space", message: "" } }) }));
    expect(s().history.map((h) => [h.phase, h.error?.code])).toEqual([["failed", "disk_space"]]);
    expect(toasts()).toEqual([["error", `${iso("brume")}${fr.common.separator}${fr.error.disk_space}`]]);
    s().toasts[0]!.action!.run();

    // The engine keeps sending the last finished task with every view of the game.
    bridge.emit("game-changed", view("brume", "failed", { task: task("brume", "failed", { error: { code: "disk_space", message: "" } }) }));
    expect(s().history).toHaveLength(1);
    c.clearHistory();
    bridge.emit("game-changed", view("brume", "failed", { task: task("brume", "failed", { error: { code: "disk_space", message: "" } }) }));
    expect(s().history).toHaveLength(0);
    expect(s().toasts).toHaveLength(1);

    // Fifty-one tasks: the oldest falls off and stays off.
    for (let i = 0; i < 51; i++) {
      bridge.emit("game-changed", view("brume", "not_installed", { task: task("brume", "cancelled", { created_at: `t${100 + i}` }) }));
    }
    expect(s().history).toHaveLength(50);
    expect(s().history.at(-1)?.key).toBe("brume:t101");
    bridge.emit("game-changed", view("brume", "not_installed", { task: task("brume", "cancelled", { created_at: "t100" }) }));
    expect(s().history.some((h) => h.key === "brume:t100")).toBe(false);
    expect(s().toasts).toHaveLength(1); // cancelled tasks show no toast
  });

  it.each([
    ["installed with the task's release", installed("brume"), "completed", ["success", `${iso("brume")} est prêt à être lancé.`]],
    ["not installed", null, "cancelled", undefined],
  ])("a download whose task vanishes counts as finished when %s", async (_n, inst, phase, toast) => {
    const { s, toasts, bridge } = await ready();
    bridge.emit("game-changed", view("brume", "downloading", { task: task("brume", "downloading") }));
    bridge.emit("game-changed", view("brume", inst ? "installed" : "not_installed", { installed: inst }));
    expect(s().history[0]?.phase).toBe(phase);
    expect(toasts().at(-1)).toEqual(toast);
  });

  it("a failure that ends with the code cancelled adds an entry without a toast; an update says up to date", async () => {
    const { s, toasts, bridge } = await ready();
    bridge.emit("game-changed", view("brume", "failed", { task: task("brume", "failed", { error: { code: "cancelled", message: "" } }) }));
    expect(s().history).toHaveLength(1);
    expect(toasts()).toEqual([]);
    bridge.emit("game-changed", view("lune-noire", "installed", { installed: installed("lune-noire"), task: task("lune-noire", "completed", { kind: "update" }) }));
    expect(toasts()).toEqual([["success", `${iso("lune noire")} est à jour.`]]);
  });

  it("at bootstrap only failed tasks enter the history, without toasts", async () => {
    const bridge = new ScriptedBridge().reply("bootstrap", () =>
      bootstrapReply({
        games: [
          view("lune-noire", "installed", { installed: installed("lune-noire"), task: task("lune-noire", "completed") }),
          view("brume", "failed", { task: task("brume", "failed", { error: null }) }),
        ],
      }),
    );
    const { c, s } = setup(bridge);
    await c.startApp();
    expect(s().history.map((h) => [h.game_id, h.phase])).toEqual([["brume", "failed"]]);
    expect(s().toasts).toEqual([]);
  });

  it("drops views of games that are gone, keeps installed and active ones", async () => {
    const { s, bridge } = await ready();
    bridge.emit("game-changed", view("inconnu", "unavailable"));
    bridge.emit("game-changed", view("ancien", "installed", { installed: installed("ancien") }));
    bridge.emit("game-changed", view("autre", "queued", { task: task("autre", "queued") }));
    expect([...s().views.keys()].sort()).toEqual(["ancien", "autre", "brume", "lune-noire"]);
  });

  it("keeps at most 60 speed samples of the downloading task and starts again for a new task", async () => {
    const { s, bridge } = await ready();
    for (let i = 1; i <= 65; i++) {
      bridge.emit("game-changed", view("brume", "downloading", { task: task("brume", "downloading", { speed_bps: i }) }));
    }
    expect(s().speed?.samples).toHaveLength(60);
    expect(s().speed?.samples[0]).toBe(6);
    bridge.emit("game-changed", view("brume", "downloading", { task: task("brume", "downloading", { speed_bps: 1, created_at: "later" }) }));
    expect(s().speed).toEqual({ key: "brume:later", samples: [1] });
  });
});

describe("toasts", () => {
  it("replaces a toast with the same message and keeps the last four", () => {
    const { c, s } = setup();
    const a = c.pushToast("info", "a");
    c.pushToast("info", "b");
    c.pushToast("warning", "a");
    c.pushToast("info", "c");
    c.pushToast("info", "d");
    c.pushToast("info", "e");
    expect(s().toasts.map((t) => t.message)).toEqual(["a", "c", "d", "e"]);
    expect(s().toasts.map((t) => t.id)).toEqual([3, 4, 5, 6]);
    c.dismissToast(a); // already gone: nothing happens
    c.dismissToast(5);
    expect(s().toasts.map((t) => t.message)).toEqual(["a", "c", "e"]);
  });

  it("says when the connection is back", async () => {
    const bridge = new ScriptedBridge().reply("bootstrap", () => bootstrapReply({ net: { online: false, last_sync_at: null } }));
    const { c, toasts } = setup(bridge);
    await c.startApp();
    bridge.emit("net-status", { online: true, last_sync_at: "2026-02-01T12:00:00Z" });
    bridge.emit("net-status", { online: true, last_sync_at: "2026-02-01T12:00:00Z" });
    bridge.emit("net-status", { nonsense: true });
    expect(toasts()).toEqual([["info", "Connexion rétablie."]]);
  });
});

describe("folders and links", () => {
  type Open = (c: ReturnType<typeof setup>["c"]) => Promise<void>;
  const opens: [string, Open, "openLink" | "openFolder"][] = [
    ["open_link", (c) => c.openLink("website"), "openLink"],
    ["open_link", (c) => c.openLink("trailer", "brume"), "openLink"],
    ["open_logs_folder", (c) => c.openLogsFolder(), "openFolder"],
    ["open_library_folder", (c) => c.openLibraryFolder(), "openFolder"],
    ["open_game_folder", (c) => c.openGameFolder("brume"), "openFolder"],
  ];

  it.each(opens)("%s that the system cannot open says so in the page's language", async (cmd, open, text) => {
    const bridge = new ScriptedBridge().reply("bootstrap", () => bootstrapReply({ system_locale: "en-US" }));
    bridge.reply(cmd as "open_link", () =>
      Promise.reject({ code: "io", message: "ouverture du lien : ouverture par le système a échoué : no handler" }),
    );
    const { c, toasts } = setup(bridge);
    await c.startApp();
    await open(c);
    expect(toasts()).toEqual([["error", en.error[text]]]);
  });

  it("keeps the code's own text for other failures", async () => {
    const bridge = new ScriptedBridge().reply("bootstrap", () => bootstrapReply());
    bridge.reply("open_logs_folder", () => Promise.reject({ code: "invalid_path", message: "dossier introuvable" }));
    bridge.reply("open_link", () => Promise.reject({ code: "unknown", message: "aucune bande-annonce" }));
    const { c, toasts } = setup(bridge);
    await c.startApp();
    await c.openLogsFolder();
    await c.openLink("trailer", "brume");
    expect(toasts()).toEqual([
      ["error", fr.error.invalid_path],
      ["error", fr.error.unknown],
    ]);
  });
});

describe("settings, storage and updater", () => {
  it("applies a settings change at once and puts the old value and language back on failure", async () => {
    const bridge = new ScriptedBridge().reply("bootstrap", () => bootstrapReply({ system_locale: "de-DE" }));
    let fail!: (e: unknown) => void;
    bridge.reply("update_settings", () => new Promise((_r, j) => (fail = j)));
    const { c, s, toasts } = setup(bridge);
    await c.startApp();
    expect(s().lang).toBe("en");
    const change = c.updateSettings({ language: "fr" });
    await flush();
    expect([s().settings?.language, s().lang]).toEqual(["fr", "fr"]);
    expect(bridge.calls.at(-1)?.args).toEqual({ patch: { language: "fr" } });
    fail({ code: "io", message: "" });
    await change;
    expect([s().settings?.language, s().lang]).toEqual(["system", "en"]);
    expect(toasts()).toEqual([["error", "The files could not be written. Check that the library folder is accessible, then try again."]]);
  });

  it.each([
    [5_000_000, 0, "Cache vidé : 4,8\u00a0Mo libérés."],
    [0, 0, "Le cache est déjà vide."],
  ])("clearing a cache of %i bytes says what it freed", async (before, after, message) => {
    const bridge = new ScriptedBridge().reply("bootstrap", () => bootstrapReply());
    const info = (cache: number) => ({ library_dir: "/data", free_bytes: 1, games_bytes: 0, downloads_bytes: 0, cache_bytes: cache });
    bridge.reply("get_storage_info", () => info(before)).reply("clear_cache", () => info(after));
    const { c, toasts } = setup(bridge);
    await c.startApp();
    await c.loadStorage();
    await Promise.all([c.clearCache(), c.clearCache()]);
    expect(bridge.sent("clear_cache")).toBe(1);
    expect(toasts()).toEqual([["success", message]]);
  });

  it("replaces the updater status from replies and events; dismissing remembers the version", async () => {
    const bridge = new ScriptedBridge().reply("bootstrap", () => bootstrapReply());
    bridge.reply("updater_check", () => ({ state: "checking", current_version: "1.0.0" }));
    const { c, s } = setup(bridge);
    await c.startApp();
    await c.updaterCheck();
    expect(s().updater?.state).toBe("checking");
    bridge.emit("updater-status", { state: "weird", current_version: "1.0.0", progress: 7 });
    expect([s().updater?.state, s().updater?.progress]).toEqual(["idle", 1]);
    c.dismissUpdateBanner("1.1.0");
    c.dismissUpdateBanner(null);
    expect(s().updateBannerDismissed).toBe("");
  });
});

describe("library folder change", () => {
  async function moving(replyFirst: boolean) {
    const bridge = new ScriptedBridge().reply("bootstrap", () => bootstrapReply());
    let answer!: (v: unknown) => void;
    bridge.reply("set_library_dir", () => new Promise((r) => (answer = r)));
    bridge.reply("get_settings", () => ({ ...SETTINGS, library_dir: "/media/jeux/QUELMORIA" }));
    bridge.reply("get_storage_info", () => ({ library_dir: "/media/jeux/QUELMORIA", free_bytes: 1, games_bytes: 2, downloads_bytes: 0, cache_bytes: 0 }));
    const t = setup(bridge);
    await t.c.startApp();
    const result = t.c.setLibraryDir("/media/jeux", true);
    await flush();
    expect(t.s().libraryMove).toEqual({ done: 0, total: 0, started: false });
    if (!replyFirst) bridge.emit("library-move", { game_id: "a", done: 0, total: 2, finished: false, error: null });
    return { ...t, answer, result };
  }

  it("ends at the reply when it comes first; later progress and the final event change nothing", async () => {
    const { s, bridge, answer, result, toasts } = await moving(true);
    answer({ ...SETTINGS, library_dir: "/media/jeux/QUELMORIA" });
    expect(await result).toBe(true);
    await flush();
    expect(s().libraryMove).toBeNull();
    expect(toasts()).toEqual([["success", fr.settings.library.moved]]);
    bridge.emit("library-move", { game_id: "a", done: 1, total: 2, finished: false, error: null });
    expect(s().libraryMove).toBeNull();
    const toastId = s().toasts[0]!.id;
    bridge.emit("library-move", { game_id: null, done: 2, total: 2, finished: true, error: null });
    await flush();
    expect(s().libraryMove).toBeNull();
    expect(s().toasts.map((t) => t.id)).toEqual([toastId]);
    expect(s().storage?.library_dir).toBe("/media/jeux/QUELMORIA");
  });

  it("waits for the final event while progress is outstanding", async () => {
    const { s, bridge, answer, result, toasts } = await moving(false);
    expect(s().libraryMove).toEqual({ done: 0, total: 2, started: true });
    answer(SETTINGS);
    await result;
    expect(s().libraryMove).not.toBeNull();
    bridge.emit("library-move", { game_id: null, done: 2, total: 2, finished: true, error: null });
    expect(s().libraryMove).toBeNull();
    expect(toasts()).toEqual([["success", fr.settings.library.moved]]);
  });

  it.each([true, false])("says how many games stayed on a drive that is not connected (reply first: %s)", async (replyFirst) => {
    const { bridge, answer, result, toasts } = await moving(replyFirst);
    const final = { game_id: null, done: 3, total: 3, finished: true, error: null };
    const reply = async () => {
      answer(SETTINGS);
      await result;
      await flush();
    };
    if (replyFirst) await reply();
    bridge.emit("library-move", { ...final, left_behind: 2 });
    if (!replyFirst) await reply();
    expect(toasts()).toContainEqual(["warning", "2 jeux sont restés à leur emplacement : leur disque n'est pas branché."]);
    expect(toasts().filter(([tone]) => tone === "success")).toEqual([["success", fr.settings.library.moved]]);
  });

  it("an error event clears the move, shows its error and reloads the settings; a rejection clears it too", async () => {
    const { c, s, bridge, toasts } = await moving(false);
    bridge.emit("library-move", { game_id: null, done: 1, total: 2, finished: true, error: { code: "disk_space", message: "" } });
    await flush();
    expect(s().libraryMove).toBeNull();
    expect(toasts()).toEqual([["error", fr.error.disk_space]]);
    expect(bridge.sent("get_settings")).toBe(1);

    bridge.reply("set_library_dir", () => Promise.reject({ code: "busy", message: "" }));
    expect(await c.setLibraryDir("/x", false)).toBe(false);
    expect(s().libraryMove).toBeNull();
  });
});

describe("bad input", () => {
  it("ignores events that are not usable and keeps markup in titles as plain text", async () => {
    const bridge = new ScriptedBridge().reply("bootstrap", () =>
      bootstrapReply({ catalog: catalog([game("balise", { title: { fr: "<img src=x onerror=alert(1)>", en: null } })]), games: [] }),
    );
    const { c, s, toasts } = setup(bridge);
    await c.startApp();
    for (const [name, payload] of [
      ["game-changed", null],
      ["game-changed", { game_id: 5 }],
      ["catalog-updated", "text"],
      ["library-move", []],
      ["updater-status", 3],
      ["net-status", { online: "yes" }],
    ] as const) {
      expect(() => bridge.emit(name, payload)).not.toThrow();
    }
    expect(s().phase).toBe("ready");
    // A snapshot whose catalog is unreadable keeps the catalog the page has.
    bridge.emit("catalog-updated", { catalog: "garbage", games: [], net: null });
    expect([s().gamesById.has("balise"), s().net.online]).toEqual([true, true]);
    bridge.emit("game-changed", { game_id: "balise", state: "from-the-future", installed: installed("balise"), task: null, extra: [1] });
    expect(s().views.get("balise")?.state).toBe("installed");
    bridge.emit("game-changed", view("balise", "installed", { installed: installed("balise"), task: task("balise", "completed") }));
    expect(toasts()).toEqual([["success", `${iso("<img src=x onerror=alert(1)>")} est prêt à être lancé.`]]);
  });
});

describe("a library whose drive is not connected", () => {
  const missing = { code: "io" as const, message: "le dossier de la bibliothèque est introuvable : le disque est-il branché ?" };

  it.each([
    ["fr-FR", fr],
    ["en-US", en],
  ] as const)("is shown as such for refused commands, failed tasks and the folder (%s)", async (locale, texts) => {
    const bridge = new ScriptedBridge().reply("bootstrap", () =>
      bootstrapReply({ system_locale: locale, games: [view("lune-noire", "installed", { installed: installed("lune-noire") })] }),
    );
    bridge.reply("launch_game", () => Promise.reject(missing));
    bridge.reply("verify_game", () => Promise.reject(missing));
    bridge.reply("open_library_folder", () => Promise.reject(missing));
    const { c, s, toasts } = setup(bridge);
    await c.startApp();
    expect(await c.launchGame("lune-noire")).toBe(null);
    await c.verifyGame("lune-noire");
    await c.openLibraryFolder();
    expect(toasts()).toEqual([["error", texts.error.libraryMissing]]);

    bridge.emit("game-changed", view("lune-noire", "failed", { task: task("lune-noire", "failed", { kind: "update", error: missing }) }));
    expect(s().history.map((h) => h.error)).toEqual([missing]);
    expect(toasts().at(-1)).toEqual(["error", `${iso("lune noire")}${texts.common.separator}${texts.error.libraryMissing}`]);
  });

  it("lets a game whose drive is gone leave: the uninstall's answer waits in the store as a question, and forgetting asks the engine so", async () => {
    const bridge = new ScriptedBridge().reply("bootstrap", () =>
      bootstrapReply({ games: [view("lune-noire", "installed", { installed: installed("lune-noire") })] }),
    );
    const refusals = [{ code: "game_running", message: "" }, missing, missing];
    bridge.reply("uninstall_game", (a) =>
      a.forget === true ? view("lune-noire", "not_installed") : Promise.reject(refusals.shift()),
    );
    const { c, s, toasts } = setup(bridge);
    await c.startApp();
    // Any other refusal keeps its toast and asks nothing.
    expect(await c.uninstallGame("lune-noire")).toBe(false);
    expect([s().forgetQuestions, toasts()]).toEqual([[], [["error", fr.error.game_running]]]);
    // The missing library asks, once however often it is answered, whoever shows what meanwhile.
    expect(await c.uninstallGame("lune-noire")).toBe(false);
    expect(await c.uninstallGame("lune-noire")).toBe(false);
    expect([s().forgetQuestions, toasts().length]).toEqual([["lune-noire"], 1]);
    expect(s().views.get("lune-noire")?.state).toBe("installed");
    c.closeForgetQuestion("lune-noire");
    expect(s().forgetQuestions).toEqual([]);

    expect(await c.forgetGame("lune-noire")).toBe(true);
    expect(bridge.calls.filter((call) => call.cmd === "uninstall_game").map((call) => call.args)).toEqual([
      { game_id: "lune-noire" },
      { game_id: "lune-noire" },
      { game_id: "lune-noire" },
      { game_id: "lune-noire", forget: true },
    ]);
    expect(s().views.get("lune-noire")?.state).toBe("not_installed");
    expect(toasts().at(-1)).toEqual(["success", `${iso("lune noire")} a été retiré de la bibliothèque.`]);
  });

  it("keeps the code's own text for any other io failure", async () => {
    const bridge = new ScriptedBridge().reply("bootstrap", () =>
      bootstrapReply({ games: [view("lune-noire", "installed", { installed: installed("lune-noire") })] }),
    );
    bridge.reply("uninstall_game", () => Promise.reject({ code: "io", message: "suppression du jeu : PermissionDenied (code 13)" }));
    const { c, toasts } = setup(bridge);
    await c.startApp();
    await c.uninstallGame("lune-noire");
    expect(toasts()).toEqual([["error", fr.error.io]]);
  });
});

describe("replies and events in the orders the native side sends them", () => {
  /** Holds the replies of `cmd` until the test answers them, oldest first. */
  function hold(bridge: ScriptedBridge, cmd: Parameters<ScriptedBridge["reply"]>[0]) {
    const answers: ((v: unknown) => void)[] = [];
    bridge.reply(cmd, () => new Promise((r) => answers.push(r)));
    return (value: unknown) => answers.shift()!(value);
  }
  const offline = { online: false, last_sync_at: null };
  const online = { online: true, last_sync_at: "2026-02-01T12:00:00Z" };

  it.each([
    ["the reply first", true],
    ["the network's event first", false],
  ])("a retry that brings the network back says so once, with %s", async (_order, replyFirst) => {
    const bridge = new ScriptedBridge().reply("bootstrap", () => bootstrapReply({ net: offline }));
    const answer = hold(bridge, "refresh_catalog");
    const { c, s, toasts } = setup(bridge);
    await c.startApp();
    const retry = c.refreshCatalog();
    await flush();
    // The shell answers with the status it read before the fetch it woke.
    if (replyFirst) answer(offline);
    await flush();
    bridge.emit("net-status", online);
    if (!replyFirst) answer(offline);
    expect(await retry).toEqual(online);
    expect(s().net).toEqual(online);
    expect([s().syncing, toasts()]).toEqual([false, [["info", fr.net.backOnline]]]);
  });

  it("a retry that meets silence ends offline once the fetch had its time", async () => {
    vi.useFakeTimers();
    const bridge = new ScriptedBridge().reply("bootstrap", () => bootstrapReply({ net: offline }));
    bridge.reply("refresh_catalog", () => offline);
    const { c, s } = setup(bridge);
    await c.startApp();
    let outcome: unknown = "none yet";
    void c.refreshCatalog().then((v) => (outcome = v));
    await vi.advanceTimersByTimeAsync(RETRY_VERDICT_MS - 1);
    expect([outcome, s().syncing]).toEqual(["none yet", true]);
    await vi.advanceTimersByTimeAsync(1);
    expect([outcome, s().syncing]).toEqual([offline, false]);
  });

  const running = view("lune-noire", "running", { installed: installed("lune-noire") });
  const broken = view("lune-noire", "broken", { installed: installed("lune-noire") });
  const intact = view("lune-noire", "installed", { installed: installed("lune-noire") });
  it.each([
    // The newest word decides what the game shows afterwards; the answer decides the verdict.
    ["a launch during the check, then its broken answer", [running], broken, "running", ["warning", `Des fichiers de ${iso("lune noire")} sont manquants ou modifiés.`]],
    ["the check's own event before its answer", [broken], broken, "broken", ["warning", `Des fichiers de ${iso("lune noire")} sont manquants ou modifiés.`]],
    ["a game that ran and ended, then an intact answer", [running, intact], intact, "installed", ["success", `Les fichiers de ${iso("lune noire")} sont intacts.`]],
    ["an answer the running game hides", [running], running, "running", ["info", `La vérification de ${iso("lune noire")} est terminée.`]],
  ])("a verify takes its verdict from its own answer: %s", async (_name, events, answer, after, toast) => {
    const bridge = new ScriptedBridge().reply("bootstrap", () => bootstrapReply({ games: [intact] }));
    const reply = hold(bridge, "verify_game");
    const { c, s, toasts } = setup(bridge);
    await c.startApp();
    const verify = c.verifyGame("lune-noire");
    await flush();
    for (const event of events) bridge.emit("game-changed", event);
    // While files are read the game shows the check, whatever else the engine said.
    expect(toasts()).toEqual([]);
    expect(stableViewOf(s(), "lune-noire")).toMatchObject({ state: "verifying", task: null });
    reply(answer);
    await verify;
    expect(toasts()).toEqual([toast]);
    expect(stableViewOf(s(), "lune-noire").state).toBe(after);
  });

  const downloading = view("brume", "downloading", { task: task("brume", "downloading") });
  const paused = view("brume", "paused", { task: task("brume", "paused") });
  const cancelled = view("brume", "not_installed", { task: task("brume", "cancelled") });
  const failed = view("brume", "failed", { task: task("brume", "failed", { error: { code: "network", message: "" } }) });
  const queued = view("brume", "queued", { task: task("brume", "queued") });
  it.each([
    ["a pause answered with the running download, its stop by event", "pause_task", "pauseTask", downloading, paused, "after", "paused"],
    ["a cancel answered with the running download, its end by event", "cancel_task", "cancelTask", downloading, cancelled, "after", "not_installed"],
    ["an install answered queued after its task failed at once", "install_game", "installGame", queued, failed, "after", "failed"],
    // An event from before the command was sent is older than its reply.
    ["a pause whose reply is newer than the last event", "pause_task", "pauseTask", paused, downloading, "before", "paused"],
  ] as const)("the newest view wins: %s", async (_name, cmd, op, answer, event, when, shown) => {
    const bridge = new ScriptedBridge().reply("bootstrap", () => bootstrapReply());
    const reply = hold(bridge, cmd);
    const { c, s } = setup(bridge);
    await c.startApp();
    if (when === "before") bridge.emit("game-changed", event);
    const sent = c[op]("brume");
    await flush();
    if (when === "after") bridge.emit("game-changed", event);
    reply(answer);
    expect(await sent).toEqual(answer);
    expect(s().views.get("brume")?.state ?? "not_installed").toBe(shown);
  });

  it("a settings reply never undoes a newer change, and a failed change takes only itself back", async () => {
    const bridge = new ScriptedBridge().reply("bootstrap", () => bootstrapReply());
    const answers: [(v: unknown) => void, (e: unknown) => void][] = [];
    bridge.reply("update_settings", () => new Promise((r, j) => answers.push([r, j])));
    const { c, s } = setup(bridge);
    await c.startApp();
    const first = c.updateSettings({ language: "en" });
    const second = c.updateSettings({ minimize_on_launch: true });
    await flush();
    // The second change's reply comes first: it has both; the first one's is older.
    answers[1]![0]({ ...SETTINGS, language: "en", minimize_on_launch: true });
    answers[0]![0]({ ...SETTINGS, language: "en" });
    await Promise.all([first, second]);
    expect([s().settings?.language, s().settings?.minimize_on_launch, s().lang]).toEqual(["en", true, "en"]);

    const third = c.updateSettings({ auto_update_games: false });
    const fourth = c.updateSettings({ language: "fr" });
    await flush();
    answers[2]![1]({ code: "io", message: "" });
    await third;
    expect([s().settings?.auto_update_games, s().settings?.language]).toEqual([true, "fr"]);
    answers[3]![0]({ ...SETTINGS, language: "fr", minimize_on_launch: true });
    await fourth;
    expect([s().settings?.auto_update_games, s().settings?.language, s().lang]).toEqual([true, "fr", "fr"]);
  });

  it("an updater reply loses to a status event received after it was sent", async () => {
    const bridge = new ScriptedBridge().reply("bootstrap", () => bootstrapReply());
    const reply = hold(bridge, "updater_check");
    const { c, s } = setup(bridge);
    await c.startApp();
    const check = c.updaterCheck();
    await flush();
    bridge.emit("updater-status", { ...UPDATER, state: "ready", version: "1.1.0", progress: 1 });
    reply({ ...UPDATER, state: "checking" });
    await check;
    expect(s().updater?.state).toBe("ready");
  });

  it.each([
    ["ends well", { game_id: null, done: 2, total: 2, finished: true, error: null }, []],
    ["fails", { game_id: null, done: 1, total: 2, finished: true, error: { code: "io", message: "" } }, [["error", fr.error.io]]],
  ])("a page reloaded during a library move shows the move, and reads the settings again when it %s", async (_n, end, endToasts) => {
    const bridge = new ScriptedBridge().reply("bootstrap", () => bootstrapReply());
    bridge.reply("get_settings", () => ({ ...SETTINGS, library_dir: "/media/jeux/QUELMORIA" }));
    bridge.reply("get_storage_info", () => ({ library_dir: "/media/jeux/QUELMORIA", free_bytes: 1, games_bytes: 2, downloads_bytes: 0, cache_bytes: 0 }));
    const { c, s, toasts } = setup(bridge);
    await c.startApp();
    bridge.emit("library-move", { game_id: "brume", done: 1, total: 2, finished: false, error: null });
    expect(s().libraryMove).toEqual({ done: 1, total: 2, started: true });
    bridge.emit("library-move", end);
    await flush();
    expect(s().libraryMove).toBeNull();
    expect(s().settings?.library_dir).toBe("/media/jeux/QUELMORIA");
    expect(toasts().filter(([tone]) => tone === "error")).toEqual(endToasts);
  });

  it("a page reloaded after the move's last progress still reads the settings at its end", async () => {
    const bridge = new ScriptedBridge().reply("bootstrap", () => bootstrapReply());
    bridge.reply("get_settings", () => ({ ...SETTINGS, library_dir: "/media/jeux/QUELMORIA" }));
    bridge.reply("get_storage_info", () => ({ library_dir: "/media/jeux/QUELMORIA", free_bytes: 1, games_bytes: 2, downloads_bytes: 0, cache_bytes: 0 }));
    const { c, s } = setup(bridge);
    await c.startApp();
    bridge.emit("library-move", { game_id: null, done: 2, total: 2, finished: true, error: null });
    await flush();
    expect([s().settings?.library_dir, s().storage?.library_dir]).toEqual(["/media/jeux/QUELMORIA", "/media/jeux/QUELMORIA"]);
  });

  it("a paused first install of a game the catalog drops stays, under the title it last had", async () => {
    const star = game("star-forge", { title: { fr: "Forge stellaire", en: "Star Forge" } });
    const pausedStar = view("star-forge", "paused", { task: task("star-forge", "paused") });
    const bridge = new ScriptedBridge().reply("bootstrap", () =>
      bootstrapReply({ catalog: catalog([game("brume"), star]), games: [view("brume", "not_installed"), pausedStar] }),
    );
    const { c, s, toasts } = setup(bridge);
    await c.startApp();
    // The snapshot lists every game with a task, catalog or not.
    bridge.emit("catalog-updated", { catalog: catalog([game("brume")]), net: online, games: [view("brume", "not_installed"), pausedStar] });
    bridge.emit("catalog-updated", { catalog: catalog([game("brume")]), net: online, games: [view("brume", "not_installed"), pausedStar] });
    expect(s().views.get("star-forge")?.state).toBe("paused");
    expect(c.titleOf("star-forge")).toBe("Forge stellaire");
    bridge.emit("game-changed", view("star-forge", "failed", { task: task("star-forge", "failed", { error: { code: "revoked", message: "" } }) }));
    expect(toasts()).toEqual([["error", `${iso("Forge stellaire")}${fr.common.separator}${fr.error.revoked}`]]);
    // Once the game is gone from the page, its title goes with it.
    bridge.emit("catalog-updated", { catalog: catalog([game("brume")]), net: online, games: [view("brume", "not_installed")] });
    expect([s().views.has("star-forge"), c.titleOf("star-forge")]).toEqual([false, "Star Forge"]);
  });

  it.each([
    ["before", true],
    ["after", false],
  ])("clearing the cache while its figures load measures from them (figures %s the clear's reply)", async (_n, figuresFirst) => {
    const bridge = new ScriptedBridge().reply("bootstrap", () => bootstrapReply());
    const info = (cache: number) => ({ library_dir: "/data", free_bytes: 1, games_bytes: 0, downloads_bytes: 0, cache_bytes: cache });
    const figures: ((v: unknown) => void)[] = [];
    bridge.reply("get_storage_info", () => new Promise((r) => figures.push(r)));
    const clear = hold(bridge, "clear_cache");
    const { c, s, toasts } = setup(bridge);
    await c.startApp();
    const loading = c.loadStorage(); // the settings screen opens
    const clearing = c.clearCache();
    await flush();
    for (const answer of figures) answer(info(5_000_000));
    await flush();
    if (figuresFirst) clear(info(0));
    else {
      await flush();
      clear(info(0));
    }
    await Promise.all([loading, clearing]);
    expect(toasts()).toEqual([["success", "Cache vidé : 4,8\u00a0Mo libérés."]]);
    expect(s().storage?.cache_bytes).toBe(0);
  });
});
