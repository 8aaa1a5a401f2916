// One intention, one action. A double or triple click is several clicks: when the first one
// changes what lies under the pointer (Pause becomes Resume, the next download's row moves up
// under Cancel, Install becomes the progress button that leads to Downloads), the rest of the
// same clicking would act on what the person never aimed at. So a control
//   - takes a click that continues a double or triple click (detail > 1) only when the first
//     click of that series landed on it, as it is now, and it has not acted on that series yet;
//   - ignores pointer clicks for a double click's interval after it appeared (or became another
//     control in the same place) and after it acted.
// Keyboard activation (detail 0) always acts: a key press is an intention of its own.
//
// Usage: const guard = useSingleIntent(identity); <button onClick={guard(run)}>
// `identity` names what the control does (e.g. "pause", "resume", the main action's kind): a
// new identity counts as a new control appearing, even where the element is reused.

import { useCallback, useLayoutEffect, useRef, type MouseEvent } from "react";

/**
 * The double-click interval. The page cannot read the system's setting; this is the longest of
 * the usual defaults (400 ms on GNOME, 500 ms on Windows).
 */
export const DOUBLE_CLICK_MS = 500;

/** The first click (detail 1) of the latest series: where it landed and when. */
let firstClick: { target: EventTarget | null; at: number } | null = null;

if (typeof window !== "undefined") {
  // Seen before any control's own handler, wherever the click lands (also outside controls).
  window.addEventListener(
    "click",
    (e) => {
      if (e.detail === 1) firstClick = { target: e.target, at: performance.now() };
    },
    { capture: true },
  );
}

export function useSingleIntent(identity: string): (act: () => void) => (e: MouseEvent<HTMLElement>) => void {
  const appearedAt = useRef(Number.NEGATIVE_INFINITY);
  const actedAt = useRef(Number.NEGATIVE_INFINITY);

  useLayoutEffect(() => {
    appearedAt.current = performance.now();
  }, [identity]);

  return useCallback(
    (act: () => void) => (e: MouseEvent<HTMLElement>) => {
      const now = performance.now();
      if (e.detail === 0) {
        actedAt.current = now;
        act();
        return;
      }
      if (now - appearedAt.current < DOUBLE_CLICK_MS || now - actedAt.current < DOUBLE_CLICK_MS) return;
      if (e.detail > 1) {
        const first = firstClick;
        const aimed =
          first !== null &&
          first.target instanceof Node &&
          e.currentTarget.contains(first.target) &&
          first.at >= appearedAt.current &&
          actedAt.current < first.at;
        if (!aimed) return;
      }
      actedAt.current = now;
      act();
    },
    [],
  );
}
