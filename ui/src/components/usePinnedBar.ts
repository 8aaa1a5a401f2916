// Whether the top bar stays pinned to the top of the window while the page scrolls.
//
// The bar wraps onto more rows when its links and search do not fit in one (a small window, a
// large text size, a zoomed page). A bar that takes a large part of the window would then leave
// little room for the screen under it, so past a share of the window's height it scrolls away
// with the page instead. The height the pinned bar covers is published as `--frame-top` on the
// document, for what must scroll into view below it.

import { useLayoutEffect, useState, type RefObject } from "react";

/** The largest share of the window's height that a pinned bar may cover. */
export const PINNED_BAR_MAX_SHARE = 0.25;

export function barStaysPinned(barHeight: number, windowHeight: number): boolean {
  return barHeight <= windowHeight * PINNED_BAR_MAX_SHARE;
}

/** Where the window's view begins under the pinned bar (0 when the bar scrolls with the page). */
export function pinnedBarBottom(): number {
  return parseFloat(document.documentElement.style.getPropertyValue("--frame-top")) || 0;
}

export function usePinnedBar(bar: RefObject<HTMLElement | null>): boolean {
  const [pinned, setPinned] = useState(true);
  useLayoutEffect(() => {
    const el = bar.current;
    if (!el) return;
    const measure = () => {
      const height = el.getBoundingClientRect().height;
      const keep = barStaysPinned(height, window.innerHeight);
      setPinned(keep);
      document.documentElement.style.setProperty("--frame-top", `${keep ? height : 0}px`);
    };
    measure();
    // ResizeObserver is missing from older engines and from the unit tests' document.
    const observer = typeof ResizeObserver === "function" ? new ResizeObserver(measure) : null;
    observer?.observe(el);
    window.addEventListener("resize", measure);
    return () => {
      observer?.disconnect();
      window.removeEventListener("resize", measure);
      document.documentElement.style.removeProperty("--frame-top");
    };
  }, [bar]);
  return pinned;
}
