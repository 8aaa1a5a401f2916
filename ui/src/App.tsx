// The screens module: the frame (skip link, top bar, update banner, screen, toasts) and the
// screen of the current route. The main module loads it on demand and renders `App`.

import { useEffect, useLayoutEffect, useRef } from "react";
import { getRouterState, navigate, routeKey, useRoute, type RouterState } from "./router";
import { useStoreSelector } from "./store/uiStore";
import { TopBar } from "./components/TopBar";
import { UpdateBanner } from "./components/UpdateBanner";
import { ToastStack } from "./components/ToastStack";
import { ForgetQuestion } from "./components/ForgetQuestion";
import { FatalScreen } from "./components/FatalScreen";
import { setNavigator } from "./components/ops";
import { useI18n } from "./components/useI18n";
import { HomeScreen } from "./screens/HomeScreen";
import { GamesScreen } from "./screens/GamesScreen";
import { GameDetailScreen } from "./screens/GameDetailScreen";
import { LibraryScreen } from "./screens/LibraryScreen";
import { DownloadsScreen } from "./screens/DownloadsScreen";
import { SettingsScreen } from "./screens/SettingsScreen";

// The controller's toasts reach the settings route through the router, not the window's address.
setNavigator({ openSettings: () => navigate({ name: "settings" }) });

function pathOf(hash: string): string {
  const cut = hash.indexOf("?");
  return cut < 0 ? hash : hash.slice(0, cut);
}

function isSearchField(el: Element | null): boolean {
  return el instanceof HTMLInputElement && el.type === "search";
}

/**
 * Back and forward return to where the list was; any other move starts at the top with the
 * focus on the main area, except while the user types in the search field.
 */
function useScrollRestoration(router: RouterState): void {
  const positions = useRef(new Map<string, number>());
  const previous = useRef(router);

  useEffect(() => {
    let frame = 0;
    const onScroll = () => {
      if (frame) return;
      frame = requestAnimationFrame(() => {
        frame = 0;
        positions.current.set(getRouterState().hash, window.scrollY);
      });
    };
    window.addEventListener("scroll", onScroll, { passive: true });
    return () => {
      window.removeEventListener("scroll", onScroll);
      if (frame) cancelAnimationFrame(frame);
    };
  }, []);

  useLayoutEffect(() => {
    const before = previous.current;
    previous.current = router;
    if (before.hash === router.hash) return;
    if (router.kind === "replace" && pathOf(before.hash) === pathOf(router.hash)) return;
    if (router.kind === "pop") {
      window.scrollTo({ top: positions.current.get(router.hash) ?? 0, behavior: "instant" });
      return;
    }
    window.scrollTo({ top: 0, behavior: "instant" });
    if (!isSearchField(document.activeElement)) {
      document.getElementById("main")?.focus({ preventScroll: true });
    }
  }, [router]);
}

function Screen({ router }: { router: RouterState }) {
  const route = router.route;
  switch (route.name) {
    case "home":
      return <HomeScreen />;
    case "games":
      return <GamesScreen route={route} />;
    case "game":
      return <GameDetailScreen id={route.id} />;
    case "library":
      return <LibraryScreen />;
    case "downloads":
      return <DownloadsScreen />;
    case "settings":
      return <SettingsScreen />;
  }
}

export function App() {
  const { t, lang } = useI18n();
  const phase = useStoreSelector((s) => s.phase);
  const router = useRoute();
  useScrollRestoration(router);

  useEffect(() => {
    document.documentElement.lang = lang;
  }, [lang]);

  if (phase === "fatal") return <FatalScreen />;

  return (
    <>
      <a
        className="skip-link"
        href="#main"
        onClick={(e) => {
          e.preventDefault();
          document.getElementById("main")?.focus();
        }}
      >
        {t.app.skipToContent}
      </a>
      <TopBar />
      <main className="main" id="main" tabIndex={-1}>
        <UpdateBanner />
        <div className="screen" key={routeKey(router.route)}>
          <Screen router={router} />
        </div>
      </main>
      <ToastStack />
      <ForgetQuestion />
    </>
  );
}

export default App;
