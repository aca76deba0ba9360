// Pictures full screen with swipe, and sound and video that seek by byte ranges.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, startHarness, openPhone, pairApp, folderWith, showFolder, rowOf, png, wav } from './lib/app.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(() => browser?.close());

// A finger drawn across the viewer, from right to left when dx is negative.
async function swipe(page, dx) {
  const cdp = await page.context().newCDPSession(page);
  const y = 420;
  const from = dx < 0 ? 320 : 70;
  const touch = (type, x) => cdp.send('Input.dispatchTouchEvent', { type, touchPoints: type === 'touchEnd' ? [] : [{ x, y }] });
  await touch('touchStart', from);
  for (let step = 1; step <= 8; step++) await touch('touchMove', from + (dx * step) / 8);
  await touch('touchEnd');
}

test('pictures open full screen and swipe to their neighbours; back closes them', { timeout: 60000 }, async (t) => {
  const h = await startHarness(t);
  const dir = await folderWith(h, 'Photos', {
    'a.png': png(300, 200, [255, 0, 0]), 'b.png': png(200, 300, [0, 255, 0]), 'c.png': png(300, 300, [0, 0, 255]), 'notes.txt': 'x',
  });
  const page = await openPhone(t, browser);
  await pairApp(page, h);
  await showFolder(page, dir);

  await rowOf(page, 'b.png').click();
  const viewer = page.locator('#viewer');
  await viewer.locator('#viewer-count', { hasText: '2 / 3' }).waitFor();
  const shownSize = () => viewer.locator('img').evaluate((img) => img.complete && [img.naturalWidth, img.naturalHeight].join('x'));
  await page.waitForFunction(() => document.querySelector('#viewer img')?.naturalWidth > 0);
  assert.equal(await shownSize(), '200x300', 'the picture itself, not its thumbnail');

  await swipe(page, -150);
  await viewer.locator('#viewer-name', { hasText: 'c.png' }).waitFor();
  await swipe(page, -150);
  assert.equal(await viewer.locator('#viewer-count').textContent(), '3 / 3', 'the last one stays');
  await swipe(page, 150);
  await swipe(page, 150);
  await viewer.locator('#viewer-name', { hasText: 'a.png' }).waitFor();
  await swipe(page, 30);
  assert.equal(await viewer.locator('#viewer-name').textContent(), 'a.png', 'a short move turns nothing');

  await page.goBack();
  await viewer.waitFor({ state: 'hidden' });
  await rowOf(page, 'a.png').waitFor();
});

test('sound plays from the PC and a seek is answered with a byte range', { timeout: 90000 }, async (t) => {
  const h = await startHarness(t);
  const dir = await folderWith(h, 'Music', { 'tone.wav': wav(300) });
  const page = await openPhone(t, browser);
  await pairApp(page, h);
  await showFolder(page, dir);
  const ranges = [];
  page.on('response', (r) => {
    if (r.url().includes('/api/file?')) ranges.push({ status: r.status(), range: r.request().headers().range ?? '' });
  });

  await rowOf(page, 'tone.wav').click();
  const audio = page.locator('#viewer audio');
  await audio.waitFor();
  await page.waitForFunction(() => document.querySelector('#viewer audio').duration > 299);
  const before = ranges.length;
  await audio.evaluate((a) => { a.currentTime = 290; });
  await page.waitForFunction(() => { const a = document.querySelector('#viewer audio'); return !a.seeking && a.readyState >= 2; });
  const seeks = ranges.slice(before).filter((r) => r.status === 206 && Number(/bytes=(\d+)-/.exec(r.range)?.[1]) > 40e6);
  assert.ok(seeks.length >= 1, `a range near the end was asked for and answered: ${JSON.stringify(ranges)}`);
  assert.equal(await audio.evaluate((a) => Math.floor(a.currentTime)), 290);
});
