import type { Translator } from "../i18n/i18n";
import type { NetStatus } from "../ipc/types";
import { pushToast, refreshCatalog } from "./ops";

/** The retry of the offline chip and the catalog gate: a refresh, and a note if still offline. */
export async function retryCatalog(t: Translator["t"]): Promise<void> {
  const reply = (await refreshCatalog()) as NetStatus | null;
  if (reply && reply.online === false) pushToast("warning", t.net.stillOffline);
}
