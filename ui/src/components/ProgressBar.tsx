// A progress bar for people and assistive technologies alike. The fill is clipped by the custom
// property --p (set through the style object, which the page's security policy allows).

import type { CSSProperties } from "react";

export function clampFraction(f: number | null | undefined): number {
  if (typeof f !== "number" || !Number.isFinite(f)) return 0;
  return Math.min(1, Math.max(0, f));
}

export function fillStyle(f: number | null | undefined): CSSProperties {
  return { "--p": String(clampFraction(f)) } as CSSProperties;
}

export interface ProgressBarProps {
  /** A fraction from 0 to 1, or null for an indeterminate bar. */
  value: number | null | undefined;
  label: string;
  size?: "sm" | "md" | "lg";
  className?: string;
}

export function ProgressBar({ value, label, size = "md", className }: ProgressBarProps) {
  const determinate = typeof value === "number";
  const classes = ["progress", `progress--${size}`];
  if (!determinate) classes.push("progress--indeterminate");
  if (className) classes.push(className);
  return (
    <div
      className={classes.join(" ")}
      role="progressbar"
      aria-label={label}
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={determinate ? Math.round(clampFraction(value) * 100) : undefined}
    >
      <span className="progress__fill" style={determinate ? fillStyle(value) : undefined} />
    </div>
  );
}
