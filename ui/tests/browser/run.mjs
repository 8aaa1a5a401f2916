// Browser tests of the built page (a test build with the development fake), in Debian's
// Chromium, served with the page's exact content security policy. Every screen is drawn at the
// window's first and smallest size in both languages (screenshots under build/ui-screens), the
// main journeys are run by pointer and by keyboard, and any policy violation, console error or
// uncaught exception fails the test that caused it.
//
// Usage: node tests/browser/run.mjs [dist folder] [--only text]
// Prints "N passed, N failed" last and exits non-zero on a failure.

import { existsSync, mkdirSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { serve } from "./server.mjs";
import { launch } from "./browser.mjs";
import { journeys } from "./journeys.mjs";
import { screenCases } from "./screens.mjs";
import { firstFrameCases } from "./first-frame.mjs";
import { frameCases } from "./frame.mjs";
import { clickCases } from "./clicks.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const onlyAt = args.indexOf("--only");
const only = onlyAt >= 0 ? args[onlyAt + 1] : null;
const positional = args.filter((a, i) => !a.startsWith("--") && i !== onlyAt + 1);
const dist = resolve(positional[0] ?? join(here, "../../dist-fake"));
export const SHOTS = resolve(here, "../../../build/ui-screens");
mkdirSync(SHOTS, { recursive: true });

const server = await serve(dist);
const browser = await launch();

/**
 * A fresh page watched for trouble: policy violations (the event and Chromium's console report),
 * console errors and uncaught exceptions all end up in `problems`.
 */
async function openPage({ query = "", hash = "/", viewport = { width: 1280, height: 800 }, init, allowConsole } = {}) {
  const page = await browser.context.newPage();
  await page.setViewportSize(viewport);
  const problems = [];
  page.on("console", (m) => {
    if (m.type() === "error" && !(allowConsole && allowConsole.test(m.text()))) problems.push(`console: ${m.text()}`);
  });
  page.on("pageerror", (e) => problems.push(`exception: ${e.message}`));
  await page.addInitScript(() => {
    window.__qmViolations = [];
    document.addEventListener("securitypolicyviolation", (e) => {
      window.__qmViolations.push(`${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  if (init) await page.addInitScript(init);
  await page.goto(`${server.url}/${query ? `?${query}` : ""}#${hash}`);
  const check = async () => {
    const violations = await page.evaluate(() => window.__qmViolations ?? []).catch(() => []);
    return [...violations.map((v) => `policy: ${v}`), ...problems];
  };
  return { page, check };
}

const results = [];
async function run(name, fn) {
  if (only && !name.includes(only)) return;
  const started = Date.now();
  let page = null;
  try {
    const opened = { page: null };
    await fn({
      open: async (opts) => {
        const p = await openPage(opts);
        opened.page = p.page;
        page = p;
        return p.page;
      },
    });
    const issues = page ? await page.check() : [];
    if (issues.length > 0) throw new Error(issues.join("\n"));
    results.push({ name, ok: true });
    console.log(`ok    ${name} (${Date.now() - started} ms)`);
  } catch (e) {
    results.push({ name, ok: false });
    console.log(`FAIL  ${name}\n      ${String(e?.stack ?? e).split("\n").slice(0, 6).join("\n      ")}`);
  } finally {
    if (page) await page.page.close().catch(() => {});
  }
}

// The shipped build (ui/dist, no fake) outside the desktop shell: no bridge, so the fatal screen,
// still under the policy and without any violation.
const shipped = resolve(here, "../../dist");
async function shippedCase() {
  if (!existsSync(join(shipped, "index.html"))) {
    console.log("skip  shipped page (no ui/dist)");
    return;
  }
  const shippedServer = await serve(shipped);
  try {
    await run("shipped page outside the shell shows the fatal screen", async () => {
      const page = await browser.context.newPage();
      const problems = [];
      page.on("console", (m) => {
        if (m.type() === "error" && !/^start-up failed/.test(m.text())) problems.push(m.text());
      });
      page.on("pageerror", (e) => problems.push(e.message));
      await page.addInitScript(() => {
        window.__qmViolations = [];
        document.addEventListener("securitypolicyviolation", (e) => window.__qmViolations.push(e.violatedDirective));
      });
      try {
        await page.goto(`${shippedServer.url}/#/`);
        await page.locator(".fatal button").waitFor();
        await page.locator(".fatal button").click();
        await page.locator(".fatal button").waitFor();
        const violations = await page.evaluate(() => window.__qmViolations);
        if (violations.length > 0 || problems.length > 0) throw new Error([...violations, ...problems].join("\n"));
      } finally {
        await page.close();
      }
    });
  } finally {
    await shippedServer.close();
  }
}

try {
  await shippedCase();
  for (const c of screenCases(SHOTS)) await run(c.name, c.fn);
  for (const c of firstFrameCases(SHOTS)) await run(c.name, c.fn);
  for (const c of frameCases(SHOTS)) await run(c.name, c.fn);
  for (const c of clickCases()) await run(c.name, c.fn);
  for (const j of journeys()) {
    for (const mode of j.modes ?? ["pointer", "keyboard"]) {
      await run(`${j.name} [${mode}]`, (ctx) => j.fn({ ...ctx, mode }));
    }
  }
} finally {
  await browser.close();
  await server.close();
}

const passed = results.filter((r) => r.ok).length;
const failed = results.length - passed;
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 && results.length > 0 ? 0 : 1);
