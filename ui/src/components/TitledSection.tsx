// A part of a screen named by its own heading, so assistive technologies list it by that name.

import type { ReactNode } from "react";

export interface TitledSectionProps {
  /** The heading's id, unique on the screen. */
  id: string;
  className: string;
  title: ReactNode;
  children: ReactNode;
}

export function TitledSection({ id, className, title, children }: TitledSectionProps) {
  return (
    <section className={className} aria-labelledby={id}>
      <h2 className="section-title" id={id}>
        {title}
      </h2>
      {children}
    </section>
  );
}
