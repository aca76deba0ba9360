// The page shows phones without the app where to open it in their browser: the address of each
// adapter as text and as a QR code, and the certificate's fingerprint to compare.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { connect } from 'node:tls';
import { promisify } from 'node:util';
import { launchBrowser, startHarness, openPage, show, exchange } from './lib/harness.mjs';
import { Phone } from './lib/phone.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(() => browser?.close());

// The harness serves phones on loopback; standing in for an adapter, its address is reachable.
const address = 'https://127.0.0.1:7071/';
const withAdapter = ['--adapter', '127.0.0.1'];

// What a QR code in a picture reads as.
async function readQRCode(t, png) {
  const dir = await mkdtemp(join(tmpdir(), 'vire-qr-'));
  t.after(() => rm(dir, { recursive: true, force: true }));
  await writeFile(join(dir, 'code.png'), png);
  const { stdout } = await promisify(execFile)('zbarimg', ['--raw', '-q', join(dir, 'code.png')]);
  return stdout.trim();
}

// The SHA-256 fingerprint of the certificate a browser meets at the address, as "AB:CD:…".
function servedFingerprint() {
  return new Promise((resolve, reject) => {
    const socket = connect({ host: '127.0.0.1', port: 7071, rejectUnauthorized: false }, () => {
      resolve(socket.getPeerCertificate().fingerprint256);
      socket.end();
    });
    socket.on('error', reject);
  });
}

test('the devices page shows the address as a QR code that reads back and the served fingerprint', { timeout: 30000 }, async (t) => {
  const h = await startHarness(t, { phones: [Phone.paired('pixel', 'Pixel')], args: withAdapter });
  const page = await openPage(t, browser);
  await page.goto(h.url);
  await show(page, 'devices');
  const web = page.locator('#dev-hero .web');
  await web.locator('figcaption', { hasText: address }).waitFor();

  const code = web.locator('img.qr');
  await code.evaluate((img) => img.decode());
  assert.equal(await readQRCode(t, await code.screenshot()), address);
  assert.equal((await exchange(address)).status, 200, 'the web app answers at the address shown');

  const shown = (await web.locator('.fingerprint').innerText()).replace(/\s+/g, ':');
  assert.equal(shown, await servedFingerprint());
});

// Which heroes show where to open the web app, by what is paired and what adapters there are.
const heroes = [
  { phones: [], args: withAdapter, overview: address, devices: address },
  { phones: [Phone.paired('pixel', 'Pixel')], args: withAdapter, overview: null, devices: address },
  { phones: [], args: [], overview: 'Connect this PC to your network', devices: 'Connect this PC to your network' },
];

for (const c of heroes) {
  test(`with ${c.phones.length} phone(s) paired and ${c.args.length ? 'an' : 'no'} adapter`, { timeout: 30000 }, async (t) => {
    const h = await startHarness(t, { phones: c.phones, args: c.args });
    const page = await openPage(t, browser);
    await page.goto(h.url);
    await page.locator('#hero .hero-title').waitFor();
    const overview = page.locator('#hero .web');
    if (c.overview) await overview.getByText(c.overview).waitFor();
    else assert.equal(await overview.count(), 0);
    await show(page, 'devices');
    await page.locator('#dev-hero .web').getByText(c.devices).waitFor();
  });
}
