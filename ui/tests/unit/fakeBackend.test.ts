// The development fake drives the page in the browser tests: its main journeys must work
// through the real controller.
import { afterEach, describe, expect, it, vi } from "vitest";
import { FakeBackend } from "../../src/mock/mock";
import { sampleCatalog } from "../../src/mock/data";
import { createController } from "../../src/store/uiController";
import { createStore, initialState } from "../../src/store/uiStore";

afterEach(() => vi.useRealTimers());

async function started(opts: ConstructorParameters<typeof FakeBackend>[1] = {}) {
  vi.useFakeTimers();
  const fake = new FakeBackend((n) => sampleCatalog(n), { latencyMs: 5, tickMs: 100, locale: "fr-FR", ...opts });
  const store = createStore(initialState("fr-FR"));
  const c = createController({ store, getIpc: () => Promise.resolve(fake.ipc) });
  const start = c.startApp();
  await vi.advanceTimersByTimeAsync(100);
  await start;
  return { fake, store, c, s: () => store.getState() };
}

describe("development fake", () => {
  it("boots with a catalog, installed games and a game the catalog no longer offers", async () => {
    const { s } = await started();
    expect(s().phase).toBe("ready");
    expect(s().catalog?.games.length).toBeGreaterThan(20);
    expect(s().views.get("lune-noire")?.state).toBe("update_available");
    expect(s().views.get("forge-astrale")?.state).toBe("broken");
    expect(s().views.get("ancien-monde")?.installed).not.toBeNull();
  });

  it("installs a game through pause, resume and completion, with a toast at the end", async () => {
    const { fake, c, s } = await started({ speed: 0.01 });
    const queued = c.installGame("brume");
    await vi.advanceTimersByTimeAsync(10);
    expect((await queued)?.state).toBe("queued");
    await vi.advanceTimersByTimeAsync(300);
    expect(s().views.get("brume")?.state).toBe("downloading");
    // The running download only gets the request: the reply shows it running, the stop comes
    // by event at the worker's next step, and the page ends paused whichever came first.
    const paused = c.pauseTask("brume");
    await vi.advanceTimersByTimeAsync(10);
    expect((await paused)?.state).toBe("downloading");
    await vi.advanceTimersByTimeAsync(100);
    expect(s().views.get("brume")?.state).toBe("paused");
    fake.controls.setSpeed(1);
    const resumed = c.resumeTask("brume");
    await vi.advanceTimersByTimeAsync(10);
    expect((await resumed)?.state).toBe("queued");
    await vi.advanceTimersByTimeAsync(600_000);
    expect(s().views.get("brume")?.state).toBe("installed");
    expect(s().history[0]?.phase).toBe("completed");
    expect(s().toasts.at(-1)?.tone).toBe("success");
  });

  it("goes offline and back, fails a command on request, and moves the library with progress", async () => {
    const { fake, c, s } = await started();
    fake.controls.setOnline(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(s().net.online).toBe(false);
    fake.controls.setOnline(true);
    await vi.advanceTimersByTimeAsync(1);
    expect(s().toasts.at(-1)?.message).toBe("Connexion rétablie.");

    fake.controls.failNext("disk_space");
    const launch = c.launchGame("pixel-odyssee");
    await vi.advanceTimersByTimeAsync(10);
    expect(await launch).toBeNull();
    expect(s().toasts.at(-1)?.tone).toBe("error");

    const moved = c.setLibraryDir("/media/jeux", true);
    await vi.advanceTimersByTimeAsync(500);
    expect(s().libraryMove?.started).toBe(true);
    await vi.advanceTimersByTimeAsync(5000);
    expect(await moved).toBe(true);
    await vi.advanceTimersByTimeAsync(100);
    expect(s().libraryMove).toBeNull();
    expect(s().settings?.library_dir).toBe("/media/jeux/QUELMORIA");
  });
});

describe("development fake, in the native side's orders", () => {
  it("verifies without a verifying state and answers with the verdict", async () => {
    const { fake, c, s } = await started();
    const seen: string[] = [];
    const listening = fake.ipc.listen("game-changed", (v) => seen.push((v as { state: string }).state));
    await vi.advanceTimersByTimeAsync(10);
    await listening;
    fake.controls.damageFiles("pixel-odyssee");
    const verify = c.verifyGame("pixel-odyssee");
    await vi.advanceTimersByTimeAsync(100);
    expect(s().verifying.has("pixel-odyssee")).toBe(true);
    await vi.advanceTimersByTimeAsync(2000);
    await verify;
    expect(seen).toEqual(["broken"]);
    expect(s().toasts.at(-1)?.tone).toBe("warning");
  });

  it("stops a download after the pause's reply, and by event even when the reply is slower", async () => {
    const { fake, c, s } = await started({ speed: 0.01 });
    void c.installGame("brume");
    await vi.advanceTimersByTimeAsync(300);
    fake.controls.setLatency(250);
    const paused = c.pauseTask("brume");
    await vi.advanceTimersByTimeAsync(300);
    expect((await paused)?.state).toBe("downloading");
    expect(s().views.get("brume")?.state).toBe("paused");
  });

  it("answers a retry with the status before its fetch, then brings the network back by event", async () => {
    const { fake, c, s } = await started({ online: false });
    fake.controls.setReachable(true);
    const retry = c.refreshCatalog();
    await vi.advanceTimersByTimeAsync(1000);
    expect(await retry).toMatchObject({ online: true });
    expect(s().toasts.map((t) => t.message)).toEqual(["Connexion rétablie."]);
    expect(s().catalog).not.toBeNull();
  });
});
