// The frame around the screens at any text size: the top bar's controls and each screen's head
// stay inside the window when the person's text size is larger or the page is zoomed; the update
// banner never lies over a screen's heading; the activity pill takes no room in the navigation
// and moves none of its links.

import { join } from "node:path";
import { expect, until } from "./expect.mjs";
import { clickAimed } from "./pointer.mjs";

const LOCALES = { fr: "fr-FR", en: "en-US" };

// Window sizes and text sizes. The text size is the person's default font size (what a larger
// text setting changes); a page zoomed to 200 % in a 960 by 600 window lays out like a 480 by 300
// one at twice the pixel density.
const TEXT_SIZES = [
  { name: "960x600 text 150%", viewport: { width: 960, height: 600 }, scale: 1.5 },
  { name: "960x600 text 200%", viewport: { width: 960, height: 600 }, scale: 2 },
  { name: "1280x800 text 200%", viewport: { width: 1280, height: 800 }, scale: 2 },
  { name: "960x600 zoom 200%", viewport: { width: 480, height: 300 }, scale: 1 },
];

// Each screen, its address, what proves it is drawn, and its head: the blocks whose controls
// must stay inside the window.
const SCREENS = [
  { name: "home", hash: "/", ready: ".hero__title", head: ".hero__content" },
  { name: "games", hash: "/games", ready: ".grid .poster", head: ".page-head, .toolbar" },
  { name: "game", hash: "/game/lune-noire", ready: "#detail-title", head: ".detail__inner > .btn, .detail__intro" },
  { name: "library", hash: "/library", ready: ".lib-item", head: ".page-head" },
  { name: "downloads", hash: "/downloads", ready: ".empty", head: ".empty" },
  { name: "settings", hash: "/settings", ready: ".storage-bar", head: ".settings > .page-title" },
  // Offline, the bar's end holds the offline chip and its retry button beside the search.
  { name: "games-offline", hash: "/games", query: "fake-offline=1", ready: ".offline__chip", head: ".page-head, .toolbar" },
];

/** Sets the person's default font size for the page (16 px is 100 %). */
export async function setTextScale(page, scale) {
  if (scale === 1) return;
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Page.setFontSizes", { fontSizes: { standard: Math.round(16 * scale), fixed: Math.round(13 * scale) } });
  await cdp.detach();
}

// In the page: every control of the top bar and of the screen's head whose box is not wholly
// inside the window (the top bar's measured at the top of the page, where it is always shown).
function controlsOutside(headSelector) {
  window.scrollTo(0, 0);
  const width = window.innerWidth;
  const controls = "a[href], button, input, select, [tabindex]:not([tabindex='-1'])";
  const name = (el) => `${el.tagName.toLowerCase()}.${[...el.classList].join(".")} "${(el.textContent || el.getAttribute("aria-label") || "").trim().slice(0, 20)}"`;
  const out = [];
  const check = (el, height) => {
    const r = el.getBoundingClientRect();
    if (r.width === 0 && r.height === 0) return;
    if (r.left < 0 || r.right > width || r.top < 0 || (height !== null && r.bottom > height)) {
      out.push(`${name(el)} at ${Math.round(r.left)},${Math.round(r.top)} ${Math.round(r.width)}x${Math.round(r.height)}`);
    }
  };
  for (const el of document.querySelectorAll(`.topbar :is(${controls})`)) check(el, window.innerHeight);
  for (const head of document.querySelectorAll(headSelector)) {
    // A head control is inside the window once scrolled to: only the sides count.
    for (const el of [head, ...head.querySelectorAll(controls)]) check(el, null);
  }
  const overflow = document.documentElement.scrollWidth - width;
  if (overflow > 0) out.push(`the page scrolls sideways by ${overflow}px`);
  return out;
}

function textSizeCases(shotsDir) {
  const cases = [];
  for (const size of TEXT_SIZES) {
    for (const [lang, locale] of Object.entries(LOCALES)) {
      for (const s of SCREENS) {
        cases.push({
          name: `frame at ${size.name}: ${s.name} ${lang} keeps its controls in the window`,
          fn: async ({ open }) => {
            const page = await open({ query: `fake-locale=${locale}${s.query ? `&${s.query}` : ""}`, hash: s.hash, viewport: size.viewport });
            await setTextScale(page, size.scale);
            await page.locator(s.ready).first().waitFor({ state: "visible" });
            await page.evaluate(() => document.fonts.ready);
            expect(await page.evaluate(controlsOutside, s.head)).toEqual([]);
            // The folded search field opens inside the window too.
            await page.locator(".search__input").focus();
            expect(await page.evaluate(controlsOutside, ".search")).toEqual([]);
            await page.locator(".search__input").blur();
            if (s.query) {
              // And so does the offline chip's panel.
              await page.locator(".offline__chip").click();
              await page.locator(".popover").waitFor();
              // Measured at rest: the panel's entry animation moves it for a few frames.
              await page.locator(".popover").evaluate((el) => Promise.all(el.getAnimations().map((a) => a.finished)));
              expect(await page.evaluate(controlsOutside, ".popover")).toEqual([]);
              await page.keyboard.press("Escape");
            }
            await page.screenshot({ path: join(shotsDir, `text-${s.name}-${lang}-${size.name.replace(/%/g, "").replace(/ /g, "-")}.png`) });
          },
        });
      }
    }
  }
  return cases;
}

// A bar short enough stays pinned while the page scrolls; one that wrapped onto rows taking more
// than a quarter of the window scrolls away with the page, leaving the screen its room.
function pinningCases() {
  const rows = [
    { name: "960x600 text 100%", viewport: { width: 960, height: 600 }, scale: 1, pinned: true },
    { name: "1280x800 text 150%", viewport: { width: 1280, height: 800 }, scale: 1.5, pinned: true },
    { name: "960x600 text 200%", viewport: { width: 960, height: 600 }, scale: 2, pinned: false },
  ];
  return rows.map((r) => ({
    name: `top bar at ${r.name} ${r.pinned ? "stays pinned" : "scrolls away"}`,
    fn: async ({ open }) => {
      const page = await open({ query: "fake-locale=fr-FR", hash: "/games", viewport: r.viewport });
      await setTextScale(page, r.scale);
      await page.locator(".grid .poster").first().waitFor();
      await page.evaluate(() => document.fonts.ready);
      await page.evaluate(() => window.scrollTo(0, 1000));
      const bar = await page.locator(".topbar").evaluate((el) => el.getBoundingClientRect().toJSON());
      expect(bar.top === 0).toBe(r.pinned, `bar at ${bar.top}, ${bar.height} tall`);
      // What scrolls into view stops below the pinned bar only.
      const pad = await page.evaluate(() => parseFloat(getComputedStyle(document.documentElement).scrollPaddingTop));
      const rem = await page.evaluate(() => parseFloat(getComputedStyle(document.documentElement).fontSize));
      expect(Math.round(pad)).toBe(Math.round((r.pinned ? bar.height : 0) + rem));
    },
  }));
}

const EN = "fake-locale=en-US";
const controls = (page, fn, arg) => page.evaluate(([f, a]) => window.__QM_FAKE_CONTROLS__[f](...(a ?? [])), [fn, arg]);
const READY_UPDATE = { state: "ready", current_version: "1.0.0", version: "1.1.0", notes: null, progress: 1, blocked_reason: null, error: null };
const box = (locator) => locator.boundingBox();

function bannerCases() {
  const cases = [];
  // The screen open when the banner arrives, scrolled down first or not, at the window's
  // smallest size and with large text.
  const rows = [
    { screen: "library", hash: "/library", ready: ".lib-item", scrolled: false, scale: 1 },
    { screen: "library", hash: "/library", ready: ".lib-item", scrolled: true, scale: 1 },
    { screen: "downloads", hash: "/downloads", ready: ".empty", scrolled: false, scale: 1 },
    { screen: "games", hash: "/games", ready: ".grid .poster", scrolled: true, scale: 2 },
  ];
  for (const r of rows) {
    cases.push({
      name: `update banner arriving on ${r.screen}${r.scrolled ? " scrolled down" : ""}${r.scale !== 1 ? " with text 200%" : ""}: the heading stays below it`,
      fn: async ({ open }) => {
        const page = await open({ query: EN, hash: r.hash, viewport: { width: 960, height: 600 } });
        await setTextScale(page, r.scale);
        await page.locator(r.ready).first().waitFor();
        const heading = page.locator(".screen h1").first();
        if (r.scrolled) await page.evaluate(() => window.scrollTo(0, 150));
        const before = await box(heading);
        await controls(page, "emit", ["updater-status", READY_UPDATE]);
        const banner = page.locator(".update-banner");
        await banner.waitFor({ state: "attached" });
        // Nothing on screen moved on its arrival, nor when the banner, out of view, changes height.
        expect(Math.round((await box(heading)).y)).toBe(Math.round(before.y));
        const readyHeight = (await box(banner)).height;
        await controls(page, "emit", ["updater-status", { ...READY_UPDATE, state: "installing" }]);
        await until(() => banner.locator("button").count(), (n) => n === 0, 3000, "the installing banner");
        expect((await box(banner)).height !== readyHeight).toBe(true, "the installing banner has a height of its own");
        expect(Math.round((await box(heading)).y)).toBe(Math.round(before.y));
        await page.evaluate(() => window.scrollTo(0, 0));
        const [b, h, bar] = [await box(banner), await box(heading), await box(page.locator(".topbar"))];
        expect(b.y >= bar.y + bar.height - 1).toBe(true, `banner at ${b.y}, under a bar ending at ${bar.y + bar.height}`);
        expect(h.y >= b.y + b.height).toBe(true, `heading at ${h.y}, banner ${b.y}..${b.y + b.height}`);
        // Coming back to the screen shows it the same way.
        await page.locator(".topnav__link").first().click();
        await page.locator(".hero__title").waitFor();
        await page.goBack();
        await page.locator(r.ready).first().waitFor();
        await page.evaluate(() => window.scrollTo(0, 0));
        const [b2, h2] = [await box(banner), await box(heading)];
        expect(h2.y >= b2.y + b2.height).toBe(true, `after coming back: heading at ${h2.y}, banner ${b2.y}..${b2.y + b2.height}`);
      },
    });
  }
  return cases;
}

function pillCases() {
  return [
    {
      name: "activity pill: no room kept in the navigation, and its arrival moves no link",
      fn: async ({ open }) => {
        const page = await open({ query: EN, hash: "/game/les-jardins-de-verre", viewport: { width: 960, height: 600 } });
        const links = page.locator(".topnav__link");
        await links.first().waitFor();
        const boxes = () => links.evaluateAll((els) => els.map((e) => e.getBoundingClientRect()).map((r) => [r.x, r.y, r.width, r.height].map(Math.round)));
        const idle = await boxes();
        // Between two links, no more room than the list's own spacing.
        const spacing = await page.locator("#root .topnav__list").evaluate((el) => parseFloat(getComputedStyle(el).columnGap));
        const gaps = idle.slice(1).map((b, i) => b[0] - (idle[i][0] + idle[i][2]));
        expect(gaps.every((g) => g <= spacing + 1)).toBe(true, `gaps ${gaps} over the spacing ${spacing}`);
        const linkTexts = await links.evaluateAll((els) =>
          els.map((e) => {
            const range = document.createRange();
            range.selectNodeContents(e.firstChild);
            const r = range.getBoundingClientRect();
            return e.getBoundingClientRect().right - r.right;
          }),
        );
        const padding = await links.first().evaluate((el) => parseFloat(getComputedStyle(el).paddingRight));
        expect(linkTexts.every((g) => g <= padding + 1)).toBe(true, `room after a link's text ${linkTexts}, padding ${padding}`);
        // A download runs, then waits: the pill shows, and every link keeps its box.
        await clickAimed(page.locator('.detail__actions [data-action="install"]'));
        const pill = page.locator(".nav-pill");
        await until(() => pill.innerText().catch(() => ""), (t) => /%/.test(t), 8000, "the pill's percentage");
        expect(await boxes()).toEqual(idle);
        const [p, downloads] = [await box(pill), await box(links.nth(3))];
        expect(p.x >= downloads.x && p.x + p.width <= downloads.x + downloads.width + 1).toBe(true, "the pill lies over the downloads link");
        // It covers none of the link's text.
        const text = await links.nth(3).evaluate((el) => {
          const range = document.createRange();
          range.selectNodeContents(el.firstChild);
          const r = range.getBoundingClientRect();
          return { y: r.y, x: r.x, right: r.right };
        });
        expect(p.y + p.height <= text.y + 1).toBe(true, `pill ${p.y}..${p.y + p.height} over the text from ${text.y}`);
        await clickAimed(page.locator('.detail__actions [data-control="pause"]'));
        await until(() => pill.innerText().catch(() => ""), (t) => t === "1", 5000, "one waiting task");
        expect(await boxes()).toEqual(idle);
      },
    },
  ];
}

export function frameCases(shotsDir) {
  return [...textSizeCases(shotsDir), ...pinningCases(), ...bannerCases(), ...pillCases()];
}
