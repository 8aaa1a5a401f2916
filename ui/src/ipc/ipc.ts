// Bridge selection: one bridge per page, created on first use; every caller shares the same
// pending result.
//
// Inside the desktop shell (window.webkit.messageHandlers.qm exists) the desktop adapter is
// used. Elsewhere (a page opened from the development server in a browser, or a test build) the
// development fake stands in, but only in development and test builds: in the shipped page the
// `__QM_FAKE__` branch is constant-false and the fake's modules are never emitted, so a page
// without the shell simply has no bridge and start-up shows the fatal screen.

import type { Ipc } from "./types";

export type { Ipc };

export interface WebkitMessageHandler {
  postMessage(message: unknown): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { qm?: WebkitMessageHandler } };
    __QM_EVENT__?: (name: string, payload: unknown) => void;
  }
}

/** True when the page runs inside the desktop shell. */
export function hasDesktopBridge(w: Window = window): boolean {
  return typeof w.webkit?.messageHandlers?.qm?.postMessage === "function";
}

/** Which bridge `getIpc` made: "desktop", "fake" or null before the first call succeeds. */
export let bridgeKind: "desktop" | "fake" | null = null;

let pending: Promise<Ipc> | null = null;

async function createIpc(): Promise<Ipc> {
  if (hasDesktopBridge()) {
    const { createDesktopIpc } = await import("./desktopIpc");
    bridgeKind = "desktop";
    return createDesktopIpc(window);
  }
  if (__QM_FAKE__) {
    const { getFakeBackend } = await import("../mock/mock");
    bridgeKind = "fake";
    return (await getFakeBackend()).ipc;
  }
  throw new Error("no bridge to the desktop shell");
}

/** The page's bridge. A failed attempt is forgotten so that a retry can try again. */
export function getIpc(): Promise<Ipc> {
  if (!pending) {
    pending = createIpc();
    pending.catch(() => {
      pending = null;
    });
  }
  return pending;
}

/** Tests: forget the bridge. */
export function resetIpcForTests(): void {
  pending = null;
  bridgeKind = null;
}
