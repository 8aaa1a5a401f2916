// The launcher's own update, ready or installing, announced under the top bar.

import { fill } from "../i18n/i18n";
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
  if (!status || (status.state !== "ready" && status.state !== "installing")) return null;
  const version = typeof status.version === "string" ? status.version : "";
  if (status.state === "ready" && dismissed === version) return null;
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
