// Why the launcher's update waits, as the update banner and the settings screen say it: the
// native side's reason, shown only while its cause still holds.

import { updateBlockHolds } from "../domain/screenRules";
import { notableViews } from "../store/viewIndex";
import type { UiState } from "../store/uiStore";

export function shownUpdateBlock(s: UiState): "tasks_active" | "game_running" | null {
  const reason = s.updater?.blocked_reason ?? null;
  if (reason === null) return null;
  return updateBlockHolds(reason, notableViews(s.views), s.libraryMove !== null) ? reason : null;
}
