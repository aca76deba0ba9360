// The phone web app on the harness's phone port, in Chromium as a phone shows it, and what its
// tests put on the PC.
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { mkdir, open, readFile, writeFile } from 'node:fs/promises';
import { createConnection, createServer } from 'node:net';
import { join } from 'node:path';
import { deflateSync } from 'node:zlib';
import { until } from '../../page/lib/harness.mjs';

export { launchBrowser, startHarness, until, exchange } from '../../page/lib/harness.mjs';

export const lanPort = 7071;
export const appUrl = `https://127.0.0.1:${lanPort}/`;

// A fresh phone-sized context (closed with the test); the page notes every script dialog.
export async function openPhone(t, browser, options = {}) {
  const context = await browser.newContext({
    ignoreHTTPSErrors: true,
    viewport: { width: 390, height: 844 },
    hasTouch: true,
    isMobile: true,
    ...options,
  });
  t?.after(() => context.close());
  const page = await context.newPage();
  page.dialogs = [];
  page.on('dialog', (d) => { page.dialogs.push(d.message()); d.dismiss().catch(() => {}); });
  return page;
}

// The request waiting on the PC, as the window's page sees it.
export const pendingRequest = (h) => until(async () => (await h.state()).pending, 'a pairing request');

// Asks to pair from the app's own screen; the code the phone shows.
export async function askToPair(page, { name = 'Test phone', url = appUrl } = {}) {
  await page.goto(url);
  await page.locator('#pair-name').fill(name);
  await page.locator('#pair-start').click();
  const code = await page.locator('#pair-code').textContent();
  assert.match(code, /^\d{6}$/);
  return code;
}

// Pairs through the app's own screen; the PC's window allows it through its route.
export async function pairApp(page, h, { name = 'Test phone', url = appUrl } = {}) {
  const code = await askToPair(page, { name, url });
  // The PC shows the phone's name and the code the phone shows.
  const pending = await until(async () => {
    const p = (await h.state()).pending;
    return p?.code === code && p;
  }, 'the pairing request with the code shown');
  assert.equal(pending.name, name);
  await h.post(`ui/pair-decision?id=${pending.id}&allow=1`);
  await page.locator('#app').waitFor();
}

// A folder under the harness's home with the given files: name → content (string or Buffer).
export async function folderWith(h, name, files = {}) {
  const dir = join(h.home, name);
  await mkdir(dir, { recursive: true });
  for (const [file, content] of Object.entries(files)) await writeFile(join(dir, file), content);
  return dir;
}

// Lists a folder in the app the way a user gets there: through the address the app remembers.
export async function showFolder(page, dir) {
  await page.evaluate((path) => localStorage.setItem('vire.path', JSON.stringify(path)), dir);
  await page.reload();
  await page.locator('#crumbs [aria-current]').filter({ hasText: dir.split('/').pop() }).waitFor();
}

export const rowOf = (page, name) => page.locator('#files .row.entry').filter({ has: page.locator('.name', { hasText: name }) });

export const sha256 = async (path) => createHash('sha256').update(await readFile(path)).digest('hex');

// The size of the big uploads: VIRE_WEBAPP_UPLOAD_MIB, else 200 MiB.
export const bigUploadSize = Number(process.env.VIRE_WEBAPP_UPLOAD_MIB || 200) * 1048576;

// A file of random bytes, written a piece at a time.
export async function randomFile(path, size) {
  const file = await open(path, 'w');
  for (let done = 0; done < size; done += 4194304) await file.write(randomBytes(Math.min(4194304, size - done)));
  await file.close();
  return path;
}

// Uploads files as a user picks them in the app.
export async function chooseFiles(page, paths) {
  await page.locator('#add').click();
  const chooser = page.waitForEvent('filechooser');
  await page.getByRole('menuitem', { name: 'Upload files' }).click();
  await (await chooser).setFiles(paths);
}

// The offsets of the uploads the page sent.
export function putOffsets(page) {
  const offsets = [];
  page.on('request', (r) => {
    if (r.method() === 'PUT') offsets.push(Number(new URL(r.url()).searchParams.get('off')));
  });
  return offsets;
}

// Saves a file of the "From PC" view with its button; checks its name and what arrived.
export async function saveFromInbox(page, name, text) {
  const row = page.locator('#inbox .row', { hasText: name });
  const download = page.waitForEvent('download');
  await row.getByRole('button', { name: 'Save' }).click();
  const file = await download;
  assert.equal(file.suggestedFilename(), name);
  assert.equal(await readFile(await file.path(), 'utf8'), text);
  await row.filter({ hasText: 'Saved' }).waitFor();
}

// Waits for the uploads' summary to read so.
export const uploadTitle = (page, text) => page.locator('#up-title', { hasText: text }).waitFor({ timeout: 120000 });

// ---- Pictures and sounds, made here so that the tests need no files of their own

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length);
  head.write(type, 4, 'ascii');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])));
  return Buffer.concat([head, data, crc]);
}

// A PNG of one colour.
export function png(width, height, [r, g, b]) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8);
  const line = Buffer.alloc(1 + width * 3);
  for (let x = 0; x < width; x++) line.set([r, g, b], 1 + x * 3);
  const pixels = Buffer.concat(Array.from({ length: height }, () => line));
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', header),
    chunk('IDAT', deflateSync(pixels)), chunk('IEND', Buffer.alloc(0))]);
}

// A WAV file of a quiet tone, 16-bit stereo at 44.1 kHz.
export function wav(seconds) {
  const rate = 44100;
  const samples = rate * seconds;
  const data = Buffer.alloc(samples * 4);
  for (let i = 0; i < samples; i++) {
    const v = Math.round(Math.sin((i / rate) * 2 * Math.PI * 440) * 2000);
    data.writeInt16LE(v, i * 4);
    data.writeInt16LE(v, i * 4 + 2);
  }
  const head = Buffer.alloc(44);
  head.write('RIFF', 0, 'ascii');
  head.writeUInt32LE(36 + data.length, 4);
  head.write('WAVEfmt ', 8, 'ascii');
  head.writeUInt32LE(16, 16);
  head.writeUInt16LE(1, 20);
  head.writeUInt16LE(2, 22);
  head.writeUInt32LE(rate, 24);
  head.writeUInt32LE(rate * 4, 28);
  head.writeUInt16LE(4, 32);
  head.writeUInt16LE(16, 34);
  head.write('data', 36, 'ascii');
  head.writeUInt32LE(data.length, 40);
  return Buffer.concat([head, data]);
}

// ---- A way between the browser and the phone port that can fail on purpose

// Forwards connections from a port of its own to the phone port. `breakAfter`: once a connection
// has carried that many bytes towards the PC, every connection is cut and for `downMs` new ones
// are refused, as when the network drops (the browser would otherwise resend the whole request
// at once by itself, on a fresh connection or an idle one). `stallAfter`: the first such connection stops carrying
// anything more towards the PC (the PC waits for the rest).
export async function startRelay(t, { breakAfter = Infinity, stallAfter = Infinity, downMs = 1500 } = {}) {
  const relay = { broken: 0, stalled: 0, sockets: new Set(), downUntil: 0 };
  const server = createServer((client) => {
    if (Date.now() < relay.downUntil) return client.destroy();
    const pc = createConnection(lanPort, '127.0.0.1');
    relay.sockets.add(client).add(pc);
    let sent = 0;
    let stalled = false;
    client.on('data', (bytes) => {
      if (stalled) return;
      sent += bytes.length;
      if (sent >= breakAfter && !relay.broken) {
        relay.broken++;
        relay.downUntil = Date.now() + downMs;
        for (const s of relay.sockets) s.destroy();
        return;
      }
      if (sent >= stallAfter && !relay.stalled) {
        relay.stalled++;
        stalled = true;
        return;
      }
      pc.write(bytes);
    });
    pc.on('data', (bytes) => client.write(bytes));
    for (const [a, b] of [[client, pc], [pc, client]]) {
      a.on('error', () => b.destroy());
      a.on('close', () => { b.destroy(); relay.sockets.delete(a); });
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  relay.url = `https://127.0.0.1:${server.address().port}/`;
  t.after(() => {
    for (const s of relay.sockets) s.destroy();
    return new Promise((resolve) => server.close(resolve));
  });
  return relay;
}
