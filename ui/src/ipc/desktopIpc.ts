// The desktop adapter: the page's side of the bridge to the GTK/WebKit shell.
//
// Commands: window.webkit.messageHandlers.qm.postMessage({cmd, args}) returns a promise that
// resolves with the command's JSON reply or rejects with an Error whose message is JSON text:
// {"code","message"} for a core error, a JSON string for the router's own refusals. Whatever
// comes back is handed to normalizeError, so the controller only ever sees {code, message}.
//
// Events: the page may use only "plugin:event|listen" and "plugin:event|unlisten". The shell
// delivers an event by calling window.__QM_EVENT__(name, payload), which this adapter defines
// before its first subscription. One shell subscription is kept per event name, however many
// handlers listen to it.

import { normalizeError } from "../domain/domain";
import type { CommandName, Commands, EventName, Ipc } from "./types";
import type { WebkitMessageHandler } from "./ipc";

type Handler = (payload: unknown) => void;

/** The value a rejection carries: its message parsed as JSON when it is JSON text. */
export function rejectionValue(reason: unknown): unknown {
  const text =
    reason instanceof Error ? reason.message : typeof reason === "string" ? reason : undefined;
  if (text === undefined) return reason;
  try {
    return JSON.parse(text) as unknown;
  } catch {
    return text;
  }
}

/** Event payloads normally arrive as values; a shell that sends JSON text is read too. */
function payloadValue(payload: unknown): unknown {
  if (typeof payload !== "string") return payload;
  try {
    const v = JSON.parse(payload) as unknown;
    return typeof v === "object" ? v : payload;
  } catch {
    return payload;
  }
}

export function createDesktopIpc(w: Window): Ipc {
  const handlers = new Map<string, Set<Handler>>();

  const post = (cmd: string, args: object): Promise<unknown> => {
    const qm: WebkitMessageHandler | undefined = w.webkit?.messageHandlers?.qm;
    if (!qm) return Promise.reject(normalizeError({ code: "unknown", message: "no bridge" }));
    let sent: Promise<unknown>;
    try {
      sent = Promise.resolve(qm.postMessage({ cmd, args }));
    } catch (e) {
      sent = Promise.reject(e);
    }
    return sent.then(
      (reply) => (reply === undefined ? null : reply),
      (reason: unknown) => {
        throw normalizeError(rejectionValue(reason));
      },
    );
  };

  // Defined before the first listen, as the shell expects. Each handler runs on its own so that
  // one that throws does not keep the others from their event.
  w.__QM_EVENT__ = (name: string, payload: unknown) => {
    const set = handlers.get(name);
    if (!set) return;
    const value = payloadValue(payload);
    for (const h of [...set]) {
      try {
        h(value);
      } catch (e) {
        console.error(`event handler for ${name} failed`, e);
      }
    }
  };

  return {
    invoke<C extends CommandName>(cmd: C, args: Commands[C]["args"]) {
      return post(cmd, args ?? {});
    },
    async listen(event: EventName, handler: Handler) {
      let set = handlers.get(event);
      const first = !set || set.size === 0;
      if (!set) {
        set = new Set();
        handlers.set(event, set);
      }
      set.add(handler);
      if (first) {
        try {
          await post("plugin:event|listen", { event });
        } catch (e) {
          set.delete(handler);
          throw e;
        }
      }
      let active = true;
      return () => {
        if (!active) return;
        active = false;
        const current = handlers.get(event);
        if (!current) return;
        current.delete(handler);
        if (current.size === 0) {
          handlers.delete(event);
          // The page no longer needs these events; a refusal here changes nothing for it.
          post("plugin:event|unlisten", { event }).catch(() => undefined);
        }
      };
    },
  };
}
