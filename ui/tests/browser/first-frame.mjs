// The first frame that index.html carries (the top bar and the home skeleton, drawn before any
// module runs) and the page's own loading frame that takes it over must be the same picture:
// every block where the page then draws its own, so the hand-over shows no jump. The fake's
// replies are held back, so the page stays in its loading phase while the two are compared.

import { expect, until } from "./expect.mjs";

const SIZES = [
  { width: 1280, height: 800 },
  { width: 1100, height: 700 }, // the search box folded into its button
];

// Boxes of the first frame's blocks and of the page's, in document order.
function boxes(page, scope) {
  return page.evaluate((root) => {
    // The navigation's width follows its labels, which the first frame cannot know.
    const pick = (sel, withWidth = true) =>
      [...document.querySelectorAll(`${root} ${sel}`)].map((e) => {
        const r = e.getBoundingClientRect();
        return `${sel} ${Math.round(r.x)},${Math.round(r.y)} ${withWidth ? Math.round(r.width) : "-"}x${Math.round(r.height)}`;
      });
    return [
      ...pick(".topbar"),
      ...pick(".topbar__logo img"),
      ...pick(".topnav__list", false),
      ...pick(".search"),
      ...pick(".skeleton"),
    ];
  }, scope);
}

export function firstFrameCases(shotsDir) {
  return SIZES.map((size) => ({
    name: `first frame matches the page's loading frame at ${size.width}x${size.height}`,
    fn: async ({ open }) => {
      const page = await open({ query: "fake-latency=4000", viewport: size });
      const first = await boxes(page, ".boot");
      expect(first.length > 10).toBe(true, `the first frame has its blocks: ${first.join("; ")}`);
      await page.locator("#root .skeleton--hero").waitFor();
      await until(
        () => page.evaluate(() => getComputedStyle(document.querySelector(".boot")).visibility),
        (v) => v === "hidden",
        3000,
        "the first frame to go once the page has drawn",
      );
      expect((await boxes(page, "#root")).join("\n")).toBe(first.join("\n"));
      await page.screenshot({ path: `${shotsDir}/first-frame-taken-over-${size.width}x${size.height}.png` });
    },
  }));
}
