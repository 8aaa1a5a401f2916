// One intention, one action: a double or triple click on a control acts once, even when its
// first click puts another control under the pointer (Pause becoming Resume, the next download
// taking the card or the row, Install becoming the button that leads to Downloads).
//
// Every case runs four series: a double and a triple click as Playwright makes them (clicks
// with detail 1, 2, 3 one after the other), and the same clicks "staged": the later clicks
// sent only once the first one has changed the screen, as happens when the reply comes within
// the double-click interval. The staged series show the fault whatever the machine's speed.

import { expect, until } from "./expect.mjs";
import { AIM_MS, pause } from "./pointer.mjs";

const SLOW = "fake-locale=en-US&fake-speed=0.02";

const controls = (page, fn, arg) => page.evaluate(([f, a]) => window.__QM_FAKE_CONTROLS__[f](...(a ?? [])), [fn, arg]);
const tasks = async (page) => (await controls(page, "snapshot")).tasks;
const hashOf = (page) => page.evaluate(() => location.hash);

/** Keyboard activation: acts at once (it is never part of a double click). */
async function press(locator) {
  await locator.focus();
  await locator.press("Enter");
}

async function goTo(page, hash) {
  await page.evaluate((h) => (location.hash = h), hash);
  await until(() => hashOf(page), (h) => h === hash, 5000, `hash ${hash}`);
}

const detail = (page) => page.locator(".detail__actions");
const progressState = (page) => detail(page).locator(".btn--progress").getAttribute("data-state");

/** Starts the game's install from its page and waits until the page shows its task. */
async function install(page, id) {
  await goTo(page, `#/game/${id}`);
  await press(detail(page).locator('[data-action="install"]'));
  await detail(page).locator(".btn--progress").waitFor();
}

async function downloading(page) {
  await until(() => progressState(page), (s) => s === "downloading", 8000, "downloading");
}

const activeTitle = (page, title) => page.locator(".dl-active__title", { hasText: title });

/** Downloads with one download in the card and the next one queued. */
async function twoDownloads(page) {
  await install(page, "les-jardins-de-verre");
  await downloading(page);
  await install(page, "l-archiviste");
  await goTo(page, "#/downloads");
  await activeTitle(page, "Glass Gardens").waitFor();
}

const CASES = [
  {
    name: "Install on the game's page",
    start: "/game/les-jardins-de-verre",
    target: (page) => detail(page).locator('[data-action="install"]'),
    changed: (page) => detail(page).locator(".btn--progress"),
    async check(page) {
      expect(await hashOf(page)).toBe("#/game/les-jardins-de-verre");
      expect((await tasks(page)).map((t) => t.game_id)).toEqual(["les-jardins-de-verre"]);
    },
  },
  {
    name: "Update on the game's page",
    start: "/game/lune-noire",
    target: (page) => detail(page).locator('[data-action="update"]'),
    changed: (page) => detail(page).locator(".btn--progress"),
    async check(page) {
      expect(await hashOf(page)).toBe("#/game/lune-noire");
      expect((await tasks(page)).map((t) => `${t.game_id} ${t.kind}`)).toEqual(["lune-noire update"]);
    },
  },
  {
    name: "Pause on the game's page",
    async setup(page) {
      await install(page, "les-jardins-de-verre");
      await downloading(page);
    },
    target: (page) => detail(page).locator('[data-control="pause"]'),
    changed: (page) => detail(page).locator('[data-control="resume"]'),
    async check(page) {
      expect((await tasks(page)).map((t) => t.phase)).toEqual(["paused"]);
    },
  },
  {
    name: "Resume on the game's page",
    async setup(page) {
      await install(page, "les-jardins-de-verre");
      await press(detail(page).locator('[data-control="pause"]'));
      await detail(page).locator('[data-control="resume"]').waitFor();
    },
    target: (page) => detail(page).locator('[data-control="resume"]'),
    changed: (page) => detail(page).locator('[data-control="pause"]'),
    async check(page) {
      expect((await tasks(page)).map((t) => t.phase === "paused")).toEqual([false]);
    },
  },
  {
    name: "Cancel on the game's page",
    async setup(page) {
      await install(page, "les-jardins-de-verre");
      await downloading(page);
    },
    target: (page) => detail(page).locator('[data-control="cancel"]'),
    changed: (page) => detail(page).locator('[data-action="install"]'),
    async check(page) {
      expect(await hashOf(page)).toBe("#/game/les-jardins-de-verre");
      expect(await tasks(page)).toEqual([]);
    },
  },
  {
    name: "Pause in Downloads, the next download taking the card",
    setup: twoDownloads,
    target: (page) => page.locator('.dl-active [data-control="pause"]'),
    changed: (page) => activeTitle(page, "Archiviste"),
    async check(page) {
      expect((await tasks(page)).map((t) => `${t.game_id} ${t.phase === "paused"}`)).toEqual([
        "les-jardins-de-verre true",
        "l-archiviste false",
      ]);
    },
  },
  {
    name: "Resume in the Downloads queue",
    async setup(page) {
      await install(page, "les-jardins-de-verre");
      await press(detail(page).locator('[data-control="pause"]'));
      await detail(page).locator('[data-control="resume"]').waitFor();
      await goTo(page, "#/downloads");
    },
    target: (page) => page.locator('.dl-item [data-control="resume"]'),
    changed: (page) => page.locator('.dl-active [data-control="pause"]'),
    async check(page) {
      expect((await tasks(page)).map((t) => t.phase === "paused")).toEqual([false]);
    },
  },
  {
    name: "Cancel in the Downloads queue, the next row moving up",
    async setup(page) {
      await install(page, "les-jardins-de-verre");
      await install(page, "l-archiviste");
      await install(page, "oeuvre-d-art");
      await goTo(page, "#/downloads");
      await until(() => page.locator('.dl-item [data-control="cancel"]').count(), (n) => n === 2, 8000, "two queued");
    },
    target: (page) => page.locator('.dl-item [data-control="cancel"]').first(),
    changed: (page) => page.locator(".dl-item", { hasText: "Work of Art" }).first(),
    settled: (page) => until(() => page.locator('.dl-item [data-control="cancel"]').count(), (n) => n === 1, 5000, "one queued"),
    async check(page) {
      expect((await tasks(page)).map((t) => t.game_id)).toEqual(["les-jardins-de-verre", "oeuvre-d-art"]);
    },
  },
  {
    name: "Cancel in Downloads, the next download taking the card",
    setup: twoDownloads,
    target: (page) => page.locator('.dl-active [data-control="cancel"]'),
    changed: (page) => activeTitle(page, "Archiviste"),
    async check(page) {
      expect((await tasks(page)).map((t) => t.game_id)).toEqual(["l-archiviste"]);
    },
  },
];

/** The centre of a control, once a person would have aimed at it. */
async function aimAt(locator) {
  await locator.waitFor();
  await pause(AIM_MS);
  const box = await locator.boundingBox();
  return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
}

const SERIES = [
  { name: "double click", count: 2, staged: false },
  { name: "triple click", count: 3, staged: false },
  { name: "double click, the reply before the second click", count: 2, staged: true },
  { name: "triple click, the reply before the second click", count: 3, staged: true },
];

async function clickSeries(page, c, series) {
  const target = c.target(page);
  if (!series.staged) {
    await aimAt(target);
    if (series.count === 2) await target.dblclick();
    else await target.click({ clickCount: series.count });
    return;
  }
  const { x, y } = await aimAt(target);
  await page.mouse.move(x, y);
  await page.mouse.down({ clickCount: 1 });
  await page.mouse.up({ clickCount: 1 });
  await (c.settled ? c.settled(page) : c.changed(page).waitFor({ timeout: 8000 }));
  for (let n = 2; n <= series.count; n++) {
    await page.mouse.down({ clickCount: n });
    await page.mouse.up({ clickCount: n });
  }
}

export function clickCases() {
  const cases = [];
  for (const c of CASES) {
    for (const series of SERIES) {
      cases.push({
        name: `one action per click series: ${c.name}, ${series.name}`,
        async fn({ open }) {
          const page = await open({ query: SLOW, hash: c.start ?? "/" });
          await page.locator("header.topbar").waitFor();
          if (c.setup) await c.setup(page);
          await clickSeries(page, c, series);
          await (c.settled ? c.settled(page) : c.changed(page).waitFor({ timeout: 8000 }));
          // Long enough for a command that a later click sent to have answered.
          await pause(AIM_MS);
          await c.check(page);
        },
      });
    }
  }
  return cases;
}
