// Notifications at the bottom right. Each closes by itself after 6 s (10 s for errors); the
// timer stops while the pointer or the focus is inside the toast and restarts in full after.

import { useEffect, useRef, useState } from "react";
import { useStoreSelector, type Toast } from "../store/uiStore";
import { IconButton } from "./IconButton";
import { Icon, type IconName } from "./Icon";
import { useI18n } from "./useI18n";
import { dismissToast } from "./ops";

const TONE_ICON: Record<string, IconName> = { info: "info", success: "check", warning: "alert", error: "alert" };

export function ToastStack() {
  const toasts = useStoreSelector((s) => s.toasts);
  return (
    <div className="toasts" aria-live="polite">
      {toasts.map((toast) => (
        <ToastItem key={toast.id} toast={toast} />
      ))}
    </div>
  );
}

function ToastItem({ toast }: { toast: Toast }) {
  const { t } = useI18n();
  const [hover, setHover] = useState(false);
  const [focus, setFocus] = useState(false);
  const el = useRef<HTMLDivElement>(null);
  const held = hover || focus;
  const delay = toast.tone === "error" ? 10_000 : 6_000;

  useEffect(() => {
    if (held) return;
    const timer = window.setTimeout(() => dismissToast(toast.id), delay);
    return () => window.clearTimeout(timer);
  }, [held, delay, toast.id]);

  return (
    <div
      ref={el}
      className={`toast toast--${toast.tone}`}
      role={toast.tone === "error" ? "alert" : undefined}
      onPointerEnter={() => setHover(true)}
      onPointerLeave={() => setHover(false)}
      onFocus={() => setFocus(true)}
      onBlur={(e) => {
        if (!el.current?.contains(e.relatedTarget as Node | null)) setFocus(false);
      }}
    >
      <Icon name={TONE_ICON[toast.tone] ?? "info"} className="toast__icon" />
      <p className="toast__message">{toast.message}</p>
      {toast.action ? (
        <button
          type="button"
          className="btn btn--ghost btn--sm toast__action"
          onClick={() => {
            toast.action?.run();
            dismissToast(toast.id);
          }}
        >
          {toast.action.label}
        </button>
      ) : null}
      <IconButton
        className="icon-btn--sm icon-btn--quiet toast__close"
        icon="close"
        label={t.common.close}
        onClick={() => dismissToast(toast.id)}
      />
    </div>
  );
}
