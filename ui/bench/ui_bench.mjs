// Page benchmark (figures, not a test): time to the first screen with 5,000 games, frames
// dropped while 100 progress events a second arrive for 10 s, and module sizes gzipped.
//
// Usage (from ui/): npm run build && npm run build:fake && node bench/ui_bench.mjs
// The fake answers at once here (fake-latency=0), so the times are the page's own work.

import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { gzipSync } from "node:zlib";
import { fileURLToPath } from "node:url";
import { serve } from "../tests/browser/server.mjs";
import { launch } from "../tests/browser/browser.mjs";

const ui = fileURLToPath(new URL("..", import.meta.url));
const RUNS = 5;

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

function moduleSizes(dir) {
  const assets = join(dir, "assets");
  const out = {};
  for (const f of readdirSync(assets)) {
    const m = /^(index|App)-[\w-]+\.(js|css)$/.exec(f);
    if (!m) continue;
    const bytes = readFileSync(join(assets, f));
    out[`${m[1]}.${m[2]}`] = { raw: bytes.length, gzip: gzipSync(bytes, { level: 9 }).length };
  }
  return out;
}

/**
 * Waits for the first screen's mark. A plain evaluation, not waitForFunction: that one loads
 * the driver's own script into the page, on the page's thread, while the page is starting.
 */
function firstScreenMark(page) {
  return page.evaluate(
    () =>
      new Promise((resolve, reject) => {
        const started = performance.now();
        const check = () => {
          if (typeof window.__qmFirstScreen === "number") resolve(window.__qmFirstScreen);
          else if (performance.now() - started > 30000) reject(new Error("no first screen"));
          else setTimeout(check, 20);
        };
        check();
      }),
  );
}

// Records when the first poster card of the screen is on the page and painted.
function markFirstScreen() {
  const done = () => {
    requestAnimationFrame(() => {
      window.__qmFirstScreen = performance.now();
    });
  };
  const seen = () => document.querySelector(".row .poster, .grid .poster");
  new MutationObserver((_, obs) => {
    if (seen()) {
      obs.disconnect();
      done();
    }
  }).observe(document, { childList: true, subtree: true });
}

// One profiled load: where the time to the first screen goes, by module (the fake back end that
// stands in for the shell in this build is not the page's own work).
async function firstScreenSplit(context, url, hash) {
  const page = await context.newPage();
  await page.addInitScript(markFirstScreen);
  const cdp = await context.newCDPSession(page);
  await cdp.send("Profiler.enable");
  await cdp.send("Profiler.setSamplingInterval", { interval: 250 });
  await cdp.send("Profiler.start");
  await page.goto(`${url}/?fake-games=5000&fake-latency=0&fake-locale=fr-FR#${hash}`);
  const total = await firstScreenMark(page);
  const { profile } = await cdp.send("Profiler.stop");
  await page.close();
  const byId = new Map(profile.nodes.map((n) => [n.id, n]));
  const split = { fake: 0, page: 0, other: 0 };
  profile.samples.forEach((id, i) => {
    const file = byId.get(id).callFrame.url.split("/").pop();
    const ms = (profile.timeDeltas[i] ?? 0) / 1000;
    if (/^(mock|data|MockPanel)-/.test(file)) split.fake += ms;
    else if (/^(index|App)-/.test(file)) split.page += ms;
    else split.other += ms;
  });
  return { total, ...split };
}

async function firstScreen(context, url, hash) {
  const times = [];
  for (let i = 0; i < RUNS; i++) {
    const page = await context.newPage();
    await page.addInitScript(markFirstScreen);
    await page.goto(`${url}/?fake-games=5000&fake-latency=0&fake-locale=fr-FR#${hash}`);
    times.push(await firstScreenMark(page));
    await page.close();
  }
  return median(times);
}

// 100 "game-changed" events a second for 10 s for one downloading game, while frames are
// counted; a frame that takes longer than 1.5 refresh intervals counts the missed ones.
async function progressStorm(context, url, hash) {
  const page = await context.newPage();
  await page.goto(`${url}/?fake-games=5000&fake-latency=0&fake-locale=fr-FR#${hash}`);
  await page.locator(".poster, .dl-idle, .empty, .detail").first().waitFor({ timeout: 30000 });
  const r = await page.evaluate(async () => {
    const c = window.__QM_FAKE_CONTROLS__;
    const total = 4 * 1024 ** 3;
    const view = (i) => ({
      game_id: "les-jardins-de-verre",
      state: "downloading",
      installed: null,
      task: {
        game_id: "les-jardins-de-verre",
        release_id: "0123456789ABCDEFGHJKMNPQRS",
        version: "1.2.0",
        kind: "install",
        phase: "downloading",
        bytes_done: Math.round((total * i) / 1000),
        bytes_total: total,
        speed_bps: 40e6 + (i % 17) * 1e6,
        eta_seconds: 1000 - i,
        error: null,
        created_at: "2026-12-17T08:00:00Z",
        updated_at: "2026-12-17T08:00:00Z",
      },
    });
    c.emit("game-changed", view(0));
    await new Promise((r) => setTimeout(r, 300));
    const frames = [];
    let running = true;
    const loop = (t) => {
      frames.push(t);
      if (running) requestAnimationFrame(loop);
    };
    requestAnimationFrame(loop);
    let i = 0;
    const started = performance.now();
    let handlerMs = 0;
    await new Promise((resolve) => {
      const timer = setInterval(() => {
        // Catch up when timers run late, so the rate stays 100 a second.
        const due = Math.floor((performance.now() - started) / 10);
        while (i < due && i < 1000) {
          const t0 = performance.now();
          c.emit("game-changed", view(++i));
          handlerMs += performance.now() - t0;
        }
        if (i >= 1000) {
          clearInterval(timer);
          resolve();
        }
      }, 10);
    });
    running = false;
    const deltas = frames.slice(1).map((t, k) => t - frames[k]);
    const sorted = [...deltas].sort((a, b) => a - b);
    const interval = sorted[Math.floor(sorted.length / 2)] || 16.7;
    const dropped = deltas.reduce((n, d) => n + Math.max(0, Math.round(d / interval) - 1), 0);
    return {
      events: i,
      seconds: (performance.now() - started) / 1000,
      frames: frames.length,
      interval,
      dropped,
      worst: Math.max(...deltas),
      handlerMsPerEvent: handlerMs / i,
    };
  });
  await page.close();
  return r;
}

const fakeServer = await serve(join(ui, "dist-fake"));
const browser = await launch();
try {
  console.log("== first screen with 5,000 games (median of 5, ms from navigation start)");
  for (const [name, hash] of [["home", "/"], ["all games", "/games"]]) {
    const median5 = await firstScreen(browser.context, fakeServer.url, hash);
    const split = await firstScreenSplit(browser.context, fakeServer.url, hash);
    console.log(
      `${name.padEnd(12)} ${median5.toFixed(0)} ms; profiled run ${split.total.toFixed(0)} ms: ` +
        `fake back end ${split.fake.toFixed(0)} ms, page scripts ${split.page.toFixed(0)} ms, ` +
        `browser (layout, paint, parse, idle) ${split.other.toFixed(0)} ms`,
    );
  }
  console.log("== 100 progress events/s for 10 s");
  for (const [name, hash] of [["downloads", "/downloads"], ["all games", "/games"], ["game detail", "/game/les-jardins-de-verre"]]) {
    const r = await progressStorm(browser.context, fakeServer.url, hash);
    console.log(
      `${name.padEnd(12)} ${r.events} events in ${r.seconds.toFixed(1)} s, ${r.frames} frames (interval ${r.interval.toFixed(1)} ms), ` +
        `${r.dropped} dropped, worst frame ${r.worst.toFixed(1)} ms, ${r.handlerMsPerEvent.toFixed(2)} ms per event`,
    );
  }
} finally {
  await browser.close();
  await fakeServer.close();
}

console.log("== module sizes (shipped build, ui/dist)");
for (const [name, s] of Object.entries(moduleSizes(join(ui, "dist")))) {
  console.log(`${name.padEnd(10)} ${(s.raw / 1024).toFixed(1)} KB raw, ${(s.gzip / 1024).toFixed(1)} KB gzipped`);
}
