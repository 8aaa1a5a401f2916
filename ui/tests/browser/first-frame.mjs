// The first frame that index.html carries (the top bar and the home skeleton, drawn before any
// module runs) and the page's own loading frame that takes it over must be the same picture:
// every block where the page then draws its own, so the hand-over shows no jump. The fake's
// replies are held back, so the page is still loading when the first frame's hand-over ends;
// at that moment, just before the first frame leaves the document, both are measured.

import { expect, until } from "./expect.mjs";

const SIZES = [
  { width: 1280, height: 800 },
  { width: 1100, height: 700 }, // the search box folded into its button
];

// Runs in the page before its scripts: on the first frame's hand-over (caught on its way down,
// before the page's own listener takes the frame out), the boxes of both frames' blocks.
function measureHandOver() {
  const boxes = (root, names) =>
    names.flatMap((sel) =>
      [...document.querySelectorAll(`${root} ${sel.css}`)].map((e) => {
        const r = e.getBoundingClientRect();
        // The navigation's width follows its labels, which the first frame cannot know.
        return `${sel.name} ${Math.round(r.x)},${Math.round(r.y)} ${sel.width === false ? "-" : Math.round(r.width)}x${Math.round(r.height)}`;
      }),
    );
  const blocks = (link, search) => [
    { name: "topbar", css: ".topbar" },
    { name: "logo", css: ".topbar__logo img" },
    { name: "nav", css: ".topnav__list", width: false },
    { name: "first link", css: `.topnav__list li:first-child ${link}`, width: false },
    { name: "search", css: search },
    { name: "skeleton", css: ".skeleton" },
  ];
  window.addEventListener(
    "animationend",
    (e) => {
      if (!(e.target instanceof Element) || !e.target.classList.contains("boot")) return;
      window.__qmHandOver = {
        first: boxes(".boot", blocks(".boot__link", ".boot__search")),
        page: boxes("#root", blocks(".topnav__link", ".search")),
      };
    },
    true,
  );
}

export function firstFrameCases(shotsDir) {
  return SIZES.map((size) => ({
    name: `first frame matches the page's loading frame at ${size.width}x${size.height}`,
    fn: async ({ open }) => {
      const page = await open({ query: "fake-latency=4000", viewport: size, init: measureHandOver });
      const handOver = await until(() => page.evaluate(() => window.__qmHandOver ?? null), (h) => h !== null, 5000, "the hand-over");
      expect(handOver.first.length > 10).toBe(true, `the first frame has its blocks: ${handOver.first.join("; ")}`);
      expect(handOver.page.join("\n")).toBe(handOver.first.join("\n"));
      await until(() => page.evaluate(() => document.querySelector(".boot") === null), (gone) => gone, 3000, "the first frame to leave");
      expect(await page.locator("#root .skeleton--hero").count()).toBe(1);
      await page.screenshot({ path: `${shotsDir}/first-frame-taken-over-${size.width}x${size.height}.png` });
    },
  }));
}
