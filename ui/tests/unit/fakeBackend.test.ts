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
    const paused = c.pauseTask("brume");
    await vi.advanceTimersByTimeAsync(10);
    expect((await paused)?.state).toBe("paused");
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
