// Where the focus goes when a dialog closes: back to the control that opened it, so the person
// goes on from where they were. When that control is gone (already, or once the action the
// dialog confirmed removes it: an uninstall takes "More actions" away when its reply comes),
// the focus would fall to the page's body; it goes to the dialog's fallback target instead.

export type FocusTarget = () => HTMLElement | null;

export function returnFocus(opener: HTMLElement | null, fallback?: FocusTarget): void {
  if (opener?.isConnected) {
    opener.focus({ preventScroll: true });
    if (fallback) followOpener(opener, fallback);
    return;
  }
  fallback?.()?.focus({ preventScroll: true });
}

/**
 * While the opener keeps the focus, its removal hands the focus to the fallback. The watch ends
 * as soon as the focus moves anywhere else.
 */
function followOpener(opener: HTMLElement, fallback: FocusTarget): void {
  const onFocusIn = (e: FocusEvent) => {
    if (e.target !== opener) stop();
  };
  const observer = new MutationObserver(() => {
    if (opener.isConnected) return;
    stop();
    const active = document.activeElement;
    if (active === null || active === document.body) fallback()?.focus({ preventScroll: true });
  });
  function stop() {
    observer.disconnect();
    document.removeEventListener("focusin", onFocusIn, true);
  }
  observer.observe(document.body, { childList: true, subtree: true });
  document.addEventListener("focusin", onFocusIn, true);
}
