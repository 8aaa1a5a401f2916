// The launcher's own update, ready or installing, announced under the top bar.
//
// It often arrives while a screen is in use (the update downloads after start-up). A banner put
// into the flow then would push the screen down between the user's aim and click, so a late
// banner lies over the top of the screen it arrives on, and its buttons take clicks only once it
// has been on screen for a moment; the next screen makes room for it in the flow.

import { useEffect, useState } from "react";
import { fill } from "../i18n/i18n";
import { routeKey, useRoute } from "../router";
import { useStoreSelector } from "../store/uiStore";
import { Icon } from "./Icon";
import { usePending } from "./pending";
import { shownUpdateBlock } from "./updateBlock";
import { useI18n } from "./useI18n";
import { dismissUpdateBanner, updaterInstall } from "./ops";

/** How long a banner that just arrived lets clicks through to what lies under it. */
export const BANNER_ARMING_MS = 600;

export function UpdateBanner() {
  const { t } = useI18n();
  const status = useStoreSelector((s) => s.updater);
  const dismissed = useStoreSelector((s) => s.updateBannerDismissed);
  const phase = useStoreSelector((s) => s.phase);
  const installing = usePending("updater_install");
  const block = useStoreSelector(shownUpdateBlock);
  const screen = routeKey(useRoute().route);
  const version = status && typeof status.version === "string" ? status.version : "";
  const visible =
    !!status &&
    (status.state === "installing" || (status.state === "ready" && dismissed !== version));

  // The screen a late banner arrived on (null: the banner is in the flow). A banner that comes
  // with the start-up reply arrives with the screen's content and takes its place at once.
  const [shown, setShown] = useState(visible);
  const [phaseBefore, setPhaseBefore] = useState(phase);
  const [lateOn, setLateOn] = useState<string | null>(null);
  const [arriving, setArriving] = useState(false);
  if (visible !== shown || phase !== phaseBefore) {
    setShown(visible);
    setPhaseBefore(phase);
    if (visible !== shown) {
      const late = visible && phaseBefore === "ready";
      setLateOn(late ? screen : null);
      setArriving(late);
    }
  }
  const over = visible && lateOn === screen;
  useEffect(() => {
    if (!arriving) return;
    const timer = setTimeout(() => setArriving(false), BANNER_ARMING_MS);
    return () => clearTimeout(timer);
  }, [arriving]);

  if (!status || !visible) return null;
  const text =
    status.state === "installing"
      ? t.settings.updater.installing
      : version !== ""
        ? fill(t.updateBanner.ready, { v: version })
        : t.updateBanner.readyNoVersion;
  const blocked =
    block === "tasks_active" ? t.settings.updater.blockedTasks : block === "game_running" ? t.settings.updater.blockedGame : null;
  return (
    <div
      className={`update-banner${over ? " update-banner--over" : ""}${over && arriving ? " update-banner--arriving" : ""}`}
      role="status"
    >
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
