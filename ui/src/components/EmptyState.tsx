import type { ReactNode } from "react";
import { DEFAULT_GAMES_ROUTE, navigate } from "../router";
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

export interface EmptyScreenProps {
  /** The screen's own title, for assistive technologies; without it the empty state's title is the page heading. */
  screenTitle?: string;
  title: string;
  hint: string;
  icon?: IconName;
  /** The text of the button that leads to the games. */
  browseLabel: string;
}

/** A whole screen with nothing to show, whose way out is the list of games. */
export function EmptyScreen({ screenTitle, title, hint, icon, browseLabel }: EmptyScreenProps) {
  return (
    <div className="page-pad">
      {screenTitle ? <h1 className="sr-only">{screenTitle}</h1> : null}
      <EmptyState
        level={screenTitle ? 2 : 1}
        icon={icon}
        title={title}
        hint={hint}
        actions={
          <button type="button" className="btn btn--primary" onClick={() => navigate(DEFAULT_GAMES_ROUTE)}>
            {browseLabel}
          </button>
        }
      />
    </div>
  );
}
