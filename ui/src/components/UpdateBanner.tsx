// The launcher's own update, ready or installing, announced under the top bar.
//
// The strip sits above the screen, so its arrival pushes the whole screen down. A status that
// comes while a screen is shown therefore waits for the next screen (or the page's start) to
// show: the Play button under the pointer must not jump away in the instant it is clicked.
// It leaves at once when it has nothing more to say, which mostly follows the user's "Later".

import { useState } from "react";
import { fill } from "../i18n/i18n";
import { routeKey, useRoute } from "../router";
import { useStoreSelector } from "../store/uiStore";
import { Icon } from "./Icon";
import { usePending } from "./pending";
import { useI18n } from "./useI18n";
import { dismissUpdateBanner, updaterInstall } from "./ops";

export function UpdateBanner() {
  const { t } = useI18n();
  const status = useStoreSelector((s) => s.updater);
  const dismissed = useStoreSelector((s) => s.updateBannerDismissed);
  const installing = usePending("updater_install");
  const phase = useStoreSelector((s) => s.phase);
  const screen = `${phase}:${routeKey(useRoute().route)}`;
  const version = typeof status?.version === "string" ? status.version : "";
  const wanted =
    !!status && (status.state === "installing" || (status.state === "ready" && dismissed !== version));
  // The screen on which the banner was absent, which it may not join later.
  const [absentOn, setAbsentOn] = useState<string | null>(wanted ? null : screen);
  if (!wanted && absentOn !== screen) setAbsentOn(screen);
  if (wanted && absentOn !== null && absentOn !== screen) setAbsentOn(null);
  if (!status || !wanted || absentOn === screen) return null;
  const text =
    status.state === "installing"
      ? t.settings.updater.installing
      : version !== ""
        ? fill(t.updateBanner.ready, { v: version })
        : t.updateBanner.readyNoVersion;
  const blocked =
    status.blocked_reason === "tasks_active"
      ? t.settings.updater.blockedTasks
      : status.blocked_reason === "game_running"
        ? t.settings.updater.blockedGame
        : null;
  return (
    <div className="update-banner" role="status">
      <Icon name="sparkle" className="update-banner__icon" />
      <span className="update-banner__text">{text}</span>
      {blocked ? <span className="update-banner__blocked">{blocked}</span> : null}
      {status.state === "ready" ? (
        <span className="update-banner__actions">
          <button type="button" className="btn btn--solid btn--sm" disabled={installing} onClick={() => void updaterInstall()}>
            {t.updateBanner.restart}
          </button>
          <button type="button" className="btn btn--quiet btn--sm" onClick={() => dismissUpdateBanner(version)}>
            {t.common.later}
          </button>
        </span>
      ) : null}
    </div>
  );
}
