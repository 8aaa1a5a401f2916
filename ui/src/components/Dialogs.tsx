// Modal dialogs on the platform's <dialog> element: focus is trapped by the platform, the
// element that opened the dialog gets the focus back (or, when it is gone, the dialog's
// fallback target: see focusReturn.ts), Escape and a click around the panel close it through
// the owner, and the content exists only while open.

import { useEffect, useEffectEvent, useId, useLayoutEffect, useRef, type MouseEvent, type ReactNode } from "react";
import { useI18n } from "./useI18n";
import { returnFocus, type FocusTarget } from "./focusReturn";

export interface ModalDialogProps {
  open: boolean;
  onClose: () => void;
  className?: string;
  labelledBy?: string;
  label?: string;
  /** Where the focus goes on closing when the control that opened the dialog is gone. */
  fallbackFocus?: FocusTarget;
  children: ReactNode;
}

export function ModalDialog({ open, onClose, className, labelledBy, label, fallbackFocus, children }: ModalDialogProps) {
  const ref = useRef<HTMLDialogElement>(null);
  const close = useEffectEvent(onClose);
  const fallback = useRef(fallbackFocus);
  useLayoutEffect(() => {
    fallback.current = fallbackFocus;
  });

  useLayoutEffect(() => {
    const d = ref.current;
    if (!open || !d) return;
    const previous = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    if (typeof d.showModal === "function") {
      if (!d.open) d.showModal();
    } else {
      d.setAttribute("open", "");
    }
    return () => {
      if (typeof d.close === "function" && d.open) d.close();
      else d.removeAttribute("open");
      returnFocus(previous, fallback.current);
    };
  }, [open]);

  // The platform may still close the dialog by itself (a repeated Escape); keep the owner in step.
  useEffect(() => {
    const d = ref.current;
    if (!d) return;
    const onNativeClose = () => {
      if (open) close();
    };
    d.addEventListener("close", onNativeClose);
    return () => d.removeEventListener("close", onNativeClose);
  }, [open]);

  const onClick = (e: MouseEvent<HTMLDialogElement>) => {
    if (e.target === e.currentTarget) onClose();
  };

  return (
    <dialog
      ref={ref}
      className={className ? `dialog ${className}` : "dialog"}
      aria-labelledby={labelledBy}
      aria-label={labelledBy ? undefined : label}
      aria-modal="true"
      onCancel={(e) => {
        e.preventDefault();
        onClose();
      }}
      onClick={onClick}
    >
      {open ? children : null}
    </dialog>
  );
}

export interface ConfirmDialogProps {
  open: boolean;
  title: string;
  body: ReactNode;
  confirmLabel: string;
  tone?: "primary" | "danger";
  confirmDisabled?: boolean;
  fallbackFocus?: FocusTarget;
  onConfirm: () => void;
  onCancel: () => void;
}

export function ConfirmDialog({
  open,
  title,
  body,
  confirmLabel,
  tone = "primary",
  confirmDisabled = false,
  fallbackFocus,
  onConfirm,
  onCancel,
}: ConfirmDialogProps) {
  const { t } = useI18n();
  const titleId = useId();
  return (
    <ModalDialog open={open} onClose={onCancel} labelledBy={titleId} fallbackFocus={fallbackFocus}>
      <div className="dialog__panel">
        <h2 className="dialog__title" id={titleId}>
          {title}
        </h2>
        <div className="dialog__body">{body}</div>
        <div className="dialog__actions">
          <button type="button" className="btn btn--ghost" onClick={onCancel}>
            {t.common.cancel}
          </button>
          <button
            type="button"
            className={`btn ${tone === "danger" ? "btn--danger" : "btn--primary"}`}
            disabled={confirmDisabled}
            onClick={onConfirm}
          >
            {confirmLabel}
          </button>
        </div>
      </div>
    </ModalDialog>
  );
}
