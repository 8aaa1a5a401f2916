// The launcher's own update, ready or installing, announced at the top of the screen.
//
// The banner stands in the flow, above the screen's heading, and never over the screen. It often
// arrives while a screen is in use (the update downloads after start-up): it then takes its place
// above the screen and the window scrolls by its height in the same frame, so nothing on screen
// moves between the user's aim and click; it is seen on scrolling up and on the next screen. Its
// buttons take clicks only once it has been there for a moment.

import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { fill } from "../i18n/i18n";
import { routeKey, useRoute } from "../router";
import { useStoreSelector } from "../store/uiStore";
import { Icon } from "./Icon";
import { usePending } from "./pending";
import { shownUpdateBlock } from "./updateBlock";
import { useI18n } from "./useI18n";
import { dismissUpdateBanner, updaterInstall } from "./ops";
import { pinnedBarBottom } from "./usePinnedBar";

/** How long a banner that just arrived lets clicks through to what lies under it. */
export const BANNER_ARMING_MS = 600;

/** A banner that arrived while a screen was in use: that screen, and where its window stood. */
interface LateArrival {
  screen: string;
  scrollY: number;
}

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

  // A banner that comes with the start-up reply arrives with the screen's content and needs no
  // care; one that comes later is put above a screen already in use. The scroll position is
  // read here, before the banner enters the document, so that the browser's own scroll
  // anchoring, where it has it, cannot be counted twice.
  const [shown, setShown] = useState(visible);
  const [phaseBefore, setPhaseBefore] = useState(phase);
  const [late, setLate] = useState<LateArrival | null>(null);
  const [arriving, setArriving] = useState(false);
  if (visible !== shown || phase !== phaseBefore) {
    setShown(visible);
    setPhaseBefore(phase);
    if (visible !== shown) {
      const isLate = visible && phaseBefore === "ready";
      setLate(isLate ? { screen, scrollY: window.scrollY } : null);
      setArriving(isLate);
    }
  }
  // The room kept under a late banner is for the screen it arrived on only.
  if (late && late.screen !== screen) setLate(null);

  const banner = useRef<HTMLDivElement>(null);
  const compensated = useRef<LateArrival | null>(null);
  useLayoutEffect(() => {
    if (!late || compensated.current === late || !banner.current) return;
    compensated.current = late;
    window.scrollTo({ top: late.scrollY + banner.current.offsetHeight, behavior: "instant" });
  }, [late]);
  // Scrolled out of view, wholly or in part, the banner may still change height (a reason to wait
  // shown or gone, the install begun): the window follows, so the screen stays where the person
  // sees it. Only a banner seen whole moves what is under it, as any text that changes in view.
  useLayoutEffect(() => {
    const el = banner.current;
    if (!el || typeof ResizeObserver !== "function") return;
    let height = el.offsetHeight;
    const observer = new ResizeObserver(() => {
      const next = el.offsetHeight;
      const grown = next - height;
      height = next;
      if (grown !== 0 && el.getBoundingClientRect().top < pinnedBarBottom()) {
        window.scrollBy({ top: grown, behavior: "instant" });
      }
    });
    observer.observe(el);
    return () => observer.disconnect();
  }, [visible]);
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
      ref={banner}
      className={`update-banner${late ? " update-banner--late" : ""}${arriving ? " update-banner--arriving" : ""}`}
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
