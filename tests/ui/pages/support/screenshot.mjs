// Takes full-page screenshots of a served page, for looking at a page by eye:
//   node tests/ui/pages/support/screenshot.mjs <path?query> <out-dir> [width ...]
// Writes <out-dir>/<name>-<width>.png and prints page problems (errors,
// policy violations, missing files) so a broken page is noticed at once.
// KELVO_SHOT_SHELL=0 opens the page as a plain browser would (no KELVOShell).
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { startPageHarness } from './harness.mjs';

const [path, outDir, ...widthArgs] = process.argv.slice(2);
if (!path || !outDir) {
  console.error('usage: screenshot.mjs <path?query> <out-dir> [width ...]');
  process.exit(2);
}
const widths = widthArgs.length ? widthArgs.map(Number) : [1200, 360];
const name = path.replace(/[^a-z0-9]+/gi, '-').replace(/^-|-$/g, '');
mkdirSync(outDir, { recursive: true });
const harness = await startPageHarness();
try {
  for (const width of widths) {
    const { page, problems } = await harness.open(path, { width, height: 820, stub: process.env.KELVO_SHOT_SHELL !== '0' });
    await page.evaluate(() => document.fonts.ready);
    const file = join(outDir, `${name}-${width}.png`);
    await page.screenshot({ path: file, fullPage: true });
    console.log(file);
    for (const problem of problems) console.log(`  ${problem}`);
    await page.close();
  }
  for (const miss of new Set(harness.server.misses())) console.log(`  missing: ${miss}`);
} finally {
  await harness.close();
}
