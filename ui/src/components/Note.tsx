// A short remark in a tinted box with its icon: a game's state, a reason an action is refused.

import type { ReactNode } from "react";
import type { NoteTone } from "../domain/screenRules";
import { Icon, type IconName } from "./Icon";

export function Note({ tone, icon, children }: { tone?: NoteTone; icon: IconName; children: ReactNode }) {
  return (
    <p className={tone ? `note note--${tone}` : "note"}>
      <Icon name={icon} />
      <span>{children}</span>
    </p>
  );
}
