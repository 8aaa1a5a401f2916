// Closes a popover or menu: a pointer press outside its element ("outside") or Escape
// ("escape"). The owner returns the focus to its button after "escape".

import { useEffect, useEffectEvent, type RefObject } from "react";

export type DismissReason = "outside" | "escape";

export function useOutsideDismiss(
  open: boolean,
  ref: RefObject<HTMLElement | null>,
  onDismiss: (reason: DismissReason) => void,
): void {
  // The listeners call the owner's latest callback without being added again on each render.
  const dismiss = useEffectEvent(onDismiss);
  useEffect(() => {
    if (!open) return;
    const onPointer = (e: PointerEvent) => {
      const el = ref.current;
      if (el && e.target instanceof Node && !el.contains(e.target)) dismiss("outside");
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.preventDefault();
        dismiss("escape");
      }
    };
    document.addEventListener("pointerdown", onPointer, true);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("pointerdown", onPointer, true);
      document.removeEventListener("keydown", onKey);
    };
  }, [open, ref]);
}
