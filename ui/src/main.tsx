// The page's entry: mount the root, load the screens module on demand, then start the app.
// The frame is on screen (in its loading phase) before start-up talks to the shell.

import { StrictMode, Suspense, lazy } from "react";
import { createRoot } from "react-dom/client";
import "./styles/index.css";
import { uiController } from "./store/uiController";
import { bridgeKind } from "./ipc/ipc";

const App = lazy(() => import("./App"));

export async function mount(doc: Document = document): Promise<void> {
  const el = doc.getElementById("root");
  if (!el) return;
  const root = createRoot(el);
  root.render(
    <StrictMode>
      <Suspense fallback={null}>
        <App />
      </Suspense>
    </StrictMode>,
  );
  await uiController.startApp();
  if (__QM_FAKE__ && bridgeKind === "fake") {
    const { mountMockPanel } = await import("./mock/MockPanel");
    await mountMockPanel(doc);
  }
}

void mount();
