// @vitest-environment node
// The shipped page must hold no trace of the development fake, and its files must carry the
// content-hashed names the shell packs. The fake build is checked too, so that the markers
// looked for are known to be real.
import { mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { build } from "vite";

const root = fileURLToPath(new URL("../..", import.meta.url));
const MARKERS = ["qm-dev-fake", "__QM_FAKE_CONTROLS__", "MockPanel", "sampleCatalog", "Development fake"];

async function buildInto(mode: string): Promise<string> {
  const outDir = mkdtempSync(join(tmpdir(), `qm-ui-${mode}-`));
  await build({ root, mode, logLevel: "silent", configFile: join(root, "vite.config.ts"), build: { outDir, emptyOutDir: true } });
  return outDir;
}

function files(dir: string): string[] {
  return readdirSync(dir, { recursive: true, withFileTypes: true })
    .filter((e) => e.isFile())
    .map((e) => join(e.parentPath, e.name));
}

function markersIn(dir: string): string[] {
  const found = new Set<string>();
  for (const f of files(dir)) {
    const text = readFileSync(f, "latin1");
    for (const m of MARKERS) if (text.includes(m)) found.add(m);
    for (const name of ["mock-", "MockPanel-", "data-"]) if (f.includes(`/assets/${name}`)) found.add(name);
  }
  return [...found].sort();
}

describe("page build", () => {
  let shipped = "";
  let fake = "";
  beforeAll(async () => {
    shipped = await buildInto("production");
    fake = await buildInto("fake");
  }, 120_000);
  afterAll(() => {
    for (const d of [shipped, fake]) if (d) rmSync(d, { recursive: true, force: true });
  });

  it("leaves the development fake out of the shipped page only", () => {
    expect(markersIn(shipped)).toEqual([]);
    expect(markersIn(fake)).toEqual(expect.arrayContaining(["MockPanel-", "data-", "mock-", "qm-dev-fake"]));
  });

  it("names the shipped files with content hashes and loads the main module and the stylesheet", () => {
    const names = files(shipped).map((f) => f.slice(shipped.length));
    const scripts = names.filter((n) => n.endsWith(".js")).map((n) => n.replace(/-[\w-]{8}\.js$/, ""));
    expect(scripts.sort()).toEqual(["/assets/App", "/assets/desktopIpc", "/assets/index"]);
    expect(names.filter((n) => n.endsWith(".css"))).toEqual([expect.stringMatching(/^\/assets\/index-[\w-]{8}\.css$/)]);
    const html = readFileSync(join(shipped, "index.html"), "utf8");
    expect(html).toMatch(/<script type="module" crossorigin src="\/assets\/index-[\w-]{8}\.js"><\/script>/);
    expect(html).toMatch(/<link rel="stylesheet" crossorigin href="\/assets\/index-[\w-]{8}\.css">/);
    // The screens module and the adapter are fetched alongside the main module, not after it.
    expect(html).toMatch(/<link rel="modulepreload" crossorigin href="\/assets\/App-[\w-]{8}\.js">/);
    expect(html).toMatch(/<link rel="modulepreload" crossorigin href="\/assets\/desktopIpc-[\w-]{8}\.js">/);
    expect(html).toContain('<html lang="fr">');
    expect(html).toContain('<meta name="theme-color" content="#05070d" />');
    // The policy refuses inline scripts and styles.
    expect(html).not.toMatch(/<script(?![^>]*\bsrc=)[^>]*>|<style|\sstyle=/);
  });
});
