// A grid of poster cards. Large catalogs are drawn in pages: the first page at once, the next
// ones as the end of the grid comes near the viewport, so a catalog of thousands of games
// opens as fast as a small one. Back and forward find the grid as long as it was when the user
// left it, so the page can scroll back to the same card.

import { useEffect, useRef, useState } from "react";
import { getRouterState, useRoute } from "../router";
import { PosterCard } from "./Poster";
import { useRovingFocus } from "./useRovingFocus";

export const FIRST_PAGE = 48;
const PAGE = 96;

// Cards drawn per address, for the addresses seen last (typing a query makes one per letter).
const drawnByHash = new Map<string, number>();
const REMEMBERED_ADDRESSES = 64;

function rememberDrawn(hash: string, count: number): void {
  drawnByHash.delete(hash);
  drawnByHash.set(hash, count);
  if (drawnByHash.size > REMEMBERED_ADDRESSES) drawnByHash.delete(drawnByHash.keys().next().value!);
}

/** The first page, or on back and forward as many cards as the address last showed. */
function initialLimit(): number {
  const { hash, kind } = getRouterState();
  return kind === "pop" ? Math.max(FIRST_PAGE, drawnByHash.get(hash) ?? 0) : FIRST_PAGE;
}

export function GameGrid({ ids, label }: { ids: readonly string[]; label: string }) {
  const [limit, setLimit] = useState(initialLimit);
  const shown = Math.min(limit, ids.length);
  const { hash } = useRoute();
  useEffect(() => rememberDrawn(hash, shown), [hash, shown]);
  const { ref, active, onFocus, onKeyDown } = useRovingFocus<HTMLUListElement>(shown, "grid");
  const sentinel = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const el = sentinel.current;
    if (!el || shown >= ids.length || typeof IntersectionObserver === "undefined") return;
    const io = new IntersectionObserver(
      (entries) => {
        if (entries.some((e) => e.isIntersecting)) setLimit((l) => l + PAGE);
      },
      { rootMargin: "1200px 0px" },
    );
    io.observe(el);
    return () => io.disconnect();
  }, [shown, ids.length]);

  return (
    <>
      <ul className="grid" aria-label={label} data-results="" ref={ref} onFocus={onFocus} onKeyDown={onKeyDown}>
        {ids.slice(0, shown).map((id, i) => (
          <li className="grid__item" key={id}>
            <PosterCard id={id} tabIndex={i === active ? 0 : -1} />
          </li>
        ))}
      </ul>
      {shown < ids.length ? <div className="grid__more" ref={sentinel} aria-hidden="true" /> : null}
    </>
  );
}
