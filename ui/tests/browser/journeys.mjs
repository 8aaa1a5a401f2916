// The main journeys, each run by pointer and by keyboard: `act` clicks in one mode and focuses
// then presses Enter in the other, so both ways of using the page are proven on the same path.

import { expect, until } from "./expect.mjs";
import { AIM_MS, clickAimed, pause } from "./pointer.mjs";

const EN = "fake-locale=en-US";

function act(mode, locator) {
  return mode === "pointer" ? clickAimed(locator) : locator.focus().then(() => locator.press("Enter"));
}

const hashOf = (page) => page.evaluate(() => location.hash);
const toastTexts = (page) => page.locator(".toast .toast__message").allInnerTexts();

async function waitHash(page, want) {
  return until(() => hashOf(page), (h) => (want instanceof RegExp ? want.test(h) : h === want), 5000, `hash ${want}`);
}

async function waitToast(page, part, ms = 8000) {
  return until(() => toastTexts(page), (list) => list.some((t) => t.includes(part)), ms, `toast "${part}"`);
}

/** Every toast shown from now on (toasts close, so the list on screen alone forgets some). */
async function recordToasts(page) {
  await page.evaluate(() => {
    window.__qmToasts = [];
    new MutationObserver(() => {
      for (const el of document.querySelectorAll(".toast .toast__message")) {
        if (!window.__qmToasts.includes(el.textContent)) window.__qmToasts.push(el.textContent);
      }
    }).observe(document.body, { childList: true, subtree: true, characterData: true });
  });
  return () => page.evaluate(() => window.__qmToasts);
}

const controls = (page, fn, arg) => page.evaluate(([f, a]) => window.__QM_FAKE_CONTROLS__[f](...(a ?? [])), [fn, arg]);

// Stems of the long texts and the reversed title of the fake's hostile catalog.
const HOSTILE_STEMS = ["Paper Comets", "Interminable", "INTERMINABLE", "Accrochelongue", "Descriptionlongue", "Configurationlongue", "Nouveautelongue", "Categorielongue", "Pegilong"];

/**
 * In the page: every text and label holding one of the catalog texts sets it apart (an isolating
 * element, or isolate marks inside a label), and no line of it, nor its element, is wider than
 * the window; the page itself does not scroll sideways.
 */
function checkCatalogTexts(stems) {
  const width = window.innerWidth;
  const problems = [];
  const holds = (text) => stems.some((s) => text.includes(s));
  const marked = (text) => stems.every((s) => !text.includes(s) || new RegExp(`\u2068[^\u2069]*${s}`).test(text));
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const text = node.textContent ?? "";
    if (!holds(text)) continue;
    const el = node.parentElement;
    const name = `${el.tagName.toLowerCase()}.${[...el.classList].join(".")} "${text.slice(0, 24)}"`;
    if (!/isolate|plaintext/.test(getComputedStyle(el).unicodeBidi) && !marked(text)) problems.push(`not isolated: ${name}`);
    const range = document.createRange();
    range.selectNodeContents(node);
    const widest = Math.max(0, ...[...range.getClientRects()].map((r) => r.width), el.getBoundingClientRect().width);
    if (widest > width) problems.push(`${Math.round(widest)}px wide: ${name}`);
  }
  for (const el of document.querySelectorAll("[aria-label], [title], [alt]")) {
    for (const attr of ["aria-label", "title", "alt"]) {
      const value = el.getAttribute(attr);
      if (value && holds(value) && !marked(value)) problems.push(`${attr} not isolated: "${value.slice(0, 24)}"`);
    }
  }
  const overflow = document.documentElement.scrollWidth - width;
  if (overflow > 0) problems.push(`the page scrolls sideways by ${overflow}px`);
  return problems;
}

function hostileSnapshot() {
  const image = (url) => ({ url, width: 360, height: 480 });
  const game = {
    id: "sans-affiche",
    title: { fr: "Sans affiche", en: null },
    short_description: { fr: "", en: null },
    description: null,
    categories: [7],
    poster: { small: image("/introuvable-small.webp"), large: image("/introuvable-large.webp") },
    banner: null,
    screenshots: [],
    has_trailer: false,
    players: null,
    controller_support: null,
    age_rating: null,
    min_requirements: null,
    release_date: null,
    published_at: "",
    updated_at: "",
    position: 1,
    release: null,
    unexpected_member: { nested: true },
  };
  return {
    catalog: {
      schema: 1,
      generated_at: "",
      new_badge_days: 30,
      launcher: { latest_version: null },
      categories: [{ id: 7, slug: "etrange", name: { fr: "<em>Étrange</em>", en: null }, position: 1 }],
      featured_game_id: null,
      games: [game],
    },
    net: { online: true, last_sync_at: null },
    games: [{ game_id: "sans-affiche", state: "mystery_state", installed: null, task: null }],
  };
}

export function journeys() {
  return [
    {
      name: "browse the catalog and open a game",
      async fn({ open, mode }) {
        const page = await open({ query: EN, hash: "/" });
        await page.locator(".hero__title").waitFor();
        if (mode === "pointer") {
          await page.locator(".topnav__link", { hasText: "Games" }).click();
          await page.locator(".grid .poster").first().waitFor();
          await page.locator(".chip", { hasText: "Puzzle" }).click();
          await waitHash(page, "#/games?cat=reflexion");
          expect(await page.locator(".page-sub").innerText()).toBe("5 games");
          await page.selectOption("#games-sort", "title");
          await waitHash(page, "#/games?cat=reflexion&sort=title");
          await page.locator(".search__input").click();
          await page.keyboard.type("moon");
          await waitHash(page, "#/games?cat=reflexion&sort=title&q=moon");
          await page.locator(".chip", { hasText: "All" }).click();
          await waitHash(page, "#/games?sort=title&q=moon");
          await page.locator(".grid .poster").first().click();
        } else {
          await page.keyboard.press("/");
          expect(await page.evaluate(() => document.activeElement?.className)).toContain("search__input");
          await page.keyboard.type("moon");
          await waitHash(page, "#/games?q=moon");
          expect(await page.locator("h1.page-title").innerText()).toContain("moon");
          await page.keyboard.press("ArrowDown");
          expect(await page.evaluate(() => document.activeElement?.classList.contains("poster"))).toBe(true);
          await page.keyboard.press("Enter");
        }
        await waitHash(page, "#/game/lune-noire");
        expect(await page.locator("#detail-title").innerText()).toBe("Black Moon");
        // Back returns to the results, and the field shows their query again.
        await page.goBack();
        await page.locator(".grid .poster").first().waitFor();
        expect(await page.locator(".search__input").inputValue()).toBe("moon");
      },
    },
    {
      name: "install, pause, resume and cancel a download",
      async fn({ open, mode }) {
        const page = await open({ query: EN, hash: "/game/les-jardins-de-verre" });
        const actions = page.locator(".detail__actions");
        await act(mode, actions.locator('[data-action="install"]'));
        const progress = actions.locator(".btn--progress");
        await until(() => progress.getAttribute("data-state"), (s) => s === "downloading", 8000, "downloading");
        await act(mode, actions.locator('[data-control="pause"]'));
        await until(() => progress.getAttribute("data-state"), (s) => s === "paused", 5000, "paused");
        // The top bar counts the paused task as waiting.
        expect(await page.locator(".nav-pill").innerText()).toBe("1");
        await act(mode, actions.locator('[data-control="resume"]'));
        await until(() => progress.getAttribute("data-state"), (s) => s === "downloading" || s === "queued", 5000, "resumed");
        await act(mode, actions.locator('[data-control="cancel"]'));
        await actions.locator('[data-action="install"]').waitFor();
        await act(mode, page.locator(".topnav__link", { hasText: "Downloads" }));
        await page.locator(".dl-item--cancelled").waitFor();
        expect(await page.locator(".dl-idle").count()).toBe(1);
        expect(await page.locator(".toast--error").count()).toBe(0);
      },
    },
    {
      name: "install to the end, follow it on the downloads screen, then play",
      async fn({ open, mode }) {
        const page = await open({ query: EN, hash: "/game/les-jardins-de-verre" });
        await act(mode, page.locator('.detail__actions [data-action="install"]'));
        await act(mode, page.locator(".topnav__link", { hasText: "Downloads" }));
        await page.locator(".dl-active").waitFor();
        await until(() => page.locator(".speed-chart").count(), (n) => n === 1, 8000, "speed chart");
        await controls(page, "setSpeed", [400]);
        await waitToast(page, "is ready to play");
        await page.locator(".dl-item--completed").waitFor();
        await act(mode, page.locator(".toast .toast__action", { hasText: "Play" }));
        await act(mode, page.locator(".dl-item--completed .dl-item__title a"));
        await page.locator('.detail__actions [data-action="running"]').waitFor();
        expect(await page.locator('.detail__actions [data-action="running"]').isDisabled()).toBe(true);
        await controls(page, "stopGames");
        await page.locator('.detail__actions [data-action="play"]').waitFor();
        await act(mode, page.locator('.detail__actions [data-action="play"]'));
        await page.locator(".detail .note", { hasText: "The game is running" }).waitFor();
      },
    },
    {
      name: "uninstall through the more-actions menu",
      async fn({ open, mode }) {
        const page = await open({ query: EN, hash: "/game/pixel-odyssee" });
        const more = page.locator(".menu > .icon-btn");
        await more.waitFor();
        if (mode === "pointer") {
          await more.click();
          await page.locator('.menu__item[data-item="uninstall"]').click();
        } else {
          await more.focus();
          await page.keyboard.press("ArrowDown");
          expect(await page.evaluate(() => document.activeElement?.getAttribute("data-item"))).toBe("verify");
          await page.keyboard.press("End");
          expect(await page.evaluate(() => document.activeElement?.getAttribute("data-item"))).toBe("uninstall");
          await page.keyboard.press("Enter");
        }
        const dialog = page.locator("dialog.dialog[open]");
        await dialog.waitFor();
        // The search shortcut does nothing while a dialog is open.
        await page.keyboard.press("Control+k");
        expect(await page.evaluate(() => !!document.activeElement?.closest("dialog"))).toBe(true);
        // Escape closes the dialog and gives the focus back to the menu button.
        await page.keyboard.press("Escape");
        await until(() => dialog.count(), (n) => n === 0, 3000, "dialog closed");
        expect(await page.evaluate(() => document.activeElement?.getAttribute("aria-haspopup"))).toBe("menu");
        await more.click();
        await page.locator('.menu__item[data-item="uninstall"]').click();
        await act(mode, dialog.locator(".btn--danger"));
        await waitToast(page, "was uninstalled");
        await page.locator('.detail__actions [data-action="install"]').waitFor();
        expect(await page.locator(".menu").count()).toBe(0);
        // The menu button that opened the dialog went with the uninstall: the focus goes to the
        // game's new main action, not to the page's body.
        const focused = () => page.evaluate(() => document.activeElement?.getAttribute("data-action") ?? document.activeElement?.tagName);
        await until(focused, (a) => a === "install", 3000, "focus on Install");
      },
    },
    {
      name: "a missing drive's answer to an uninstall reaches the person after they left the game's page",
      async fn({ open, mode }) {
        const page = await open({ query: EN, hash: "/game/pixel-odyssee" });
        const more = page.locator(".menu > .icon-btn");
        await more.waitFor();
        await controls(page, "loseDrive", ["pixel-odyssee"]);
        // The answer takes long enough for the person to leave the page first, even on a
        // machine busy with other work (once the answer's dialog is up, the page is inert).
        await controls(page, "setLatency", [5000]);
        await more.click();
        await page.locator('.menu__item[data-item="uninstall"]').click();
        const dialog = page.locator("dialog.dialog[open]");
        await act(mode, dialog.locator(".btn--danger"));
        await until(() => dialog.count(), (n) => n === 0, 3000, "dialog closed");
        // Left before the answer came.
        await act(mode, page.locator(".topnav__link", { hasText: "Library" }));
        await waitHash(page, "#/library");
        await dialog.locator(".dialog__title", { hasText: "Forget" }).waitFor({ timeout: 15000 });
        expect(await hashOf(page)).toBe("#/library");
        await controls(page, "setLatency", [40]);
        await act(mode, dialog.locator(".btn--danger"));
        await waitToast(page, "was removed from the library");
        expect(await dialog.count()).toBe(0);
      },
    },
    {
      name: "change the interface language",
      async fn({ open, mode }) {
        const page = await open({ query: EN, hash: "/settings" });
        const select = page.locator("#settings-lang");
        await select.waitFor();
        expect(await select.inputValue()).toBe("system");
        expect(await page.locator("#settings-lang option").first().innerText()).toBe("System language (English)");
        if (mode === "pointer") await page.selectOption("#settings-lang", "fr");
        else {
          await select.focus();
          await page.keyboard.press("ArrowDown");
        }
        await until(() => page.evaluate(() => document.documentElement.lang), (l) => l === "fr", 5000, "lang fr");
        expect(await page.locator('.topnav__link[aria-current="page"]').innerText()).toBe("Paramètres");
        expect(await page.locator("#settings-language").innerText()).toBe("Langue");
        if (mode === "pointer") await page.selectOption("#settings-lang", "en");
        else await page.keyboard.press("ArrowDown");
        await until(() => page.evaluate(() => document.documentElement.lang), (l) => l === "en", 5000, "lang en");
      },
    },
    {
      name: "choose a library folder and move the games",
      async fn({ open, mode }) {
        const page = await open({ query: EN, hash: "/settings" });
        const change = page.locator('[data-action="change-library"]');
        await change.waitFor();
        // A cancelled picker opens no dialog.
        await controls(page, "setChosenFolder", [null]);
        await act(mode, change);
        await page.waitForTimeout(300);
        expect(await page.locator("dialog[open]").count()).toBe(0);
        // A folder too small for the installed games cannot take them, but can take the setting alone.
        await controls(page, "setChosenFolder", [{ path: "/mnt/petit", free_bytes: 1024 }]);
        await act(mode, change);
        const dialog = page.locator("dialog.dialog[open]");
        await dialog.waitFor();
        await dialog.locator(".note--danger").waitFor();
        expect(await dialog.locator(".btn--primary").isDisabled()).toBe(true);
        await act(mode, dialog.locator(".btn--ghost"));
        await until(() => dialog.count(), (n) => n === 0, 3000, "dialog closed");
        await controls(page, "setChosenFolder", [{ path: "/mnt/jeux", free_bytes: 800 * 1024 ** 3 }]);
        await act(mode, change);
        await dialog.waitFor();
        expect(await dialog.locator(".paths").innerText()).toContain("/mnt/jeux");
        expect(await dialog.locator(".checkbox input").isChecked()).toBe(true);
        await act(mode, dialog.locator(".btn--primary"));
        await waitToast(page, "The library now uses the new folder.");
        await until(() => page.locator(".path__text").innerText(), (t) => t.startsWith("/mnt/jeux"), 5000, "new path");
        expect(await change.isDisabled()).toBe(false);
      },
    },
    {
      name: "clear the cache",
      async fn({ open, mode }) {
        const page = await open({ query: EN, hash: "/settings" });
        const button = page.locator('[data-action="clear-cache"]');
        await page.locator(".legend").waitFor();
        await act(mode, button);
        await waitToast(page, "Cache cleared");
        await act(mode, button);
        await waitToast(page, "The cache is already empty.");
      },
    },
    {
      name: "self-update banner: later, a newer version, restart",
      async fn({ open, mode }) {
        const page = await open({ query: `${EN}&fake-update=ready`, hash: "/" });
        const banner = page.locator(".update-banner");
        await banner.waitFor();
        await act(mode, banner.locator("button", { hasText: "Later" }));
        await until(() => banner.count(), (n) => n === 0, 3000, "banner hidden");
        // A status for a newer version brings the banner back.
        await controls(page, "emit", [
          "updater-status",
          { state: "ready", current_version: "1.0.0", version: "9.9.9", notes: null, progress: 1, blocked_reason: null, error: null },
        ]);
        await until(() => banner.innerText().catch(() => ""), (t) => t.includes("9.9.9"), 8000, "banner for 9.9.9");
        await act(mode, banner.locator("button", { hasText: "Restart" }));
        await until(() => banner.innerText().catch(() => ""), (t) => !t.includes("Later"), 5000, "installing banner");
      },
    },
    {
      name: "start-up failure shows the fatal screen and retry recovers",
      async fn({ open, mode }) {
        const page = await open({
          query: EN,
          hash: "/",
          allowConsole: /^start-up failed/,
          // The first bootstrap is refused; the retry gets through.
          init: () => {
            let c;
            Object.defineProperty(window, "__QM_FAKE_CONTROLS__", {
              configurable: true,
              get: () => c,
              set: (v) => {
                c = v;
                v.failNext("server", "bootstrap");
              },
            });
          },
        });
        const retry = page.locator(".fatal button");
        await retry.waitFor();
        await act(mode, retry);
        await page.locator(".hero__title").waitFor();
      },
    },
    {
      name: "offline: chip, details and retry",
      async fn({ open, mode }) {
        const page = await open({ query: `${EN}&fake-offline=1`, hash: "/library" });
        const chip = page.locator(".offline__chip");
        await chip.waitFor();
        await act(mode, chip);
        await page.locator(".popover").waitFor();
        if (mode === "keyboard") {
          await page.keyboard.press("Escape");
          await until(() => page.locator(".popover").count(), (n) => n === 0, 2000, "popover closed");
          expect(await page.evaluate(() => document.activeElement?.classList.contains("offline__chip"))).toBe(true);
          await act(mode, page.locator(".offline__retry"));
        } else {
          await page.locator(".popover button").click();
        }
        // The reply is the status read before the fetch: the verdict waits for the fetch's time.
        await waitToast(page, "Still offline.", 20000);
        await controls(page, "setOnline", [true]);
        await waitToast(page, "Back online");
        await until(() => chip.count(), (n) => n === 0, 3000, "chip gone");
      },
    },
    {
      name: "a retry that brings the network back says so, and never that it is still offline",
      async fn({ open, mode }) {
        const page = await open({ query: `${EN}&fake-offline=1`, hash: "/library" });
        const chip = page.locator(".offline__chip");
        await chip.waitFor();
        const shown = await recordToasts(page);
        // The service is back; only the retry's fetch can find it out.
        await controls(page, "setReachable", [true]);
        await act(mode, chip);
        await act(mode, page.locator(".popover button"));
        await waitToast(page, "Back online");
        await until(() => chip.count(), (n) => n === 0, 3000, "chip gone");
        await pause(500);
        expect(await shown()).toEqual(["Back online."]);
      },
    },
    {
      name: "verify shows the check while files are read and takes the verdict from its answer",
      async fn({ open, mode }) {
        const page = await open({ query: EN, hash: "/game/pixel-odyssee" });
        const more = page.locator(".menu > .icon-btn");
        await more.waitFor();
        const shown = await recordToasts(page);
        await controls(page, "damageFiles", ["pixel-odyssee"]);
        await act(mode, more);
        await act(mode, page.locator('.menu__item[data-item="verify"]'));
        const progress = page.locator(".detail__actions .btn--progress");
        await until(() => progress.getAttribute("data-state"), (s) => s === "verifying", 3000, "verifying look");
        // Another change of the game during the check: it still reads as being checked.
        await controls(page, "emitGameView", ["pixel-odyssee"]);
        await pause(200);
        expect(await progress.getAttribute("data-state")).toBe("verifying");
        await waitToast(page, "missing or modified");
        await page.locator('.detail__actions [data-action="repair"]').waitFor();
        expect((await shown()).filter((t) => t.includes("intact"))).toEqual([]);
      },
    },
    {
      name: "a pause whose reply comes after the download stopped leaves it paused",
      async fn({ open, mode }) {
        const page = await open({ query: `${EN}&fake-speed=0.05`, hash: "/game/les-jardins-de-verre" });
        const actions = page.locator(".detail__actions");
        await act(mode, actions.locator('[data-action="install"]'));
        const progress = actions.locator(".btn--progress");
        await until(() => progress.getAttribute("data-state"), (s) => s === "downloading", 8000, "downloading");
        // The worker stops (and says so) while the reply, read before the stop, is on its way.
        await controls(page, "setLatency", [700]);
        await act(mode, actions.locator('[data-control="pause"]'));
        await until(() => progress.getAttribute("data-state"), (s) => s === "paused", 3000, "paused");
        await pause(1200);
        expect(await progress.getAttribute("data-state")).toBe("paused");
        expect(await page.locator(".nav-pill").innerText()).toBe("1");
      },
    },
    {
      name: "a failed command shows its error text with the settings action",
      async fn({ open, mode }) {
        const page = await open({ query: EN, hash: "/game/les-jardins-de-verre" });
        await page.locator('.detail__actions [data-action="install"]').waitFor();
        await controls(page, "failNext", ["disk_space", "install_game"]);
        await act(mode, page.locator('.detail__actions [data-action="install"]'));
        await waitToast(page, "There is not enough disk space.");
        await act(mode, page.locator(".toast--error .toast__action"));
        await waitHash(page, "#/settings");
      },
    },
    {
      name: "screenshot viewer",
      async fn({ open, mode }) {
        const page = await open({ query: EN, hash: "/game/lune-noire" });
        const opener = page.locator(".shot").nth(1);
        await act(mode, opener);
        const viewer = page.locator("dialog.viewer[open]");
        const counter = viewer.locator(".viewer__counter");
        await counter.waitFor();
        expect(await counter.innerText()).toBe("2 of 3");
        if (mode === "keyboard") {
          await page.keyboard.press("ArrowRight");
          expect(await counter.innerText()).toBe("3 of 3");
          await page.keyboard.press("ArrowRight");
          expect(await counter.innerText()).toBe("1 of 3");
          await page.keyboard.press("End");
          expect(await counter.innerText()).toBe("3 of 3");
          await page.keyboard.press("Escape");
        } else {
          await viewer.locator(".viewer__nav--prev").click();
          expect(await counter.innerText()).toBe("1 of 3");
          await viewer.locator(".viewer__nav--prev").click();
          expect(await counter.innerText()).toBe("3 of 3");
          // A click around the picture closes the viewer.
          await viewer.locator(".viewer__frame").click({ position: { x: 5, y: 300 } });
        }
        await until(() => page.locator("dialog.viewer[open]").count(), (n) => n === 0, 3000, "viewer closed");
        expect(await page.evaluate(() => document.activeElement?.getAttribute("aria-label"))).toBe("Enlarge screenshot 2");
      },
    },
    {
      name: "arrow keys move through the cards of a row and between rows",
      modes: ["keyboard"],
      async fn({ open }) {
        const page = await open({ query: EN, hash: "/" });
        const rows = page.locator("[data-roving-row]");
        await rows.first().locator(".poster").first().waitFor();
        await rows.first().locator(".poster").first().focus();
        await page.keyboard.press("ArrowRight");
        const focused = () => page.evaluate(() => {
          const el = document.activeElement;
          const row = el?.closest("[data-roving-row]");
          return { row: [...document.querySelectorAll("[data-roving-row]")].indexOf(row), index: [...(row?.querySelectorAll("[data-nav-item]") ?? [])].indexOf(el) };
        });
        expect(await focused()).toEqual({ row: 0, index: 1 });
        // Only the last focused card of a row is in the Tab order.
        expect(await rows.first().locator('[data-nav-item][tabindex="0"]').count()).toBe(1);
        await page.keyboard.press("ArrowDown");
        expect(await focused()).toEqual({ row: 1, index: 0 });
        await page.keyboard.press("End");
        const end = await focused();
        expect(end.row).toBe(1);
        await page.keyboard.press("ArrowUp");
        expect(await focused()).toEqual({ row: 0, index: 1 });
      },
    },
    {
      name: "narrow window: the search folds into a button and keeps a mark of its query",
      modes: ["keyboard"],
      async fn({ open }) {
        const page = await open({ query: EN, hash: "/library", viewport: { width: 1100, height: 700 } });
        const box = page.locator(".search");
        await box.waitFor();
        expect(Math.round((await box.boundingBox()).width)).toBe(40);
        await page.keyboard.press("Control+k");
        await until(async () => (await box.boundingBox()).width, (w) => w > 200, 3000, "search widened");
        await page.keyboard.type("e");
        await waitHash(page, "#/games?q=e");
        // The next letters replace the history entry instead of adding new ones.
        const entries = await page.evaluate(() => history.length);
        await page.keyboard.type("ch");
        await waitHash(page, "#/games?q=ech");
        expect(await page.evaluate(() => history.length)).toBe(entries);
        // Past the clear button, out of the box.
        await page.keyboard.press("Tab");
        await page.keyboard.press("Tab");
        await until(async () => (await box.boundingBox()).width, (w) => w < 60, 3000, "search folded");
        const dot = await box.evaluate((el) => getComputedStyle(el, "::after").backgroundColor);
        expect(dot).toBe("rgb(37, 217, 245)");
      },
    },
    {
      name: "back returns to the scroll position; a new sort keeps it; a new screen starts at the top",
      modes: ["pointer"],
      async fn({ open }) {
        const page = await open({ query: `${EN}&fake-games=60`, hash: "/games", viewport: { width: 960, height: 600 } });
        await page.locator(".grid .poster").first().waitFor();
        await page.evaluate(() => window.scrollTo(0, 700));
        await page.waitForTimeout(100);
        await page.selectOption("#games-sort", "recent");
        await waitHash(page, "#/games?sort=recent");
        expect(await page.evaluate(() => Math.round(window.scrollY))).toBe(700);
        // A click that does not scroll the card into view first, so 700 stays the position.
        await page.locator(".grid .poster").nth(12).evaluate((el) => el.click());
        await page.locator("#detail-title").waitFor();
        expect(await page.evaluate(() => window.scrollY)).toBe(0);
        expect(await page.evaluate(() => document.activeElement?.id)).toBe("main");
        await page.goBack();
        await page.locator(".grid .poster").first().waitFor();
        await until(() => page.evaluate(() => Math.round(window.scrollY)), (y) => y === 700, 3000, "scroll restored");
      },
    },
    {
      name: "back to a long games list brings back every card drawn and the position past them",
      modes: ["pointer"],
      async fn({ open }) {
        const page = await open({ query: `${EN}&fake-games=600`, hash: "/games", viewport: { width: 960, height: 600 } });
        const cards = page.locator(".grid__item");
        await cards.first().waitFor();
        // Scroll down until well past the first page of cards.
        await until(
          async () => {
            await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
            return cards.count();
          },
          (n) => n >= 200,
          10000,
          "200 cards drawn",
        );
        const drawn = await cards.count();
        const y = await cards.nth(170).evaluate((el) => Math.round(el.getBoundingClientRect().top + window.scrollY - 200));
        await page.evaluate((top) => window.scrollTo(0, top), y);
        await page.waitForTimeout(100);
        await cards.nth(172).locator(".poster").evaluate((el) => el.click());
        await page.locator("#detail-title").waitFor();
        await page.goBack();
        await cards.first().waitFor();
        await until(() => page.evaluate(() => Math.round(window.scrollY)), (v) => v === y, 3000, `scroll back to ${y}`);
        expect((await cards.count()) >= drawn).toBe(true, `${await cards.count()} cards after back, ${drawn} before`);
      },
    },
    {
      name: "what arrives late moves nothing: a click aimed before the update banner lands where aimed",
      modes: ["pointer"],
      async fn({ open }) {
        const page = await open({ query: EN, hash: "/game/les-jardins-de-verre" });
        const settingsLink = page.locator(".topnav__link", { hasText: "Settings" });
        await settingsLink.waitFor();
        const linkX = async () => Math.round((await settingsLink.boundingBox()).x);
        const before = await linkX();
        // The header hides what scrolls under it.
        expect(await page.locator("header.topbar").evaluate((el) => getComputedStyle(el).backgroundColor)).toBe("rgb(5, 7, 13)");
        const progress = page.locator(".detail__actions .btn--progress");
        await clickAimed(page.locator('.detail__actions [data-action="install"]'));
        await until(() => progress.getAttribute("data-state"), (s) => s === "downloading", 8000, "downloading");
        // The activity pill had its place before it showed anything.
        expect(await linkX()).toBe(before);
        await clickAimed(page.locator('.detail__actions [data-control="pause"]'));
        await until(() => progress.getAttribute("data-state"), (s) => s === "paused", 5000, "paused");
        expect(await linkX()).toBe(before);
        await settingsLink.evaluate(() => (location.hash = "#/downloads"));
        const resume = page.locator('.dl-item [data-control="resume"]');
        await resume.waitFor();
        await pause(AIM_MS);
        const box = await resume.boundingBox();
        await controls(page, "emit", [
          "updater-status",
          { state: "ready", current_version: "1.0.0", version: "1.1.0", notes: null, progress: 1, blocked_reason: null, error: null },
        ]);
        await page.locator(".update-banner").waitFor();
        await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
        await page.locator(".dl-active").waitFor({ timeout: 5000 });
      },
    },
    {
      name: "reduced motion: screens and dialogs appear without movement",
      modes: ["pointer"],
      async fn({ open }) {
        const page = await open({ query: EN, hash: "/" });
        await page.emulateMedia({ reducedMotion: "reduce" });
        await page.locator(".hero__title").waitFor();
        const durations = await page.evaluate(() => ({
          screen: getComputedStyle(document.querySelector(".screen")).animationDuration,
          base: getComputedStyle(document.documentElement).getPropertyValue("--qm-base").trim(),
        }));
        expect(parseFloat(durations.screen) < 0.001).toBe(true, `screen animation ${durations.screen}`);
        expect(durations.base).toBe("0s");
      },
    },
    {
      name: "thousands of games: first screen, paged grid and search",
      modes: ["pointer"],
      async fn({ open }) {
        const page = await open({ query: `${EN}&fake-games=5000`, hash: "/games" });
        await page.locator(".grid .poster").first().waitFor();
        expect(await page.locator(".page-sub").innerText()).toBe("5000 games");
        const first = await page.locator(".grid__item").count();
        expect(first < 200).toBe(true, `${first} cards drawn at once`);
        await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
        await until(() => page.locator(".grid__item").count(), (n) => n > first, 5000, "next page of cards");
        await page.locator(".search__input").fill("Frost Tide 4");
        await until(() => page.locator(".page-sub").innerText(), (t) => t !== "5000 games", 5000, "search count");
        await page.goto(page.url().replace(/#.*$/, "#/"));
        await page.locator(".rows .row").first().waitFor();
      },
    },
    {
      name: "hostile texts stay text and a broken image shows the fallback",
      modes: ["pointer"],
      async fn({ open }) {
        const page = await open({ query: "fake-locale=fr-FR", hash: "/game/balise", allowConsole: /404/ });
        await page.locator("#detail-title").waitFor();
        expect(await page.locator("#detail-title").innerText()).toBe("<b>Balise</b> & « guillemets »");
        expect(await page.locator(".detail b, .detail script, .detail i").count()).toBe(0);
        expect(await page.locator(".prose").innerText()).toContain("<i>Ce texte contient des balises");
        // A catalog whose poster does not load: the card shows its generated fallback, and a
        // category name with markup stays text in the chips.
        await page.goto(page.url().replace(/#.*$/, "#/games"));
        await page.locator(".grid .poster").first().waitFor();
        await controls(page, "emit", ["catalog-updated", hostileSnapshot()]);
        await until(() => page.locator(".grid .poster").count(), (n) => n === 1, 5000, "one card");
        await page.locator(".grid .poster-fallback").waitFor();
        expect(await page.locator(".grid .poster-img").count()).toBe(0);
        expect(await page.locator(".chip", { hasText: "<em>Étrange</em>" }).count()).toBe(1);
        expect(await page.locator(".chips em").count()).toBe(0);
      },
    },
    {
      name: "hostile catalog texts stay inside their own direction and within the window on every screen",
      modes: ["pointer"],
      async fn({ open }) {
        const page = await open({ query: `${EN}&fake-catalog=hostile`, hash: "/", viewport: { width: 960, height: 600 } });
        const go = async (hash, ready) => {
          await page.evaluate((h) => (location.hash = h), hash);
          await page.locator(ready).first().waitFor();
          await page.evaluate(() => document.fonts.ready);
        };
        const check = async (where) => {
          const problems = await page.evaluate(checkCatalogTexts, HOSTILE_STEMS);
          if (problems.length > 0) throw new Error(`${where}: ${problems.slice(0, 6).join("; ")}`);
        };
        await page.locator(".hero__title").waitFor();
        await check("home");
        await go("#/games", ".grid .poster");
        await check("all games");
        await go("#/game/lune-noire", "#detail-title");
        await check("detail");
        await page.locator(".menu > .icon-btn").click();
        await page.locator('.menu__item[data-item="uninstall"]').click();
        await page.locator("dialog.dialog[open]").waitFor();
        await check("uninstall dialog");
        await page.keyboard.press("Escape");
        await go("#/library", ".lib-item");
        await check("library");
        await go("#/game/les-jardins-de-verre", '.detail__actions [data-action="install"]');
        await clickAimed(page.locator('.detail__actions [data-action="install"]'));
        await go("#/downloads", ".dl-active");
        await check("downloads");
        await controls(page, "setSpeed", [400]);
        const toasts = await waitToast(page, "is ready to play");
        // The override at the end of the title stops at the title: the sentence reads forwards.
        expect(toasts.find((t) => t.includes("ready"))).toBe("\u2068Paper Comets\u202e\u2069 is ready to play.");
        await check("downloads with a toast");
      },
    },
    {
      name: "the page's policy is in force and the page lives within it",
      modes: ["pointer"],
      async fn({ open }) {
        const page = await open({ query: EN, hash: "/game/les-jardins-de-verre", allowConsole: /Content Security Policy/ });
        await clickAimed(page.locator('.detail__actions [data-action="install"]'));
        await page.locator(".btn__fill").waitFor();
        // Custom properties set by the page's code reach the style sheet under the policy.
        const p = await until(
          () => page.locator(".btn__fill").evaluate((el) => getComputedStyle(el).getPropertyValue("--p")),
          (v) => v !== "",
          5000,
          "--p on the progress fill",
        );
        expect(Number(p) >= 0).toBe(true);
        // An inline script and an inline style element are refused.
        const refused = await page.evaluate(async () => {
          window.__qmInline = false;
          const s = document.createElement("script");
          s.textContent = "window.__qmInline = true";
          document.body.appendChild(s);
          const st = document.createElement("style");
          st.textContent = "body { background: red }";
          document.head.appendChild(st);
          await new Promise((r) => setTimeout(r, 100));
          const v = window.__qmViolations.splice(0);
          s.remove();
          st.remove();
          return { ran: window.__qmInline, bg: getComputedStyle(document.body).backgroundColor, v };
        });
        expect(refused.ran).toBe(false);
        expect(refused.v.some((x) => x.startsWith("script-src"))).toBe(true);
        expect(refused.v.some((x) => x.startsWith("style-src"))).toBe(true);
      },
    },
  ];
}
