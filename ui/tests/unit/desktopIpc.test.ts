import { describe, expect, it, vi } from "vitest";
import { createDesktopIpc, rejectionValue } from "../../src/ipc/desktopIpc";

function shell(answer: (msg: { cmd: string; args: Record<string, unknown> }) => Promise<unknown>) {
  const postMessage = vi.fn(answer);
  const w = { webkit: { messageHandlers: { qm: { postMessage } } } } as unknown as Window;
  return { w, postMessage, ipc: createDesktopIpc(w) };
}

describe("desktop adapter", () => {
  it("sends {cmd, args} and resolves with the reply (null for nothing)", async () => {
    const { ipc, postMessage } = shell(async (m) => (m.cmd === "get_settings" ? { language: "fr" } : undefined));
    expect(await ipc.invoke("get_settings", {})).toEqual({ language: "fr" });
    expect(await ipc.invoke("open_logs_folder", {})).toBeNull();
    expect(postMessage).toHaveBeenCalledWith({ cmd: "get_settings", args: {} });
  });

  it.each([
    ["a core error as JSON text", new Error('{"code":"disk_space","message":"plein"}'), { code: "disk_space", message: "plein" }],
    ["the router's own refusal as a JSON string", new Error('"command foo not found"'), { code: "unknown", message: "command foo not found" }],
    ["plain text", new Error("boom"), { code: "unknown", message: "boom" }],
    ["an unknown code", new Error('{"code":"melted","message":1}'), { code: "unknown", message: "" }],
    ["a bare value", 17, { code: "unknown", message: "" }],
  ])("turns %s into {code, message}", async (_n, reason, expected) => {
    const { ipc } = shell(() => Promise.reject(reason));
    await expect(ipc.invoke("clear_cache", {})).rejects.toEqual(expected);
  });

  it("a postMessage that throws is a rejection too", async () => {
    const { ipc } = shell(() => {
      throw new Error('{"code":"io","message":"x"}');
    });
    await expect(ipc.invoke("clear_cache", {})).rejects.toEqual({ code: "io", message: "x" });
    expect(rejectionValue("not json")).toBe("not json");
  });

  it("listens once per event, delivers through __QM_EVENT__ and unlistens after the last handler", async () => {
    const { ipc, w, postMessage } = shell(async () => null);
    const seen: unknown[] = [];
    const offA = await ipc.listen("game-changed", (p) => seen.push(["a", p]));
    const offB = await ipc.listen("game-changed", () => {
      throw new Error("a faulty handler");
    });
    const offC = await ipc.listen("game-changed", (p) => seen.push(["c", p]));
    expect(postMessage.mock.calls.map((c) => c[0])).toEqual([{ cmd: "plugin:event|listen", args: { event: "game-changed" } }]);
    const error = vi.spyOn(console, "error").mockImplementation(() => undefined);
    w.__QM_EVENT__!("game-changed", { game_id: "x" });
    w.__QM_EVENT__!("game-changed", '{"game_id":"y"}');
    w.__QM_EVENT__!("net-status", { online: true });
    expect(seen).toEqual([
      ["a", { game_id: "x" }],
      ["c", { game_id: "x" }],
      ["a", { game_id: "y" }],
      ["c", { game_id: "y" }],
    ]);
    expect(error).toHaveBeenCalled();
    offA();
    offB();
    offA();
    expect(postMessage).toHaveBeenCalledTimes(1);
    offC();
    expect(postMessage).toHaveBeenLastCalledWith({ cmd: "plugin:event|unlisten", args: { event: "game-changed" } });
  });

  it("a refused subscription rejects and leaves no handler behind", async () => {
    const { ipc, w } = shell(() => Promise.reject(new Error('"not allowed"')));
    const handler = vi.fn();
    await expect(ipc.listen("net-status", handler)).rejects.toEqual({ code: "unknown", message: "not allowed" });
    w.__QM_EVENT__!("net-status", { online: false });
    expect(handler).not.toHaveBeenCalled();
  });
});
