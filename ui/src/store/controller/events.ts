// The shell's six events, each read and applied; a handler's fault never stops the next event.

import { EVENT_NAMES } from "../../ipc/types";
import {
  readGameView,
  readLibraryMove,
  readNetStatus,
  readSnapshot,
  readUpdater,
} from "../sanitize";
import type { ControllerContext } from "./context";
import type { LibraryMove } from "./libraryMove";
import type { Network } from "./network";
import type { Toasts } from "./toasts";
import type { Views } from "./views";

export type EventHandler = (name: string, payload: unknown) => void;

export function createEventHandler(
  ctx: ControllerContext,
  parts: { toasts: Toasts; views: Views; network: Network; libraryMove: LibraryMove },
): EventHandler {
  const { store, gameWords, words } = ctx;
  const { toasts, views, network, libraryMove } = parts;

  const eventHandlers: Record<(typeof EVENT_NAMES)[number], (payload: unknown) => void> = {
    "catalog-updated": (payload) => {
      const snap = readSnapshot(payload);
      if (!snap) return;
      views.stopCatalogTimeout();
      gameWords.heardAll();
      store.setState((s) => ({
        ...views.applyCatalog(s, snap.catalog === undefined ? s.catalog : snap.catalog, snap.games),
        net: snap.net ?? s.net,
        catalogTimedOut: false,
      }));
      if (snap.net) network.heardNet();
    },
    "net-status": (payload) => {
      const net = readNetStatus(payload);
      if (!net) return;
      const wasOffline = !ctx.state().net.online;
      store.setState({ net });
      if (wasOffline && net.online) toasts.pushToast("info", ctx.tr().t.net.backOnline);
      network.heardNet();
      views.armCatalogTimeout();
    },
    "game-changed": (payload) => {
      const view = readGameView(payload);
      if (!view) return;
      gameWords.heard(view.game_id);
      views.applyGameView(view);
    },
    // The game's new state arrives by "game-changed".
    "game-exited": () => undefined,
    "library-move": (payload) => {
      const progress = readLibraryMove(payload);
      if (progress) libraryMove.onLibraryMove(progress);
    },
    "updater-status": (payload) => {
      const updater = readUpdater(payload);
      if (!updater) return;
      words.heard("updater");
      store.setState({ updater });
    },
  };

  return (name, payload) => {
    const handler = (eventHandlers as Record<string, ((p: unknown) => void) | undefined>)[name];
    if (!handler) return;
    try {
      handler(payload);
    } catch (e) {
      // A handler bug must not stop the events that follow.
      console.error(`handling ${name} failed`, e);
    }
  };
}
