// The storage figures and the clearing of the cache.

import type { StorageInfo } from "../../ipc/types";
import { fill } from "../../i18n/i18n";
import { readStorage } from "../sanitize";
import { pendingKey, type ControllerContext } from "./context";
import type { CommandRunner } from "./commands";
import type { Toasts } from "./toasts";

export interface Storage {
  loadStorage(): Promise<StorageInfo | null>;
  /** Clears the cache and says how much it freed. */
  clearCache(): Promise<void>;
}

export function createStorage(ctx: ControllerContext, toasts: Toasts, commands: CommandRunner): Storage {
  const { store, words } = ctx;

  /** Storage figures from a command sent at `ticket`, unless newer ones arrived meanwhile. */
  function receiveStorage(storage: StorageInfo, ticket: number): void {
    if (words.isStale("storage", ticket)) return;
    words.heard("storage", ticket);
    store.setState({ storage });
  }

  async function loadStorage(): Promise<StorageInfo | null> {
    const ticket = words.send();
    const storage = readStorage(await commands.runCommand("get_storage_info", {}));
    if (storage) receiveStorage(storage, ticket);
    return storage;
  }

  async function clearCache(): Promise<void> {
    const key = pendingKey("clear_cache");
    if (ctx.state().pending.has(key)) return;
    ctx.setPending(key, true);
    let before: number | null;
    let storage: StorageInfo | null;
    try {
      // What the clear frees is measured against figures read before it: while the screen's
      // own figures are still on their way, they are read first.
      before = ctx.state().storage?.cache_bytes ?? (await loadStorage())?.cache_bytes ?? null;
      const ticket = words.send();
      storage = readStorage(await commands.runCommand("clear_cache", {}));
      if (storage) receiveStorage(storage, ticket);
    } finally {
      ctx.setPending(key, false);
    }
    // Without figures from before the clear, what it freed is unknown: better no toast than a
    // wrong one.
    if (!storage || before === null) return;
    const freed = Math.max(0, before - storage.cache_bytes);
    const { t, fmt } = ctx.tr();
    if (freed > 0) toasts.pushToast("success", fill(t.settings.storage.cacheCleared, { size: fmt.bytes(freed) }));
    else toasts.pushToast("success", t.settings.storage.cacheEmpty);
  }

  return { loadStorage, clearCache };
}
