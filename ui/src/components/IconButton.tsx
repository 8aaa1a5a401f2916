// A button that shows only an icon. Its label is both its accessible name and its tooltip, so
// the two cannot drift apart.

import type { ButtonHTMLAttributes, Ref } from "react";
import { Icon, type IconName } from "./Icon";

export interface IconButtonProps
  extends Omit<ButtonHTMLAttributes<HTMLButtonElement>, "type" | "title" | "aria-label" | "children"> {
  icon: IconName;
  label: string;
  /** Extra classes for the icon (a spinning refresh). */
  iconClassName?: string;
  ref?: Ref<HTMLButtonElement>;
}

export function IconButton({ icon, label, className, iconClassName, ref, ...rest }: IconButtonProps) {
  return (
    <button
      ref={ref}
      type="button"
      className={className ? `icon-btn ${className}` : "icon-btn"}
      aria-label={label}
      title={label}
      {...rest}
    >
      <Icon name={icon} className={iconClassName} />
    </button>
  );
}
