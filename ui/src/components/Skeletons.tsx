// Loading placeholders: shapes only, hidden from assistive technologies, which read the one
// status text instead.

import type { ReactNode } from "react";
import { useI18n } from "./useI18n";

function SkeletonFrame({ children, className }: { children: ReactNode; className?: string }) {
  const { t } = useI18n();
  return (
    <div className={className} aria-busy="true">
      <span className="sr-only" role="status">
        {t.catalog.loading}
      </span>
      <div aria-hidden="true" className="skeleton-page">
        {children}
      </div>
    </div>
  );
}

function Block({ kind }: { kind: string }) {
  return <span className={`skeleton skeleton--${kind}`} />;
}

function PosterBlocks({ count }: { count: number }) {
  return (
    <>
      {Array.from({ length: count }, (_, i) => (
        <Block key={i} kind="poster" />
      ))}
    </>
  );
}

export function HomeSkeleton({ hero = true }: { hero?: boolean }) {
  return (
    <SkeletonFrame>
      {hero ? <Block kind="hero" /> : null}
      <div className="skeleton-rows">
        {[0, 1].map((r) => (
          <div className="skeleton-row" key={r}>
            <Block kind="heading" />
            <div className="skeleton-row__track">
              <PosterBlocks count={8} />
            </div>
          </div>
        ))}
      </div>
    </SkeletonFrame>
  );
}

export function GamesSkeleton() {
  return (
    <SkeletonFrame className="page-pad">
      <Block kind="title" />
      <div className="skeleton-chips">
        {Array.from({ length: 6 }, (_, i) => (
          <Block key={i} kind="chip" />
        ))}
      </div>
      <div className="grid grid--skeleton">
        <PosterBlocks count={14} />
      </div>
    </SkeletonFrame>
  );
}

export function ListSkeleton({ items = 3 }: { items?: number }) {
  return (
    <SkeletonFrame className="page-pad">
      <Block kind="title" />
      <div className="skeleton-list">
        {Array.from({ length: items }, (_, i) => (
          <Block key={i} kind="item" />
        ))}
      </div>
    </SkeletonFrame>
  );
}

export function DetailSkeleton() {
  return (
    <SkeletonFrame className="page-pad">
      <div className="skeleton-detail">
        <Block kind="poster" />
        <div className="skeleton-detail__intro">
          <Block kind="chip" />
          <Block kind="title" />
          <Block kind="line" />
          <span className="skeleton skeleton--line skeleton--short" />
          <Block kind="button" />
        </div>
      </div>
    </SkeletonFrame>
  );
}
