// A phone asks to pair; the user answers in the page's dialog.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, startHarness, openPage, polls, show } from './lib/harness.mjs';
import { Phone } from './lib/phone.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(() => browser?.close());

// The dialog shows by the next poll (one a second; the wait allows for a busy machine) and names
// the phone, where it is and its code.
async function dialogFor(page, phone, { usb, code }) {
  const answer = phone.pair({ usb, code });
  const dialog = page.locator('#modal .dialog.pairing');
  await dialog.waitFor({ timeout: 10000 });
  await dialog.getByText(`${phone.name} wants to connect`).waitFor();
  assert.equal(await page.locator('#pair-code').textContent(), code);
  return { dialog, answer };
}

const allowCases = [
  { usb: false, where: 'on your Wi-Fi (127.0.0.1)', path: 'wifi', line: /Online · Wi-Fi · paired just now over Wi-Fi/ },
  { usb: true, where: 'plugged in by USB cable', path: 'usb', line: /Online · USB cable · paired just now over USB cable/ },
];
for (const c of allowCases) {
  test(`Allow pairs a phone asking ${c.where}`, { timeout: 30000 }, async (t) => {
    const h = await startHarness(t);
    const page = await openPage(t, browser);
    await page.goto(h.url);
    await page.locator('#status-title', { hasText: 'Ready' }).waitFor();
    const phone = new Phone('pixel9', 'Pixel 9');

    const { dialog, answer } = await dialogFor(page, phone, { usb: c.usb, code: '4711' });
    await dialog.getByText(c.where).waitFor();
    await dialog.getByRole('button', { name: 'Allow' }).click();
    assert.equal(await page.locator('#modal > *').count(), 0, 'the dialog goes at once');
    const reply = await answer;
    assert.equal(reply.status, 200, reply.body);
    assert.equal((await phone.ping(c.path)).status, 200);

    await show(page, 'devices');
    const row = page.locator('#peers .row.peer', { hasText: 'Pixel 9' });
    await row.filter({ hasText: c.line }).waitFor();
    await polls(page, 2);
    assert.equal(await page.locator('#modal .dialog.pairing').count(), 0, 'no dialog for a decided request');
  });
}

test('Deny refuses the phone and the dialog stays closed', { timeout: 30000 }, async (t) => {
  const h = await startHarness(t);
  const page = await openPage(t, browser);
  await page.goto(h.url);
  const phone = new Phone('stranger', 'Stranger');

  const { dialog, answer } = await dialogFor(page, phone, { usb: false, code: '0042' });
  await dialog.getByRole('button', { name: 'Deny' }).click();
  const reply = await answer;
  assert.equal(reply.status, 403);
  assert.match(reply.body, /Declined on the PC\./);
  assert.equal((await phone.ping()).status, 401);

  await page.locator('#recent .row.event', { hasText: 'Declined Stranger' }).waitFor();
  await polls(page, 2);
  assert.equal(await page.locator('#modal > *').count(), 0);
  assert.equal((await h.state()).peers, null);
});

test('a phone named with markup shows as text and runs nothing', { timeout: 30000 }, async (t) => {
  const name = '<img src=x onerror=alert(1)>';
  const h = await startHarness(t);
  const page = await openPage(t, browser);
  const dialogs = [];
  page.on('dialog', (d) => { dialogs.push(d.message()); d.dismiss(); });
  await page.goto(h.url);
  const phone = new Phone('markup', name);

  const { dialog, answer } = await dialogFor(page, phone, { usb: false, code: '<s>1</s>' });
  await dialog.getByRole('button', { name: 'Allow' }).click();
  assert.equal((await answer).status, 200);

  await page.locator('#recent .ev-text', { hasText: `Paired with ${name} over Wi-Fi` }).waitFor();
  await show(page, 'devices');
  await page.locator('#peers .row.peer', { hasText: name }).waitFor();
  assert.ok((await page.locator('#hero').textContent()).includes(name));
  assert.ok((await page.locator('#ov-sub').textContent()).includes(name));
  await polls(page, 1);
  assert.equal(await page.locator('img[src="x"], s').count(), 0, 'no element made from a name');
  assert.deepEqual(dialogs, []);
});
