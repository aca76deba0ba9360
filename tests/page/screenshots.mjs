// Pictures of the desktop page in headless Chromium, for people to look at: every page and
// overlay from the fixture states at three window sizes, and the harness's own fresh state at the
// window's size for comparison with the real window. Run through ./screenshots, which puts this
// script and the harness it starts into a private network namespace.
//
// node screenshots.mjs --out DIR --harness PATH/vire_ui_harness
import { spawn } from 'node:child_process';
import { mkdir, mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
const sizes = [[1180, 760], [1000, 700], [680, 600]];
// The fixtures are written as if it were this moment; their times move along to now.
const fixtureNow = Date.parse('2025-06-02T10:00:00Z');
const timeKeys = new Set(['at', 'lastSeen', 'pairedAt']);
// Long enough for entry animations to end and the first poll to be drawn.
const settleMs = 900;

const shots = [
  { name: 'overview', fixture: 'full' },
  { name: 'send', fixture: 'full', page: 'send' },
  { name: 'clipboard', fixture: 'full', page: 'clipboard' },
  { name: 'devices', fixture: 'full', page: 'devices' },
  { name: 'activity', fixture: 'full', page: 'activity' },
  { name: 'settings', fixture: 'full', page: 'settings' },
  { name: 'pairing', fixture: 'pending' },
  { name: 'notices', fixture: 'full', page: 'settings', then: openNotices },
  { name: 'drop', fixture: 'full', page: 'send', then: showDropOverlay },
  { name: 'hero-pair', fixture: 'pair' },
  { name: 'hero-pair-end', fixture: 'pair', then: scrollToEnd },
  { name: 'devices-end', fixture: 'full', page: 'devices', then: scrollToEnd },
  { name: 'hero-error', fixture: 'error' },
  { name: 'hero-away', fixture: 'away' },
  { name: 'send-away', fixture: 'away', page: 'send' },
];

async function openNotices(page) {
  await page.locator('#legal').click();
  await page.locator('#notices-text').waitFor();
}

// The end of a page taller than the window.
async function scrollToEnd(page) {
  await page.locator('.page.on').evaluate((shown) => shown.scrollTo(0, shown.scrollHeight));
}

async function showDropOverlay(page) {
  await page.locator('#content').evaluate((main) => main.classList.add('file-drop-target-active'));
}

function movedToNow(value, shift) {
  if (Array.isArray(value)) return value.map((v) => movedToNow(v, shift));
  if (!value || typeof value !== 'object') return value;
  return Object.fromEntries(Object.entries(value).map(([key, v]) => [key,
    timeKeys.has(key) && typeof v === 'string'
      ? new Date(Date.parse(v.replace(/(\.\d{3})\d+/, '$1')) + shift).toISOString()
      : movedToNow(v, shift)]));
}

async function fixture(name) {
  const record = JSON.parse(await readFile(join(here, 'fixtures', name + '.json'), 'utf8'));
  return movedToNow(record, Date.now() - fixtureNow);
}

function firstLine(stream) {
  return new Promise((resolve, reject) => {
    let text = '';
    stream.setEncoding('utf8');
    stream.on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolve(text.slice(0, text.indexOf('\n')));
    });
    stream.on('end', () => reject(new Error('the harness ended before it served')));
  });
}

async function startHarness(program, home) {
  const child = spawn(program, [], {
    env: { ...process.env, HOME: home, XDG_CONFIG_HOME: join(home, 'config') },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const url = await firstLine(child.stdout);
  return { url, child };
}

async function openAt(context, [width, height]) {
  const page = await context.newPage();
  await page.setViewportSize({ width, height });
  return page;
}

// The page as drawn from one state record: the first poll drawn, then the chosen page.
async function take(context, url, size, shot, out) {
  const page = await openAt(context, size);
  const record = await fixture(shot.fixture);
  await page.route('**/ui/state', (route) => route.fulfill({ json: record }));
  await page.goto(url);
  await page.waitForFunction(() => document.getElementById('status-title').textContent !== '');
  if (shot.page) await page.locator(`nav .nav-item[data-page="${shot.page}"]`).click();
  await shot.then?.(page);
  await page.waitForTimeout(settleMs);
  const file = join(out, `${size[0]}x${size[1]}-${shot.name}.png`);
  await page.screenshot({ path: file });
  await page.close();
  return file;
}

// The harness's fresh state, unrouted: what the real window shows on a first start.
async function takeFresh(context, url, out) {
  const page = await openAt(context, sizes[0]);
  await page.goto(url);
  await page.waitForFunction(() => document.getElementById('status-title').textContent !== '');
  await page.waitForTimeout(settleMs);
  const file = join(out, 'chromium-window.png');
  await page.screenshot({ path: file });
  await page.close();
  return file;
}

async function main() {
  const { values } = parseArgs({ options: { out: { type: 'string' }, harness: { type: 'string' } } });
  if (!values.out || !values.harness) throw new Error('usage: screenshots.mjs --out DIR --harness PATH');
  await mkdir(values.out, { recursive: true });
  const home = await mkdtemp(join(tmpdir(), 'vire-shots-'));
  const harness = await startHarness(values.harness, home);
  let context;
  try {
    context = await chromium.launchPersistentContext(join(home, 'chromium'), {
      executablePath: '/usr/bin/chromium',
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync'],
      ignoreHTTPSErrors: true,
    });
    for (const size of sizes)
      for (const shot of shots) console.log(await take(context, harness.url, size, shot, values.out));
    console.log(await takeFresh(context, harness.url, values.out));
  } finally {
    await context?.close();
    harness.child.kill('SIGTERM');
    await new Promise((resolve) => harness.child.once('exit', resolve));
    await rm(home, { recursive: true, force: true });
  }
}

await main();
