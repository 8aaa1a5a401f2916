import { afterEach, describe, expect, it, vi } from "vitest";

afterEach(() => {
  delete window.webkit;
  delete window.__QM_EVENT__;
  vi.resetModules();
});

describe("bridge selection", () => {
  it("uses the desktop adapter inside the shell, once for every caller", async () => {
    const postMessage = vi.fn(async () => ({ ok: 1 }));
    window.webkit = { messageHandlers: { qm: { postMessage } } };
    const ipc = await import("../../src/ipc/ipc");
    const [a, b] = await Promise.all([ipc.getIpc(), ipc.getIpc()]);
    expect(a).toBe(b);
    expect(ipc.bridgeKind).toBe("desktop");
    expect(await a.invoke("get_settings", {})).toEqual({ ok: 1 });
    expect(typeof window.__QM_EVENT__).toBe("function");
  });

  it("falls back to the development fake outside the shell in test builds", async () => {
    const ipc = await import("../../src/ipc/ipc");
    const bridge = await ipc.getIpc();
    expect(ipc.bridgeKind).toBe("fake");
    expect(await bridge.invoke("get_settings", {})).toMatchObject({ language: "system" });
  });
});
