// The PC clipboard both ways, the shared clip history, and the files the PC queued for the phone.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { launchBrowser, startHarness, openPhone, pairApp, folderWith, until, saveFromInbox } from './lib/app.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(() => browser?.close());

// The phone's own clipboard, as the app left it.
const phoneClipboard = (page) => page.evaluate(() => navigator.clipboard.readText());

async function phoneWithClipboard(t) {
  const h = await startHarness(t, { args: ['--memory-clipboard'] });
  const page = await openPhone(t, browser, { permissions: ['clipboard-read', 'clipboard-write'] });
  await pairApp(page, h);
  await page.locator('.tab[data-view="clipboard"]').click();
  return { h, page };
}

// What is on the PC clipboard, read through the window's route that shares it.
async function pcClipboard(h) {
  await h.post('ui/clips/grab');
  return (await h.state()).clips[0].text;
}

test('the PC clipboard comes to the phone and is replaced from it', { timeout: 60000 }, async (t) => {
  const { h, page } = await phoneWithClipboard(t);
  const onPc = 'from the desk\n<b>two</b> lines';
  await h.post('ui/clips', { text: onPc });
  await h.post(`ui/clips/copy?id=${(await h.state()).clips[0].id}`);

  await page.locator('#clip-get').click();
  await page.locator('#clip-hint', { hasText: 'Copied the PC clipboard to this phone' }).waitFor();
  assert.equal(await page.locator('#compose').inputValue(), onPc);
  assert.equal(await phoneClipboard(page), onPc);

  await page.locator('#compose').fill('typed on the phone');
  await page.locator('#clip-set').click();
  await page.locator('#clip-hint', { hasText: 'It’s on the PC clipboard now' }).waitFor();
  assert.equal(await pcClipboard(h), 'typed on the phone');
  assert.ok(!(await h.state()).clips.some((c) => !c.fromPc), 'replacing is not sharing');
});

test('sent texts join the history; the PC’s texts show there and copy to the phone', { timeout: 60000 }, async (t) => {
  const { h, page } = await phoneWithClipboard(t);
  await page.locator('#compose').fill('  ');
  await page.locator('#clip-send').click();
  await page.locator('#compose').fill('sent from the phone');
  await page.locator('#clip-send').click();
  await page.locator('#clips .row.clip', { hasText: 'sent from the phone' }).filter({ hasText: 'From Test phone' }).waitFor();
  assert.equal(await page.locator('#compose').inputValue(), '');
  assert.deepEqual((await h.state()).clips.map((c) => c.text), ['sent from the phone'], 'a blank text is not sent');
  assert.equal(await pcClipboard(h), 'sent from the phone');

  const markup = '<img src=x onerror=alert(1)>';
  await h.post('ui/clips', { text: markup });
  const row = page.locator('#clips .row.clip').filter({ hasText: markup });
  await row.filter({ hasText: 'From the PC' }).waitFor({ timeout: 15000 }); // by the next poll
  await row.getByRole('button', { name: 'Copy' }).click();
  await page.locator('#toast', { hasText: 'Copied' }).waitFor();
  assert.equal(await phoneClipboard(page), markup);
  assert.equal(await page.locator('#clips img').count(), 0);
  assert.deepEqual(page.dialogs, []);
});

test('files the PC queued wait under From PC, save here and are marked received', { timeout: 60000 }, async (t) => {
  const h = await startHarness(t);
  const dir = await folderWith(h, 'Outgoing', { 'photo.jpg': 'not really a photo', 'doc.pdf': 'pdf bytes' });
  const page = await openPhone(t, browser, { acceptDownloads: true });
  await pairApp(page, h);
  await h.drop([join(dir, 'photo.jpg'), join(dir, 'doc.pdf')]);

  await page.locator('#inbox-count', { hasText: '2' }).waitFor({ timeout: 15000 }); // by the next poll
  await page.locator('.tab[data-view="inbox"]').click();
  await saveFromInbox(page, 'doc.pdf', 'pdf bytes');
  await page.locator('#inbox-count', { hasText: '1' }).waitFor();

  const states = async () => Object.fromEntries((await h.state()).outbox.map((e) => [e.name, e.state]));
  await until(async () => (await states())['doc.pdf'] === 'done', 'the PC to hear it arrived');
  assert.deepEqual(await states(), { 'doc.pdf': 'done', 'photo.jpg': 'waiting' });
  assert.ok((await h.state()).events.some((e) => e.text === 'Test phone received doc.pdf'));
});
