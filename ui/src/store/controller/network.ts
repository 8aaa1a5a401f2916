// The network's status and the catalog's retry.

import type { NetStatus } from "../../ipc/types";
import { normalizeError } from "../../domain/domain";
import { readNetStatus } from "../sanitize";
import type { ControllerContext } from "./context";
import type { Toasts } from "./toasts";
import type { Views } from "./views";

/**
 * How long a retry waits for the fetch it woke before it calls the service still unreachable.
 * The native side answers "refresh_catalog" with the status it read before the fetch, and the
 * catalog thread says nothing when a fetch fails while already offline: the only word of a
 * failed retry is silence. This is the transport's connection time-out; a service that has not
 * answered by then is not reachable for the player.
 */
export const RETRY_VERDICT_MS = 15_000;

export interface Network {
  /** A network status arrived (an event or a snapshot): it is the waiting retries' outcome. */
  heardNet(): void;
  /** The retry's outcome: the network status once the fetch it woke has answered. */
  refreshCatalog(): Promise<NetStatus | null>;
}

export function createNetwork(ctx: ControllerContext, toasts: Toasts, views: Views): Network {
  const { store, words } = ctx;
  // Retries waiting for the network's next word.
  const netWaiters = new Set<() => void>();

  function heardNet(): void {
    words.heard("net");
    for (const wake of [...netWaiters]) wake();
  }

  /** Resolves at the network's next word, or after `ms` without one. */
  function nextNetWord(ms: number): Promise<void> {
    return new Promise((resolve) => {
      const wake = () => {
        clearTimeout(timer);
        netWaiters.delete(wake);
        resolve();
      };
      const timer = setTimeout(wake, ms);
      netWaiters.add(wake);
    });
  }

  async function refreshCatalog(): Promise<NetStatus | null> {
    if (ctx.state().syncing) return null;
    store.setState({ syncing: true, catalogTimedOut: false });
    try {
      const ticket = words.send();
      const reply = readNetStatus(await ctx.send("refresh_catalog", {}));
      if (!reply) return null;
      // The reply is the status read before the fetch it woke. It is news only when nothing
      // newer came meanwhile; while it says offline, the fetch's own word is awaited.
      if (!words.isStale("net", ticket)) {
        words.heard("net", ticket);
        store.setState({ net: reply });
        views.armCatalogTimeout();
        if (!reply.online) await nextNetWord(RETRY_VERDICT_MS);
      }
      return ctx.state().net;
    } catch (e) {
      toasts.toastCommandError(normalizeError(e));
      return null;
    } finally {
      store.setState({ syncing: false });
    }
  }

  return { heardNet, refreshCatalog };
}
