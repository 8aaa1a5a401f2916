// A button that shows only an icon. Its label is both its accessible name and its tooltip, so
// the two cannot drift apart.
//
// The tooltip is the platform's (the title attribute) unless the caller asks for one drawn by
// the page: the desktop window keeps a platform tooltip on screen until the pointer moves, so
// a button that changes or disappears under a resting pointer (Pause becoming Resume, Cancel
// going away) would leave its old tooltip floating. A page-drawn tooltip goes with its button.

import type { ButtonHTMLAttributes, Ref } from "react";
import { Icon, type IconName } from "./Icon";

export interface IconButtonProps
  extends Omit<ButtonHTMLAttributes<HTMLButtonElement>, "type" | "title" | "aria-label" | "children"> {
  icon: IconName;
  label: string;
  /** Extra classes for the icon (a spinning refresh). */
  iconClassName?: string;
  /** "page" for a tooltip drawn by the page (see above); the platform's by default. */
  tip?: "platform" | "page";
  ref?: Ref<HTMLButtonElement>;
}

export function IconButton({ icon, label, className, iconClassName, tip = "platform", ref, ...rest }: IconButtonProps) {
  return (
    <button
      ref={ref}
      type="button"
      className={className ? `icon-btn ${className}` : "icon-btn"}
      aria-label={label}
      title={tip === "platform" ? label : undefined}
      data-tip={tip === "page" ? label : undefined}
      {...rest}
    >
      <Icon name={icon} className={iconClassName} />
    </button>
  );
}
