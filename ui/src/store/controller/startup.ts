// Start-up: the bridge, the subscriptions to the events, and the bootstrap reply. Events that
// arrive before the bootstrap is applied wait for it; an abandoned attempt's handlers ignore
// whatever still reaches them.

import { EVENT_NAMES } from "../../ipc/types";
import { resolveLanguage } from "../../i18n/i18n";
import { readBootstrap } from "../sanitize";
import type { ControllerContext } from "./context";
import type { EventHandler } from "./events";
import type { Settings } from "./settings";
import type { Views } from "./views";

export interface Startup {
  /** Starts (or starts again: the fatal screen's retry) the page's link to the native side. */
  startApp(): Promise<void>;
  stopApp(): void;
}

function withTimeout<T>(p: Promise<T>, ms: number, what: string): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${what}: no answer`)), ms);
    p.then(
      (v) => {
        clearTimeout(timer);
        resolve(v);
      },
      (e: unknown) => {
        clearTimeout(timer);
        reject(e);
      },
    );
  });
}

export function createStartup(
  ctx: ControllerContext,
  parts: { views: Views; settings: Settings; handleEvent: EventHandler },
): Startup {
  const { store, startupTimeoutMs } = ctx;
  const { views, settings, handleEvent } = parts;
  let unsubscribes: (() => void)[] = [];
  // Start-up attempts: handlers of an abandoned attempt ignore what still reaches them.
  let attempt = 0;

  function stopApp(): void {
    views.stopCatalogTimeout();
    const offs = unsubscribes;
    unsubscribes = [];
    for (const off of offs) {
      try {
        off();
      } catch {
        // Unsubscribing is best effort: the next start subscribes anew.
      }
    }
  }

  async function startApp(): Promise<void> {
    const mine = ++attempt;
    stopApp();
    store.setState({ phase: "loading" });
    let applied = false;
    const queue: [string, unknown][] = [];
    try {
      const ipc = await withTimeout(ctx.getIpc(), startupTimeoutMs, "bridge");
      if (mine !== attempt) return;
      const subscriptions = EVENT_NAMES.map((name) =>
        ipc
          .listen(name, (payload) => {
            if (mine !== attempt) return;
            if (applied) handleEvent(name, payload);
            else queue.push([name, payload]);
          })
          .then((off) => {
            // A subscription that completes after its attempt was abandoned is ended at once.
            if (mine === attempt) unsubscribes.push(off);
            else off();
          }),
      );
      await withTimeout(Promise.all(subscriptions), startupTimeoutMs, "subscriptions");
      if (mine !== attempt) return;
      const reply = readBootstrap(await withTimeout(ipc.invoke("bootstrap", {}), startupTimeoutMs, "bootstrap"));
      if (mine !== attempt) return;
      if (!reply) throw new Error("malformed bootstrap reply");
      ctx.gameWords.heardAll();
      ctx.words.heard("net");
      ctx.words.heard("updater");
      settings.resetSettings(reply.settings);
      store.setState((s) => ({
        ...views.applyCatalog(s, reply.catalog, reply.games),
        phase: "ready",
        appVersion: reply.app_version,
        systemLocale: reply.system_locale,
        lang: resolveLanguage(reply.settings.language, reply.system_locale),
        settings: reply.settings,
        net: reply.net,
        updater: reply.updater,
      }));
      applied = true;
      for (const [name, payload] of queue.splice(0)) handleEvent(name, payload);
      views.armCatalogTimeout();
    } catch (e) {
      if (mine !== attempt) return;
      console.error("start-up failed", e);
      store.setState({ phase: "fatal" });
    }
  }

  return { startApp, stopApp };
}
