// Draws the wordmark for dark backgrounds (600 by 126, transparent) in Chromium and writes it as WebP.
// Run by hand when the mark changes (from ui/): node tests/browser/make-logo.mjs
// It draws with the page's own display font and writes src/assets/quelmoria-logo-fond-sombre-600.webp.
import { chromium } from 'playwright-core';
import { readFileSync, writeFileSync } from 'node:fs';

const fontDir = new URL("../../src/assets/fonts", import.meta.url).pathname;
const out = new URL("../../src/assets/quelmoria-logo-fond-sombre-600.webp", import.meta.url).pathname;
const font = readFileSync(`${fontDir}/chakra-petch-latin-700-normal.woff2`).toString('base64');
const html = `<!doctype html><html><head><style>
@font-face{font-family:'CP';src:url(data:font/woff2;base64,${font}) format('woff2');font-weight:700}
html,body{margin:0;background:transparent}
</style></head><body><canvas id="c" width="600" height="126"></canvas></body></html>`;

const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--headless', '--no-sandbox', '--disable-gpu'] });
const page = await browser.newPage();
await page.setContent(html);
const data = await page.evaluate(async () => {
  await document.fonts.load('700 80px CP');
  const c = document.getElementById('c');
  const g = c.getContext('2d');
  // The 3 by 3 pixel mark: lit squares in the brand colours, the others dim.
  const lit = { 0: '#ff9a1f', 2: '#f03bc4', 4: '#8a5cff', 5: '#2f7bff', 7: '#25d9f5' };
  const cell = 26, gap = 8, x0 = 8, y0 = (126 - (3 * cell + 2 * gap)) / 2;
  for (let i = 0; i < 9; i++) {
    const x = x0 + (i % 3) * (cell + gap), y = y0 + Math.floor(i / 3) * (cell + gap);
    g.fillStyle = lit[i] ?? '#18203a';
    g.fillRect(x, y, cell, cell);
  }
  // Wordmark in the display face, filled with the brand gradient.
  g.font = '700 74px CP';
  g.textBaseline = 'middle';
  const tx = 132;
  const w = g.measureText('QUELMORIA').width;
  const scale = Math.min(1, (600 - tx - 6) / w);
  g.save();
  g.translate(tx, 66);
  g.scale(scale, 1);
  const grad = g.createLinearGradient(0, 0, w, 0);
  grad.addColorStop(0, '#ffffff');
  grad.addColorStop(0.55, '#eef2ff');
  grad.addColorStop(1, '#a9c8ff');
  g.fillStyle = grad;
  g.fillText('QUELMORIA', 0, 0);
  g.restore();
  // Brand-gradient rule under the wordmark.
  const rule = g.createLinearGradient(tx, 0, 600, 0);
  [['#ff9a1f', 0], ['#f03bc4', .28], ['#8a5cff', .52], ['#2f7bff', .76], ['#25d9f5', 1]].forEach(([c2, o]) => rule.addColorStop(o, c2));
  g.fillStyle = rule;
  g.fillRect(tx + 2, 104, Math.min(w * scale, 600 - tx - 8), 5);
  return c.toDataURL('image/webp', 0.92);
});
writeFileSync(out, Buffer.from(data.split(',')[1], 'base64'));
await browser.close();
