// A grid of poster cards. Large catalogs are drawn in pages: the first page at once, the next
// ones as the end of the grid comes near the viewport, so a catalog of thousands of games
// opens as fast as a small one.

import { useEffect, useRef, useState } from "react";
import { PosterCard } from "./Poster";
import { useRovingFocus } from "./useRovingFocus";

const FIRST_PAGE = 48;
const PAGE = 96;

export function GameGrid({ ids, label }: { ids: readonly string[]; label: string }) {
  const [limit, setLimit] = useState(FIRST_PAGE);
  const shown = Math.min(limit, ids.length);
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
