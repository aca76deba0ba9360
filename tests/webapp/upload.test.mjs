// Uploads from the app: several files, a broken connection or a closed page resumed from what
// reached the PC, and cancelling.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readdir, stat, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { launchBrowser, startHarness, openPhone, pairApp, folderWith, showFolder, rowOf, startRelay, sha256, until, randomFile, chooseFiles, putOffsets, uploadTitle, bigUploadSize } from './lib/app.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(() => browser?.close());

test('several files arrive whole, with a bar for each and for all', { timeout: 60000 }, async (t) => {
  const h = await startHarness(t);
  const source = await folderWith(h, 'phone', { 'a.txt': 'first', 'b b.txt': 'second', 'empty.txt': '' });
  const dir = await folderWith(h, 'Inbox', { 'a.txt': 'already here' });
  const page = await openPhone(t, browser);
  await pairApp(page, h);
  await showFolder(page, dir);

  await chooseFiles(page, ['a.txt', 'b b.txt', 'empty.txt'].map((n) => join(source, n)));
  await uploadTitle(page, '3 files uploaded');
  await page.locator('#up-toggle').click();
  assert.equal(await page.locator('#up-list .row.upload.done').count(), 3);
  assert.equal(await page.locator('#up-bar').evaluate((bar) => bar.style.width), '100%');
  await rowOf(page, 'a (1).txt').waitFor();
  assert.deepEqual((await readdir(dir)).sort(), ['a (1).txt', 'a.txt', 'b b.txt', 'empty.txt']);
  assert.deepEqual(await page.evaluate(() => localStorage.getItem('vire.uploads')), '{}', 'finished uploads are forgotten');
});

const breaks = [
  {
    how: 'the connection breaks',
    async interrupt({ relay }) {
      await until(() => relay.broken === 1, 'the relay to cut the upload', 60000);
    },
  },
  {
    how: 'the page is closed and the file chosen again',
    async interrupt({ page, dir, big, h }) {
      const partSize = async () => {
        const part = (await readdir(dir)).find((n) => n.startsWith('big.bin.') && n.endsWith('.virepart'));
        return part ? (await stat(join(dir, part))).size : 0;
      };
      await until(async () => (await partSize()) >= 1048576, 'the first mebibyte on the PC', 60000);
      await page.reload();
      await page.locator('#app').waitFor();
      // What the PC got before the page went is what the next attempt starts from.
      await until(async () => !(await h.state()).transfers?.length, 'the PC to end the broken upload', 60000);
      await chooseFiles(page, [big]);
    },
  },
];
for (const c of breaks) {
  test(`an upload goes on from what reached the PC when ${c.how}`, { timeout: 300000 }, async (t) => {
    const h = await startHarness(t);
    const relay = await startRelay(t, { breakAfter: c.how.includes('connection') ? Math.floor(bigUploadSize / 3) : Infinity });
    const big = await randomFile(join(await folderWith(h, 'phone'), 'big.bin'), bigUploadSize);
    const dir = await folderWith(h, 'Inbox');
    const page = await openPhone(t, browser);
    await pairApp(page, h, { url: relay.url });
    await showFolder(page, dir);
    const offsets = putOffsets(page);

    await chooseFiles(page, [big]);
    await c.interrupt({ page, relay, dir, big, h });
    await uploadTitle(page, '1 file uploaded');

    assert.equal(offsets[0], 0);
    assert.ok(offsets.length >= 2 && offsets.at(-1) > 0, `resumed, not sent again: ${offsets}`);
    assert.deepEqual(await readdir(dir), ['big.bin']);
    assert.equal(await sha256(join(dir, 'big.bin')), await sha256(big));
  });
}

test('Cancel stops an upload and removes its part on the PC', { timeout: 120000 }, async (t) => {
  const h = await startHarness(t);
  const relay = await startRelay(t, { stallAfter: 2 * 1048576 });
  const big = await randomFile(join(await folderWith(h, 'phone'), 'stuck.bin'), 8 * 1048576);
  await writeFile(join(h.home, 'phone', 'next.txt'), 'queued behind');
  const dir = await folderWith(h, 'Inbox');
  const page = await openPhone(t, browser);
  await pairApp(page, h, { url: relay.url });
  await showFolder(page, dir);

  await chooseFiles(page, [big, join(h.home, 'phone', 'next.txt')]);
  await until(async () => relay.stalled === 1 && (await readdir(dir)).length === 1, 'the upload to stall', 60000);
  await page.locator('#up-cancel').click();
  await page.locator('.dialog').getByRole('button', { name: 'Cancel uploads' }).click();
  await until(async () => (await readdir(dir)).length === 0, 'the part to go');
  await uploadTitle(page, 'Uploads cancelled');
  await new Promise((resolve) => setTimeout(resolve, 500));
  assert.deepEqual(await readdir(dir), [], 'nothing arrives after a cancel');
});
