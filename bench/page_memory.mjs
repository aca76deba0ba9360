#!/usr/bin/env node
// Memory of the desktop page over a long run: a web engine shows the page of the page harness for
// MINUTES minutes while the page polls as usual, with a full event list (60) and a full send queue
// (200 entries) in the state. Prints the page's figures and the memory (RSS and PSS from /proc)
// and CPU use of the engine's processes at the start, every minute and at the end.
//
//   node bench/page_memory.mjs                 # headless Chromium
//   ENGINE=webkit node bench/page_memory.mjs   # WebKitGTK in a window, as the program shows it
//
// Environment: VIRE_UI_HARNESS (default build/tests/vire_ui_harness), MINUTES (10), ENGINE
// (chromium or webkit); for webkit also PAGE_STYLE and PAGE_SCRIPT (see page_memory_webkit.py).
// Runs itself in a network namespace of its own (the harness serves phones on the fixed LAN
// port); needs `unshare -rn` and tests/page/node_modules (scripts/setup).
import { spawn, spawnSync } from 'node:child_process';
import { mkdtemp, mkdir, readFile, readdir, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { launchBrowser, openPage, startHarness, until } from '../tests/page/lib/harness.mjs';
import { Phone } from '../tests/page/lib/phone.mjs';

const root = resolve(fileURLToPath(import.meta.url), '../..');
process.env.VIRE_UI_HARNESS ??= join(root, 'build/tests/vire_ui_harness');
const minutes = Number(process.env.MINUTES ?? 10);
const engine = process.env.ENGINE ?? 'chromium';
const SENT = 200;

if (!process.env.VIRE_BENCH_NETNS) {
  const inside = spawnSync('unshare', ['-rn', 'sh', '-c', 'ip link set lo up && exec "$0" "$1"',
    process.execPath, fileURLToPath(import.meta.url)],
  { stdio: 'inherit', env: { ...process.env, VIRE_BENCH_NETNS: '1' } });
  process.exit(inside.status ?? 1);
}

// 200 queued files (one drop) and 60 events: the drop's, then one per clip a phone sends.
async function fillState(h, phone) {
  const paths = [];
  for (let i = 0; i < SENT; i++) {
    const path = join(h.home, `file-${i}.jpg`);
    await writeFile(path, 'x'.repeat(i * 37));
    paths.push(path);
  }
  await h.drop(paths);
  for (let i = 0; i < 59; i++) await phone.sendClip(`clip ${i}: a line of text from the phone`);
}

// ---- Processes, from /proc

const TICKS_PER_SECOND = 100;

// The fields of /proc/PID/stat after the command name, which may hold spaces.
async function statFields(pid) {
  const stat = await readFile(`/proc/${pid}/stat`, 'utf8').catch(() => '');
  return stat.slice(stat.lastIndexOf(')') + 2).split(' ');
}

// User and system time, seconds.
async function cpuSeconds(pid) {
  const fields = await statFields(pid);
  return (Number(fields[11]) + Number(fields[12])) / TICKS_PER_SECOND;
}

// Resident and proportional set size (shared pages split among their users), KiB.
async function memoryKiB(pid) {
  const rollup = await readFile(`/proc/${pid}/smaps_rollup`, 'utf8').catch(() => '');
  const field = (name) => Number(rollup.match(new RegExp(`^${name}:\\s+(\\d+)`, 'm'))?.[1] ?? 0);
  return { rss: field('Rss'), pss: field('Pss') };
}

// Every process below `ancestor`, with its command name.
async function descendants(ancestor) {
  const all = await Promise.all((await readdir('/proc')).filter((d) => /^\d+$/.test(d)).map(async (pid) => {
    const comm = (await readFile(`/proc/${pid}/comm`, 'utf8').catch(() => '')).trim();
    return { pid: Number(pid), comm, parent: Number((await statFields(pid))[1]) };
  }));
  const found = [];
  const below = new Set([ancestor]);
  for (let grew = true; grew;) {
    grew = false;
    for (const p of all) {
      if (below.has(p.parent) && !below.has(p.pid)) {
        below.add(p.pid);
        found.push(p);
        grew = true;
      }
    }
  }
  return found;
}

// ---- The engines: each shows the page and names its processes by role

async function showInChromium(url) {
  const browser = await launchBrowser();
  const page = await openPage(null, browser);
  await page.goto(url);
  await page.locator('#sendlist .row.entry').nth(SENT - 1).waitFor({ state: 'attached' });
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  return {
    async processes() {
      const session = await browser.newBrowserCDPSession();
      const { processInfo } = await session.send('SystemInfo.getProcessInfo');
      await session.detach();
      return processInfo.filter((p) => p.type === 'renderer').map((p) => ({ role: 'renderer', pid: p.id }));
    },
    // After a garbage collection.
    async figures() {
      await cdp.send('HeapProfiler.collectGarbage');
      const { metrics } = await cdp.send('Performance.getMetrics');
      const m = Object.fromEntries(metrics.map(({ name, value }) => [name, value]));
      return `JS heap ${MB(m.JSHeapUsedSize)} MB used of ${MB(m.JSHeapTotalSize)} MB, ` +
        `${m.Nodes} DOM nodes, ${m.JSEventListeners} listeners`;
    },
    close: () => browser.close(),
  };
}

// A window of its own on a virtual screen with a session bus, as the program has on a desktop.
async function showInWebKit(url) {
  const home = await mkdtemp(join(tmpdir(), 'vire-webkit-'));
  const env = { ...process.env, HOME: home };
  const dirs = { XDG_CONFIG_HOME: 'config', XDG_CACHE_HOME: 'cache', XDG_DATA_HOME: 'data', XDG_RUNTIME_DIR: 'run' };
  for (const [name, dir] of Object.entries(dirs)) {
    env[name] = join(home, dir);
    await mkdir(env[name], { mode: 0o700 });
  }
  const viewer = spawn('xvfb-run', ['-a', '-s', '-screen 0 1600x1000x24', 'dbus-run-session',
    '/usr/bin/python3', join(root, 'bench/page_memory_webkit.py'), url],
  { env, stdio: ['pipe', 'pipe', 'ignore'] });
  const exited = new Promise((done) => viewer.on('exit', done));
  const lines = createInterface({ input: viewer.stdout })[Symbol.asyncIterator]();
  // The session's helpers write to the same output: answers are the lines of JSON.
  const ask = async () => {
    viewer.stdin.write('\n');
    for (;;) {
      const { value, done } = await lines.next();
      if (done) throw new Error('the WebKit window ended');
      if (value.startsWith('{')) return JSON.parse(value);
    }
  };
  await until(async () => (await ask()).entries === SENT, 'the send list in WebKit', 60000);
  const ROLES = { python3: 'ui', WebKitWebProces: 'web', WebKitNetworkPr: 'network' };
  return {
    async processes() {
      return (await descendants(viewer.pid)).filter((p) => ROLES[p.comm]).map((p) => ({ role: ROLES[p.comm], pid: p.pid }));
    },
    async figures() {
      const f = await ask();
      return `${f.nodes} DOM nodes, ${f.resources} resource timings`;
    },
    async close() {
      viewer.stdin.end();
      await exited;
      await rm(home, { recursive: true, force: true });
    },
  };
}

// ---- Samples

const MB = (bytes) => (bytes / 2 ** 20).toFixed(1);

async function sample(view) {
  const at = Date.now();
  const processes = await Promise.all((await view.processes()).map(async (p) =>
    ({ ...p, ...(await memoryKiB(p.pid)), cpu: await cpuSeconds(p.pid) })));
  return { at, figures: await view.figures(), processes };
}

// Each process's memory and its share of a core since the previous sample.
function print(label, s, previous) {
  const parts = s.processes.map((p) => {
    const before = previous?.processes.find((q) => q.pid === p.pid);
    const cpu = before ? `, CPU ${((p.cpu - before.cpu) / ((s.at - previous.at) / 1000) * 100).toFixed(0)} %` : '';
    return `${p.role} RSS ${MB(p.rss * 1024)} MB PSS ${MB(p.pss * 1024)} MB${cpu}`;
  });
  console.log(`${label.padEnd(8)} ${s.figures}; ${parts.join('; ')}`);
}

const total = (s, key) => s.processes.reduce((sum, p) => sum + p[key], 0);

const phone = Phone.paired('bench1', 'Bench');
const h = await startHarness(null, { phones: [phone] });
let view;
try {
  await fillState(h, phone);
  const state = await h.state();
  console.log(`${engine}; state: ${state.events.length} events, ${state.outbox.length} outbox entries, ` +
    `${state.clips.length} clips; ${minutes} min`);
  view = await (engine === 'webkit' ? showInWebKit : showInChromium)(h.url);

  const start = await sample(view);
  print('start', start);
  let previous = start;
  let settled = start;
  for (let minute = 1; minute <= minutes; minute++) {
    await new Promise((done) => setTimeout(done, 60000));
    const s = await sample(view);
    print(`${minute} min`, s, previous);
    previous = s;
    if (minute === 1) settled = s;
  }
  const end = await sample(view);
  print('end', end, start);
  // The first minute is the engine warming up; a leak shows in the minutes after it.
  const change = (from, key) => MB((total(end, key) - total(from, key)) * 1024);
  console.log(`change, all processes: RSS ${change(start, 'rss')} MB since the start, ` +
    `${change(settled, 'rss')} MB since 1 min; PSS ${change(start, 'pss')} MB, ${change(settled, 'pss')} MB`);
} finally {
  await view?.close();
  await h.stop();
}
