// The page's entry: mount the root, load the screens module, draw it, then start the app, so
// the frame is on screen (in its loading phase) before start-up talks to the shell.

import { StrictMode, type ComponentType } from "react";
import { createRoot } from "react-dom/client";
import "./styles/index.css";
import { uiController } from "./store/uiController";
import { bridgeKind } from "./ipc/ipc";

/** What the page shows when even its screens module cannot be loaded: text, never a blank page. */
function showLoadFailure(el: HTMLElement): void {
  const p = el.ownerDocument.createElement("p");
  p.className = "boot-failure";
  p.textContent = "QUELMORIA n'a pas pu démarrer. Redémarrez QUELMORIA.";
  el.replaceChildren(p);
}

export async function mount(doc: Document = document): Promise<void> {
  const el = doc.getElementById("root");
  if (!el) return;
  const root = createRoot(el);
  let App: ComponentType;
  try {
    App = (await import("./App")).default;
  } catch (e) {
    console.error("the screens module could not be loaded", e);
    root.unmount();
    showLoadFailure(el);
    return;
  }
  // The first frame that index.html carries leaves the document once its hand-over, which its
  // stylesheet times (first-frame.css), has ended.
  doc.querySelector(".boot")?.addEventListener("animationend", (e) => (e.currentTarget as Element).remove(), { once: true });
  root.render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
  await uiController.startApp();
  if (__QM_FAKE__ && bridgeKind === "fake") {
    const { mountMockPanel } = await import("./mock/MockPanel");
    await mountMockPanel(doc);
  }
}

void mount();
