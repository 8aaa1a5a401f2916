// A horizontal row of poster cards with arrows, fade masks and wheel scrolling. Long rows draw
// their cards in batches as the user scrolls towards the end.

import { useCallback, useEffect, useState, type ReactNode } from "react";
import { IconButton } from "./IconButton";
import { PosterCard } from "./Poster";
import { useRovingFocus } from "./useRovingFocus";
import { useI18n } from "./useI18n";
import { scrollBehavior } from "./motion";

const BATCH = 12;

export interface GameRowProps {
  id: string;
  title: string;
  titleLang?: string;
  ids: readonly string[];
  action?: ReactNode;
}

export function GameRow({ id, title, titleLang, ids, action }: GameRowProps) {
  const { t } = useI18n();
  const headingId = `row-${id}`;
  const [limit, setLimit] = useState(BATCH);
  const shown = Math.min(limit, ids.length);
  const { ref: trackRef, active, onFocus, onKeyDown } = useRovingFocus<HTMLUListElement>(shown, "row");
  const [viewport, setViewport] = useState<HTMLDivElement | null>(null);
  const [edges, setEdges] = useState({ start: true, end: true });
  // Rows far from the viewport skip rendering; reading their geometry would force the layout
  // they skip, so they are measured only once they come near.
  // Without IntersectionObserver every row counts as near.
  const [near, setNear] = useState(() => typeof IntersectionObserver === "undefined");

  useEffect(() => {
    const el = viewport;
    if (!el || typeof IntersectionObserver === "undefined") return;
    const io = new IntersectionObserver((entries) => setNear(entries.some((e) => e.isIntersecting)), {
      rootMargin: "300px 0px",
    });
    io.observe(el);
    return () => io.disconnect();
  }, [viewport]);

  const measure = useCallback(() => {
    const el = viewport;
    if (!el || !near) return;
    if (el.clientWidth === 0) return;
    const start = el.scrollLeft <= 2;
    const nearEnd = el.scrollLeft + el.clientWidth >= el.scrollWidth - 2;
    // More cards wait to be drawn while the end is less than a viewport away.
    if (shown < ids.length && el.scrollLeft + 2 * el.clientWidth >= el.scrollWidth) {
      setLimit((l) => Math.min(ids.length, l + BATCH));
    }
    const end = nearEnd && shown >= ids.length;
    setEdges((prev) => (prev.start === start && prev.end === end ? prev : { start, end }));
  }, [viewport, near, shown, ids.length]);

  useEffect(() => {
    // The row's scroll geometry exists only once it is drawn: measuring it is the effect's job.
    // eslint-disable-next-line react-hooks/set-state-in-effect
    measure();
  }, [measure]);

  useEffect(() => {
    const el = viewport;
    if (!el) return;
    el.addEventListener("scroll", measure, { passive: true });
    const ro = typeof ResizeObserver !== "undefined" ? new ResizeObserver(measure) : null;
    ro?.observe(el);
    return () => {
      el.removeEventListener("scroll", measure);
      ro?.disconnect();
    };
  }, [viewport, measure]);

  // The vertical wheel scrolls the row sideways, until the row is at its end; then the page.
  useEffect(() => {
    const el = viewport;
    if (!el) return;
    const onWheel = (e: WheelEvent) => {
      if (e.ctrlKey || e.shiftKey) return;
      if (Math.abs(e.deltaX) >= Math.abs(e.deltaY)) return;
      const max = el.scrollWidth - el.clientWidth;
      if (max <= 0) return;
      const delta = e.deltaMode === 1 ? e.deltaY * 32 : e.deltaY;
      if ((delta < 0 && el.scrollLeft <= 0) || (delta > 0 && el.scrollLeft >= max - 1)) return;
      e.preventDefault();
      el.scrollLeft += delta;
    };
    el.addEventListener("wheel", onWheel, { passive: false });
    return () => el.removeEventListener("wheel", onWheel);
  }, [viewport]);

  const scrollBy = (dir: 1 | -1) => {
    if (!viewport) return;
    viewport.scrollBy({ left: dir * viewport.clientWidth * 0.85, behavior: scrollBehavior() });
  };

  const scrollable = !(edges.start && edges.end);
  const vpClass = ["row__viewport", edges.start ? "" : "has-before", edges.end ? "" : "has-after"]
    .filter(Boolean)
    .join(" ");

  return (
    <section className="row" aria-labelledby={headingId}>
      <div className="row__head">
        <h2 className="row__title" id={headingId} lang={titleLang}>
          <bdi>{title}</bdi>
        </h2>
        {action}
        {scrollable ? (
          <div className="row__arrows">
            <IconButton
              className="icon-btn--sm"
              icon="chevronLeft"
              label={t.common.scrollPrevious}
              disabled={edges.start}
              onClick={() => scrollBy(-1)}
            />
            <IconButton
              className="icon-btn--sm"
              icon="chevronRight"
              label={t.common.scrollNext}
              disabled={edges.end}
              onClick={() => scrollBy(1)}
            />
          </div>
        ) : null}
      </div>
      <div className={vpClass} ref={setViewport}>
        <ul
          className="row__track"
          aria-labelledby={headingId}
          data-roving-row=""
          ref={trackRef}
          onFocus={onFocus}
          onKeyDown={onKeyDown}
        >
          {ids.slice(0, shown).map((gid, i) => (
            <li className="row__item" key={gid}>
              <PosterCard id={gid} tabIndex={i === active ? 0 : -1} />
            </li>
          ))}
        </ul>
      </div>
    </section>
  );
}
