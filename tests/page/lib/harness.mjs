// The page harness (the real core behind the window's routes, phones served on the LAN port) and
// headless Chromium showing its page.
import { spawn } from 'node:child_process';
import { mkdtemp, mkdir, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { request } from 'node:https';
import { chromium } from 'playwright-core';

export const chromiumArgs = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

export function launchBrowser() {
  return chromium.launch({ executablePath: '/usr/bin/chromium', args: chromiumArgs });
}

// Polls fn until it returns something truthy; that value, or a failure after the limit.
export async function until(fn, what, limitMs = 10000) {
  const end = Date.now() + limitMs;
  for (;;) {
    const value = await fn();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// One HTTPS exchange with a self-signed server; the reply's status, headers and body text.
export function exchange(url, { method = 'GET', headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = request(url, { method, headers, rejectUnauthorized: false, agent: false }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => { text += chunk; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: text }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

// A config.json holding these phones as paired, each with a known token.
function seededConfig(phones) {
  const now = new Date().toISOString();
  return JSON.stringify({
    pcId: 'feedc0de',
    enabled: true,
    autoStart: false,
    devices: phones.map((p) => ({
      deviceId: p.deviceId, name: p.name, token: p.token, via: 'wifi', pairedAt: now, lastSeen: now,
    })),
  });
}

function firstLine(stream) {
  return new Promise((resolve, reject) => {
    let text = '';
    const onData = (chunk) => {
      text += chunk;
      const end = text.indexOf('\n');
      if (end < 0) return;
      stream.off('data', onData);
      resolve(text.slice(0, end));
    };
    stream.setEncoding('utf8');
    stream.on('data', onData);
    stream.on('end', () => reject(new Error('the harness ended before it served')));
  });
}

// Starts the harness with HOME and XDG_CONFIG_HOME in a fresh folder; `phones` are paired from the
// start (see lib/phone.mjs), `args` go to the harness. Stopped by the test's end when `t` is given.
export async function startHarness(t, { phones = [], args = [] } = {}) {
  const program = process.env.VIRE_UI_HARNESS;
  if (!program) throw new Error('VIRE_UI_HARNESS must name the built vire_ui_harness');
  const home = await mkdtemp(join(tmpdir(), 'vire-page-'));
  const configHome = join(home, 'config');
  const dataDir = join(configHome, 'Vire');
  await mkdir(dataDir, { recursive: true });
  if (phones.length) await writeFile(join(dataDir, 'config.json'), seededConfig(phones));

  const child = spawn(program, args, {
    // The trash too goes to the fresh folder.
    env: { ...process.env, HOME: home, XDG_CONFIG_HOME: configHome, XDG_DATA_HOME: join(home, 'data') },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let errors = '';
  child.stderr.on('data', (chunk) => { errors += chunk; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  let url;
  try {
    url = await Promise.race([
      firstLine(child.stdout),
      exited.then(() => { throw new Error(`the harness ended: ${errors}`); }),
    ]);
  } catch (e) {
    child.kill('SIGKILL');
    await rm(home, { recursive: true, force: true });
    throw e;
  }

  const h = {
    url, home, configHome, dataDir,
    configPath: join(dataDir, 'config.json'),
    async config() { return JSON.parse(await readFile(h.configPath, 'utf8')); },
    // A route of the page, as the page reaches it: path relative to the page's folder.
    async post(path, body) {
      const reply = await exchange(url + path, {
        method: 'POST', body: body === undefined ? undefined : JSON.stringify(body),
      });
      if (reply.status !== 200) throw new Error(`POST ${path}: ${reply.status} ${reply.body}`);
      return JSON.parse(reply.body);
    },
    async state() { return JSON.parse((await exchange(url + 'ui/state')).body); },
    // Files queued as when they are dropped on the window.
    drop(paths) { return h.post('harness/drop', paths); },
    async stop() {
      child.kill('SIGTERM');
      const { code, signal } = await exited;
      await rm(home, { recursive: true, force: true });
      if (code !== 0) throw new Error(`the harness ended with ${code ?? signal}: ${errors}`);
    },
  };
  t?.after(() => h.stop());
  return h;
}

// A fresh context on the page, closed with the test when `t` is given.
export async function openPage(t, browser) {
  const context = await browser.newContext({
    ignoreHTTPSErrors: true,
    viewport: { width: 1180, height: 760 },
  });
  t?.after(() => context.close());
  const page = await context.newPage();
  return page;
}

// Whether a request or response of the page is one of its polls.
export const isStatePoll = (r) => r.url().endsWith('/ui/state');

// Resolves once the page has received `count` more state records.
export async function polls(page, count) {
  for (let i = 0; i < count; i++)
    await page.waitForResponse((r) => isStatePoll(r) && r.status() === 200);
}

// Shows one of the six pages through the navigation.
export async function show(page, id) {
  await page.locator(`nav .nav-item[data-page="${id}"]`).click();
  await page.locator(`#page-${id}.on`).waitFor();
}

// The text of every element the locator matches as it reads on screen, white space squeezed.
export async function texts(locator) {
  return (await locator.allInnerTexts()).map((s) => s.replace(/\s+/g, ' ').trim());
}
