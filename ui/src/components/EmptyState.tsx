import type { ReactNode } from "react";
import { Icon, type IconName } from "./Icon";

export function PixelMark() {
  return (
    <span className="pixel-mark" aria-hidden="true">
      {Array.from({ length: 9 }, (_, i) => (
        <span key={i} />
      ))}
    </span>
  );
}

export interface EmptyStateProps {
  title: string;
  hint?: string;
  actions?: ReactNode;
  icon?: IconName;
  level?: 1 | 2;
}

export function EmptyState({ title, hint, actions, icon, level = 2 }: EmptyStateProps) {
  const Heading = level === 1 ? "h1" : "h2";
  return (
    <section className="empty">
      <span className="empty__dots" aria-hidden="true" />
      {icon ? (
        <span className="empty__icon" aria-hidden="true">
          <Icon name={icon} />
        </span>
      ) : (
        <PixelMark />
      )}
      <Heading className="empty__title">{title}</Heading>
      {hint ? <p className="empty__hint">{hint}</p> : null}
      {actions ? <div className="empty__actions">{actions}</div> : null}
    </section>
  );
}
