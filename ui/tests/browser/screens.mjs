// Every screen at the window's first size (1280 by 800) and its smallest (960 by 600), in
// French and in English: the screen draws its content, the interface speaks the language, the
// page never scrolls sideways, and a screenshot is kept for a person to look at.

import { join } from "node:path";
import { clickAimed } from "./pointer.mjs";
import { expect } from "./expect.mjs";

const LANGS = {
  fr: { locale: "fr-FR", nav: { home: "Accueil", games: "Jeux", library: "Bibliothèque", downloads: "Téléchargements", settings: "Paramètres" } },
  en: { locale: "en-US", nav: { home: "Home", games: "Games", library: "Library", downloads: "Downloads", settings: "Settings" } },
};

const SIZES = [
  { width: 1280, height: 800 },
  { width: 960, height: 600 },
];

// Each screen, the address that shows it and an element that proves its content is drawn.
const SCREENS = [
  { name: "home", hash: "/", nav: "home", ready: ".hero .hero__title" },
  { name: "games", hash: "/games", nav: "games", ready: ".grid .poster" },
  { name: "game", hash: "/game/lune-noire", nav: null, ready: "#detail-title" },
  { name: "library", hash: "/library", nav: "library", ready: ".lib-item" },
  { name: "downloads", hash: "/downloads", nav: "downloads", ready: ".dl-active, .dl-idle", before: "install" },
  { name: "settings", hash: "/settings", nav: "settings", ready: ".storage-bar" },
  // The gates, the empty states and the fatal screen.
  { name: "first-run-offline", hash: "/", nav: "home", ready: ".empty .btn--primary", query: "fake-catalog=none&fake-offline=1" },
  { name: "catalog-empty", hash: "/games", nav: "games", ready: ".empty", query: "fake-catalog=empty" },
  { name: "library-empty", hash: "/library", nav: "library", ready: ".empty", query: "fake-installed=0" },
  { name: "downloads-empty", hash: "/downloads", nav: "downloads", ready: ".empty" },
  { name: "game-not-found", hash: "/game/jeu-inconnu", nav: null, ready: "h1.empty__title" },
  // Without a bootstrap reply the page speaks the web view's own language.
  { name: "fatal", hash: "/", nav: null, ready: ".fatal button", query: "fake-fail=bootstrap", allowConsole: /^start-up failed/, browserLang: true },
];

export function screenCases(shotsDir) {
  const cases = [];
  for (const [lang, L] of Object.entries(LANGS)) {
    for (const size of SIZES) {
      for (const s of SCREENS) {
        cases.push({
          name: `screen ${s.name} ${lang} ${size.width}x${size.height}`,
          fn: async ({ open }) => {
            const page = await open({
              query: `fake-locale=${L.locale}${s.query ? `&${s.query}` : ""}`,
              hash: s.before ? "/game/les-jardins-de-verre" : s.hash,
              viewport: size,
              allowConsole: s.allowConsole,
            });
            if (s.before === "install") {
              // Something under way, so the downloads screen shows its card and figures.
              await clickAimed(page.locator('.detail__actions [data-action="install"]'));
              await page.locator(".detail__actions .btn--progress").waitFor();
              await page.locator(".topnav__link", { hasText: L.nav.downloads }).click();
            }
            await page.locator(s.ready).first().waitFor({ state: "visible" });
            if (s.before === "install") await page.locator(".speed-chart").waitFor({ timeout: 10000 });
            await page.evaluate(() => document.fonts.ready);
            const expectedLang = s.browserLang
              ? await page.evaluate(() => (/^fr\b/i.test(navigator.language) ? "fr" : "en"))
              : lang;
            expect(await page.evaluate(() => document.documentElement.lang)).toBe(expectedLang);
            if (s.nav) {
              const current = await page.locator('.topnav__link[aria-current="page"]').innerText();
              expect(current.trim().startsWith(L.nav[s.nav])).toBe(true);
            }
            const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
            expect(overflow <= 0).toBe(true, `the page scrolls sideways by ${overflow}px`);
            await page.waitForTimeout(250);
            await page.screenshot({ path: join(shotsDir, `${s.name}-${lang}-${size.width}x${size.height}.png`) });
          },
        });
      }
    }
  }
  return cases;
}
