#!/usr/bin/env node
// Memory of the desktop page over a long run: headless Chromium shows the page of the page harness
// for MINUTES minutes while the page polls as usual, with a full event list (60) and a full send
// queue (200 entries) in the state. Prints the renderer's JS heap, DOM nodes and listeners (after a
// garbage collection) and its memory (RSS and PSS from /proc) at the start, every minute and at the
// end.
//
//   node bench/page_memory.mjs
//
// Environment: VIRE_UI_HARNESS (default build/tests/vire_ui_harness), MINUTES (10). Runs itself in
// a network namespace of its own (the harness serves phones on the fixed LAN port); needs
// `unshare -rn` and tests/page/node_modules (scripts/setup).
import { spawnSync } from 'node:child_process';
import { readFile, writeFile } from 'node:fs/promises';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser, openPage, startHarness } from '../tests/page/lib/harness.mjs';
import { Phone } from '../tests/page/lib/phone.mjs';

const root = resolve(fileURLToPath(import.meta.url), '../..');
process.env.VIRE_UI_HARNESS ??= join(root, 'build/tests/vire_ui_harness');
const minutes = Number(process.env.MINUTES ?? 10);

if (!process.env.VIRE_BENCH_NETNS) {
  const inside = spawnSync('unshare', ['-rn', 'sh', '-c', 'ip link set lo up && exec "$0" "$1"',
    process.execPath, fileURLToPath(import.meta.url)],
  { stdio: 'inherit', env: { ...process.env, VIRE_BENCH_NETNS: '1' } });
  process.exit(inside.status ?? 1);
}

// 200 queued files (one drop) and 60 events: the drop's, then one per clip a phone sends.
async function fillState(h, phone) {
  const paths = [];
  for (let i = 0; i < 200; i++) {
    const path = join(h.home, `file-${i}.jpg`);
    await writeFile(path, 'x'.repeat(i * 37));
    paths.push(path);
  }
  await h.drop(paths);
  for (let i = 0; i < 59; i++) await phone.sendClip(`clip ${i}: a line of text from the phone`);
}

async function rendererPids(browser) {
  const cdp = await browser.newBrowserCDPSession();
  const { processInfo } = await cdp.send('SystemInfo.getProcessInfo');
  await cdp.detach();
  return processInfo.filter((p) => p.type === 'renderer').map((p) => p.id);
}

// Resident and proportional set size (shared pages split among their users), KiB.
async function memoryKiB(pid) {
  const rollup = await readFile(`/proc/${pid}/smaps_rollup`, 'utf8').catch(() => '');
  const field = (name) => Number(rollup.match(new RegExp(`^${name}:\\s+(\\d+)`, 'm'))?.[1] ?? 0);
  return { rss: field('Rss'), pss: field('Pss') };
}

async function sample(cdp, browser) {
  await cdp.send('HeapProfiler.collectGarbage');
  const { metrics } = await cdp.send('Performance.getMetrics');
  const m = Object.fromEntries(metrics.map(({ name, value }) => [name, value]));
  const pids = await rendererPids(browser);
  const sizes = await Promise.all(pids.map(memoryKiB));
  const sum = (key) => sizes.reduce((total, s) => total + s[key], 0);
  return {
    heap: m.JSHeapUsedSize, total: m.JSHeapTotalSize, nodes: m.Nodes, listeners: m.JSEventListeners,
    renderers: pids.length, rss: sum('rss'), pss: sum('pss'),
  };
}

const MB = (bytes) => (bytes / 2 ** 20).toFixed(1);
function print(label, s) {
  console.log(`${label.padEnd(8)} JS heap ${MB(s.heap)} MB used of ${MB(s.total)} MB, ` +
    `${s.nodes} DOM nodes, ${s.listeners} listeners; ${s.renderers} renderer(s): ` +
    `RSS ${MB(s.rss * 1024)} MB, PSS ${MB(s.pss * 1024)} MB`);
}

const phone = Phone.paired('bench1', 'Bench');
const h = await startHarness(null, { phones: [phone] });
const browser = await launchBrowser();
try {
  await fillState(h, phone);
  const state = await h.state();
  console.log(`state: ${state.events.length} events, ${state.outbox.length} outbox entries, ` +
    `${state.clips.length} clips; ${minutes} min`);
  const page = await openPage(null, browser);
  await page.goto(h.url);
  await page.locator('#sendlist .row.entry').nth(199).waitFor({ state: 'attached' });
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');

  const start = await sample(cdp, browser);
  print('start', start);
  for (let minute = 1; minute <= minutes; minute++) {
    await page.waitForTimeout(60000);
    print(`${minute} min`, await sample(cdp, browser));
  }
  const end = await sample(cdp, browser);
  print('end', end);
  console.log(`change: JS heap ${MB(end.heap - start.heap)} MB, DOM nodes ${end.nodes - start.nodes}, ` +
    `renderer PSS ${MB((end.pss - start.pss) * 1024)} MB`);
} finally {
  await browser.close();
  await h.stop();
}
