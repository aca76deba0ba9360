// Browsing the PC's folders and changing them from the app.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readdir, readFile, stat, utimes, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { launchBrowser, startHarness, openPhone, pairApp, folderWith, showFolder, rowOf, png } from './lib/app.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(() => browser?.close());

const names = async (page) => page.locator('#files .row.entry .name').allInnerTexts();

// Drags a finger down the listing from its top, as to refresh it.
async function pullDown(page) {
  const cdp = await page.context().newCDPSession(page);
  const box = await page.locator('#files-scroll').boundingBox();
  const x = box.x + box.width / 2;
  const touch = (type, y) => cdp.send('Input.dispatchTouchEvent', { type, touchPoints: type === 'touchEnd' ? [] : [{ x, y }] });
  await touch('touchStart', box.y + 20);
  for (let y = 40; y <= 260; y += 20) await touch('touchMove', box.y + y);
  await touch('touchEnd');
}

test('folders list with lazy thumbnails, sort, hidden files, breadcrumbs and pull to refresh', { timeout: 90000 }, async (t) => {
  const h = await startHarness(t);
  const pictures = Object.fromEntries(Array.from({ length: 40 }, (_, i) => [`pic${String(i).padStart(2, '0')}.png`, png(64, 48, [200, 40 + i, 90])]));
  const dir = await folderWith(h, 'Album', { ...pictures, 'big.txt': 'x'.repeat(5000), '.secret': 'hidden' });
  await folderWith(h, 'Album/Sub');
  await utimes(join(dir, 'big.txt'), new Date('2001-01-01'), new Date('2001-01-01'));
  const page = await openPhone(t, browser);
  const thumbs = [];
  page.on('request', (r) => { if (r.url().includes('/api/thumb?')) thumbs.push(new URL(r.url()).searchParams.get('p')); });
  await pairApp(page, h);
  await showFolder(page, dir);

  const shown = await names(page);
  assert.deepEqual(shown.slice(0, 3), ['Sub', 'big.txt', 'pic00.png']);
  assert.ok(!shown.includes('.secret'));
  const firstThumb = rowOf(page, 'pic00.png').locator('img.shown');
  await firstThumb.waitFor();
  assert.ok(await firstThumb.evaluate((img) => img.naturalWidth > 0 && img.currentSrc.includes('/api/thumb?')));
  assert.ok(!thumbs.includes(join(dir, 'pic39.png')), 'rows far below the view wait for their thumbnails');
  await rowOf(page, 'pic39.png').scrollIntoViewIfNeeded();
  await rowOf(page, 'pic39.png').locator('img.shown').waitFor();
  assert.ok(!thumbs.some((p) => p.endsWith('big.txt')), 'no thumbnail asked for a text file');

  await page.locator('#sort').click();
  await page.getByRole('menuitem', { name: 'Date' }).click();
  assert.equal((await names(page))[1], 'pic39.png', 'newest first');
  await page.locator('#sort').click();
  await page.getByRole('menuitem', { name: 'Date' }).click();
  assert.equal((await names(page))[1], 'big.txt', 'then oldest first');
  await page.reload();
  await rowOf(page, 'Sub').waitFor();
  assert.equal((await names(page))[1], 'big.txt', 'the order is remembered');

  await page.locator('#hidden-toggle').click();
  await rowOf(page, '.secret').waitFor();
  assert.equal(await page.locator('#hidden-toggle').getAttribute('aria-pressed'), 'true');

  await writeFile(join(dir, 'late.txt'), 'new');
  await pullDown(page);
  await rowOf(page, 'late.txt').waitFor();

  await rowOf(page, 'Sub').click();
  await page.locator('#crumbs [aria-current]', { hasText: 'Sub' }).waitFor();
  await page.locator('#files .empty', { hasText: 'This folder is empty.' }).waitFor();
  await page.goBack();
  await rowOf(page, 'late.txt').waitFor();
  await page.locator('#crumbs .crumb', { hasText: 'This PC' }).click();
  await page.locator('#files .row.entry .line', { hasText: /free of/ }).first().waitFor();
  assert.equal(await page.locator('#add').isVisible(), false, 'nothing is added to the drive list');
});

test('names from the PC show as text, never as markup', { timeout: 60000 }, async (t) => {
  const h = await startHarness(t);
  const name = '<img src=x onerror=alert(1)>';
  const dir = await folderWith(h, 'Odd', { [name]: 'x', '<b>bold.png': png(8, 8, [0, 0, 0]) });
  const page = await openPhone(t, browser);
  await pairApp(page, h, { name: '<i>phone</i>' });
  await showFolder(page, dir);

  await rowOf(page, name).waitFor();
  await rowOf(page, '<b>bold.png').waitFor();
  await rowOf(page, name).locator('.icon-btn').click();
  await page.locator('.sheet-title', { hasText: name }).waitFor();
  await page.getByRole('menuitem', { name: 'Move to trash' }).click();
  await page.locator('.dialog h2', { hasText: name }).waitFor();
  await page.locator('.dialog').getByRole('button', { name: 'Cancel' }).click();
  await page.locator('.tab[data-view="pc"]').click();
  await page.locator('#phone-name', { hasText: '<i>phone</i>' }).waitFor();
  assert.equal(await page.locator('img[src="x"]').count(), 0, 'no picture made from a name');
  assert.equal(await page.locator('b, i').filter({ hasText: /bold|phone/ }).count(), 0, 'no element made from a name');
  assert.deepEqual(page.dialogs, []);
});

test('rename, new folder and trash ask first and change the PC', { timeout: 60000 }, async (t) => {
  const h = await startHarness(t);
  const dir = await folderWith(h, 'Work', { 'notes.txt': 'hello', 'old.txt': 'bye' });
  const page = await openPhone(t, browser);
  await pairApp(page, h);
  await showFolder(page, dir);

  await rowOf(page, 'notes.txt').locator('.icon-btn').click();
  await page.getByRole('menuitem', { name: 'Rename' }).click();
  const input = page.locator('.dialog input');
  assert.equal(await input.evaluate((i) => i.value.slice(i.selectionStart, i.selectionEnd)), 'notes', 'the name is selected, not its extension');
  await input.fill('plans.txt');
  await page.locator('.dialog').getByRole('button', { name: 'Rename' }).click();
  await rowOf(page, 'plans.txt').waitFor();
  assert.equal(await readFile(join(dir, 'plans.txt'), 'utf8'), 'hello');

  await page.locator('#add').click();
  await page.getByRole('menuitem', { name: 'New folder' }).click();
  await page.locator('.dialog input').fill('Drafts');
  await page.locator('.dialog input').press('Enter');
  await rowOf(page, 'Drafts').waitFor();
  assert.ok((await stat(join(dir, 'Drafts'))).isDirectory());

  await rowOf(page, 'old.txt').locator('.icon-btn').click();
  await page.getByRole('menuitem', { name: 'Move to trash' }).click();
  await page.locator('.dialog').getByRole('button', { name: 'Cancel' }).click();
  assert.equal(await readFile(join(dir, 'old.txt'), 'utf8'), 'bye', 'Cancel keeps it');
  await rowOf(page, 'old.txt').locator('.icon-btn').click();
  await page.getByRole('menuitem', { name: 'Move to trash' }).click();
  await page.locator('.dialog').getByRole('button', { name: 'Move to trash' }).click();
  await rowOf(page, 'old.txt').waitFor({ state: 'detached' });
  assert.deepEqual((await readdir(dir)).sort(), ['Drafts', 'plans.txt']);
  assert.deepEqual(await readdir(join(h.home, 'data', 'Trash', 'files')), ['old.txt']);

  await rowOf(page, 'plans.txt').locator('.icon-btn').click();
  await page.getByRole('menuitem', { name: 'Rename' }).click();
  await page.locator('.dialog input').fill('Drafts');
  await page.locator('.dialog').getByRole('button', { name: 'Rename' }).click();
  await page.locator('#toast', { hasText: 'a file with that name already exists' }).waitFor();
});

test('any file downloads as itself', { timeout: 60000 }, async (t) => {
  const h = await startHarness(t);
  const content = Buffer.from(Array.from({ length: 70000 }, (_, i) => i % 251));
  const dir = await folderWith(h, 'Docs', { 'report (final).bin': content });
  const page = await openPhone(t, browser, { acceptDownloads: true });
  await pairApp(page, h);
  await showFolder(page, dir);

  await rowOf(page, 'report (final).bin').click(); // a file nothing shows opens its actions
  const download = page.waitForEvent('download');
  await page.getByRole('menuitem', { name: 'Download' }).click();
  const file = await download;
  assert.equal(file.suggestedFilename(), 'report (final).bin');
  assert.ok((await readFile(await file.path())).equals(content));
});
