// Live transfers, the byte tiles and the activity lists with their times.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { launchBrowser, startHarness, openPage, texts } from './lib/harness.mjs';
import { Phone } from './lib/phone.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(() => browser?.close());

const MiB = 1 << 20;
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

test('a running upload shows in Live transfers, then counts as received', { timeout: 30000 }, async (t) => {
  const phone = Phone.paired('pixel', 'Pixel');
  const h = await startHarness(t, { phones: [phone] });
  const page = await openPage(t, browser);
  await page.goto(h.url);
  await page.locator('#transfers').getByText('Nothing moving right now.').waitFor();

  // The body comes slowly, so the transfer runs across several polls.
  const upload = phone.startUpload(h.home, 'big.bin', 3 * MiB);
  for (let i = 0; i < 8; i++) {
    await upload.write(Buffer.alloc(MiB / 8));
    await pause(100);
  }
  // Drawn once the PC has reported progress: a speed above zero.
  const row = page.locator('#transfers .row.transfer', { hasText: 'big.bin' })
    .filter({ hasText: /[1-9][\d.]* (B|KB|MB)\/s/ });
  await row.waitFor();
  const [line] = await texts(row);
  assert.match(line, /Phone → PC · \d+(\.\d)? (KB|MB) of 3\.0 MB · \d+(\.\d)? (B|KB|MB)\/s [1-9]\d?%$/);
  assert.equal((await page.locator('#nav-count').textContent()).trim(), '1');
  assert.ok(await page.locator('#nav-count').isVisible());

  const reply = await upload.end(Buffer.alloc(2 * MiB));
  assert.equal(reply.status, 200, reply.body);
  await page.locator('#transfers').getByText('Nothing moving right now.').waitFor();
  await page.locator('#nav-count').waitFor({ state: 'hidden' });
  await page.locator('#tiles > *', { hasText: 'Received' }).filter({ hasText: '3.0 MB' }).waitFor();
  await page.locator('#tiles > *', { hasText: 'Sent' }).filter({ hasText: '0 B' }).waitFor();
  await page.locator('#recent .row.event', { hasText: `Pixel sent big.bin → ${h.home}` }).waitFor();
});

// Each time is at least 30 s from the one before, so every step reaches the page's 30-s redraw.
const ago = [
  [45.5, '45s ago'],
  [9.5, 'just now'],
  [61.5, '1m ago'],
  [3599.5, '59m ago'],
  [7205, '2h ago'],
  [3 * 86400 + 100, '3d ago'],
];

test('events show their clock time and how long ago they happened', { timeout: 30000 }, async (t) => {
  const h = await startHarness(t);
  const file = join(h.home, 'a.txt');
  await writeFile(file, 'a');
  await h.drop([file]);
  const [event] = (await h.state()).events;
  const at = Date.parse(event.at);

  const page = await openPage(t, browser);
  await page.clock.setFixedTime(at + ago[0][0] * 1000);
  await page.goto(h.url);
  for (const [seconds, text] of ago) {
    await page.clock.setFixedTime(at + seconds * 1000);
    for (const list of ['#recent', '#activity']) {
      const time = page.locator(`${list} .row.event`, { hasText: event.text }).locator('.ev-time');
      await time.filter({ hasText: new RegExp(`\\d{2}.* · ${text}$`) }).waitFor({ state: 'attached' });
    }
  }
});
