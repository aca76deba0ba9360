// The "Send to phone" page: the queue of files, its states and sizes, recipients and drops.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { truncate, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { launchBrowser, startHarness, openPage, polls, show, texts, until } from './lib/harness.mjs';
import { Phone } from './lib/phone.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(() => browser?.close());

// Files of the given sizes in the harness's home (sparse, so any size costs nothing); their paths.
async function filesOf(h, sizes) {
  const paths = [];
  for (const [name, size] of sizes) {
    const path = join(h.home, name);
    await writeFile(path, '');
    await truncate(path, size);
    paths.push(path);
  }
  return paths;
}

const onPage = (page, id) => page.locator(`#page-${id}.on`);

test('a drop switches to Send to phone, but not one queued before the first poll', { timeout: 30000 }, async (t) => {
  const h = await startHarness(t);
  const [early, late] = await filesOf(h, [['early.txt', 1], ['late.txt', 1]]);
  await h.drop([early]);
  const page = await openPage(t, browser);
  await page.goto(h.url);
  await polls(page, 2);
  assert.equal(await onPage(page, 'overview').count(), 1);

  await show(page, 'clipboard');
  await h.drop([late]);
  await onPage(page, 'send').waitFor();
  assert.equal(await page.locator('nav .nav-item[data-page="send"]').getAttribute('aria-current'), 'page');
  assert.equal(await page.locator('nav [aria-current="page"]').count(), 1);
  await page.locator('#sendlist .row.entry', { hasText: 'late.txt' }).waitFor();
});

const sizes = [
  ['empty.bin', 0, '0 B'],
  ['b1023.bin', 1023, '1023 B'],
  ['k1.bin', 1024, '1.0 KB'],
  ['k1-5.bin', 1536, '1.5 KB'],
  ['m1.bin', 1048576, '1.0 MB'],
  ['g1-5.bin', 1.5 * 2 ** 30, '1.50 GB'],
];

test('queued files show their sizes; with one phone no recipients are named', { timeout: 30000 }, async (t) => {
  const h = await startHarness(t, { phones: [Phone.paired('pixel', 'Pixel')] });
  await h.drop(await filesOf(h, sizes.map(([name, size]) => [name, size])));
  const page = await openPage(t, browser);
  await page.goto(h.url);
  await show(page, 'send');
  await page.locator('#sendlist .row.entry').nth(sizes.length - 1).waitFor();

  for (const [name, , shown] of sizes) {
    const [line] = await texts(page.locator('#sendlist .row.entry', { hasText: name }));
    assert.ok(line.startsWith(name), line);
    assert.ok(line.endsWith(` ${shown} · Waiting for your phone`), line);
    assert.ok(!line.includes('To '), line);
  }
  assert.equal(await page.locator('#send-chips > *').count(), 0);
  assert.equal((await page.locator('#drop-note').textContent()).trim(),
    'Waiting for your phone. Files go as soon as Vire is open there.');
});

// What a phone reported on an entry, what the page says about it, and whether it can be removed.
const states = [
  ['done.txt', 'done', 'On your phone', false],
  ['failed.txt', 'failed', 'Didn’t make it. Drop it again to retry', true],
  ['sending.txt', 'sending', 'Sending…', false],
  ['waiting.txt', null, 'Starting…', true],
];

test('entries show their states; Remove and Clear finished empty the list', { timeout: 30000 }, async (t) => {
  const phone = Phone.paired('pixel', 'Pixel');
  const h = await startHarness(t, { phones: [phone] });
  await h.drop(await filesOf(h, states.map(([name]) => [name, 5])));
  for (const entry of (await h.state()).outbox) {
    const state = states.find(([name]) => name === entry.name)[1];
    if (state) assert.equal((await phone.call('POST', `/api/outbox/state?id=${entry.id}&s=${state}`)).status, 200);
  }
  const page = await openPage(t, browser);
  await page.goto(h.url);
  await show(page, 'send');

  assert.equal((await phone.ping()).status, 200); // online: a waiting entry is about to go
  await page.locator('#drop-note', { hasText: 'Folders work too: everything inside is sent.' }).waitFor();
  for (const [name, , status, removable] of states) {
    const row = page.locator('#sendlist .row.entry', { hasText: name });
    await row.filter({ hasText: `5 B · ${status}` }).waitFor();
    assert.equal(await row.getByRole('button', { name: 'Remove' }).count(), removable ? 1 : 0, name);
  }

  await page.locator('#sendlist .row.entry', { hasText: 'waiting.txt' }).getByRole('button', { name: 'Remove' }).click();
  await page.locator('#sendlist .row.entry', { hasText: 'waiting.txt' }).waitFor({ state: 'detached' });
  await page.locator('#clear-finished').click();
  await page.locator('#sendlist .row.entry', { hasText: 'done.txt' }).waitFor({ state: 'detached' });
  assert.deepEqual((await h.state()).outbox.map((e) => e.name), ['sending.txt']);
  assert.equal(await page.locator('#sendlist .row.entry').count(), 1);
});

test('a sending entry shows the progress of the download that fetches it', { timeout: 30000 }, async (t) => {
  const phone = Phone.paired('pixel', 'Pixel');
  const h = await startHarness(t, { phones: [phone] });
  const [movie] = await filesOf(h, [['movie.bin', 64 * 2 ** 20]]);
  await h.drop([movie]);
  const [entry] = (await h.state()).outbox;
  assert.equal((await phone.call('POST', `/api/outbox/state?id=${entry.id}&s=sending`)).status, 200);
  const page = await openPage(t, browser);
  await page.goto(h.url);
  await show(page, 'send');
  const row = page.locator('#sendlist .row.entry', { hasText: 'movie.bin' });
  await row.filter({ hasText: '64.0 MB · Sending…' }).waitFor();

  const download = phone.startDownload(movie);
  t.after(download.stop);
  await row.filter({ hasText: /64\.0 MB · Sending · \d+% · [1-9][\d.]* (B|KB|MB)\/s/ }).waitFor();
  await page.locator('#transfers .row.transfer', { hasText: 'movie.bin' })
    .filter({ hasText: 'PC → Phone' }).waitFor({ state: 'attached' });
  download.stop();
  await row.filter({ hasText: '64.0 MB · Sending…' }).waitFor();
});

test('with two phones, a recipient chip narrows the send list and the clip history', { timeout: 30000 }, async (t) => {
  const a = Phone.paired('phonea', 'Pixel A');
  const b = Phone.paired('phoneb', 'Pixel B');
  const h = await startHarness(t, { phones: [a, b] });
  await h.drop(await filesOf(h, [['both.txt', 3]]));
  await a.sendClip('from A');
  await b.sendClip('from B');
  await h.post('ui/clips', { text: 'to every phone' });
  const page = await openPage(t, browser);
  await page.goto(h.url);
  await show(page, 'send');

  const chips = page.locator('#send-chips .chip');
  await chips.nth(2).waitFor();
  assert.deepEqual(await texts(chips), ['All phones', 'Pixel A', 'Pixel B']);
  assert.equal(await page.locator('#send-chips .chip.sel[aria-pressed="true"]').getAttribute('data-id'), '');
  const entries = page.locator('#sendlist .row.entry');
  assert.deepEqual((await texts(entries)).map((s) => s.match(/To (Pixel [AB]) · /)?.[1]).sort(),
    ['Pixel A', 'Pixel B']);

  await page.locator('#send-chips .chip[data-id="phonea"]').click();
  await page.locator('#send-chips .chip.sel[data-id="phonea"][aria-pressed="true"]').waitFor();
  assert.equal(await page.locator('#send-chips .chip.sel').count(), 1);
  await until(async () => (await entries.count()) === 1, 'the list for Pixel A');
  assert.match((await texts(entries))[0], /To Pixel A · /);
  assert.equal((await h.state()).target, 'phonea');

  await show(page, 'clipboard');
  await page.locator('#clip-chips .chip.sel[data-id="phonea"]').waitFor();
  const clips = await texts(page.locator('#clips .row.clip'));
  assert.equal(clips.length, 2, clips.join(' | '));
  assert.ok(clips.some((s) => s.includes('from A')) && clips.some((s) => s.includes('to every phone')));

  // Unpairing the chosen phone leaves one phone and no target: the chips go, the lists widen.
  await show(page, 'devices');
  await page.locator('#peers .row.peer', { hasText: 'Pixel A' }).getByRole('button', { name: 'Unpair' }).click();
  await page.locator('#peers .row.peer', { hasText: 'Pixel A' }).waitFor({ state: 'detached' });
  await show(page, 'send');
  await until(async () => (await page.locator('#send-chips > *').count()) === 0, 'no chips');
  await until(async () => (await entries.count()) === 2, 'the list for all phones');
  assert.equal((await h.state()).target, '');
});
