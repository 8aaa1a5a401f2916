// Arrow-key navigation inside a grid or a row of cards. Only one card is in the Tab order (the
// last one focused), so Tab enters and leaves the whole group in one step.

import { useCallback, useRef, useState, type FocusEvent, type KeyboardEvent } from "react";
import { scrollBehavior } from "./motion";

function itemsOf(container: HTMLElement | null): HTMLElement[] {
  return container ? Array.from(container.querySelectorAll<HTMLElement>("[data-nav-item]")) : [];
}

function focusItem(el: HTMLElement): void {
  el.focus({ preventScroll: true });
  el.scrollIntoView({ block: "nearest", inline: "nearest", behavior: scrollBehavior() });
}

/** Number of leading items on the first line: those whose top equals the first one's. */
function columnsOf(items: HTMLElement[]): number {
  if (items.length === 0) return 1;
  const top = items[0].offsetTop;
  let n = 0;
  while (n < items.length && items[n].offsetTop === top) n++;
  return Math.max(1, n);
}

export function useRovingFocus<T extends HTMLElement>(count: number, mode: "grid" | "row") {
  const ref = useRef<T>(null);
  const [active, setActive] = useState(0);
  const current = Math.min(Math.max(0, active), Math.max(0, count - 1));

  const onFocus = useCallback((e: FocusEvent<T>) => {
    const items = itemsOf(ref.current);
    const i = items.indexOf(e.target as HTMLElement);
    if (i >= 0) setActive(i);
  }, []);

  const onKeyDown = useCallback(
    (e: KeyboardEvent<T>) => {
      if (e.altKey || e.ctrlKey || e.metaKey || e.shiftKey) return;
      const items = itemsOf(ref.current);
      const from = items.indexOf(document.activeElement as HTMLElement);
      if (from < 0) return;
      let to: number | null = null;
      switch (e.key) {
        case "ArrowRight":
          e.preventDefault();
          to = from + 1 < items.length ? from + 1 : null;
          break;
        case "ArrowLeft":
          e.preventDefault();
          to = from > 0 ? from - 1 : null;
          break;
        case "Home":
          e.preventDefault();
          to = 0;
          break;
        case "End":
          e.preventDefault();
          to = items.length - 1;
          break;
        case "ArrowDown":
        case "ArrowUp": {
          const down = e.key === "ArrowDown";
          if (mode === "grid") {
            e.preventDefault();
            const cols = columnsOf(items);
            const target = from + (down ? cols : -cols);
            if (target >= 0 && target < items.length) to = target;
            else if (down && Math.floor(from / cols) < Math.floor((items.length - 1) / cols)) to = items.length - 1;
          } else {
            const rows = Array.from(document.querySelectorAll<HTMLElement>("[data-roving-row]"));
            const here = rows.indexOf(ref.current as unknown as HTMLElement);
            const next = here < 0 ? undefined : rows[here + (down ? 1 : -1)];
            if (next) {
              e.preventDefault();
              const target =
                next.querySelector<HTMLElement>('[data-nav-item][tabindex="0"]') ??
                next.querySelector<HTMLElement>("[data-nav-item]");
              if (target) focusItem(target);
            }
          }
          break;
        }
        default:
          return;
      }
      if (to !== null && to !== from) {
        setActive(to);
        focusItem(items[to]);
      }
    },
    [mode],
  );

  return { ref, active: current, onFocus, onKeyDown };
}
