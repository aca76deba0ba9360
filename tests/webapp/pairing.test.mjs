// Pairing through the app, what it keeps, forgetting the PC, and what another origin cannot do
// with the app's session.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { stat } from 'node:fs/promises';
import { join } from 'node:path';
import { launchBrowser, startHarness, openPhone, pairApp, pendingRequest, appUrl, exchange, folderWith, until } from './lib/app.mjs';
import { expectOtherOriginRefused, scriptVisibleStorage } from './lib/hostile.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(() => browser?.close());

test('the app pairs with the code the PC shows, keeps no token and stays paired', { timeout: 60000 }, async (t) => {
  const h = await startHarness(t);
  const page = await openPhone(t, browser);
  await pairApp(page, h, { name: 'Märta’s phone' });

  const [device] = (await h.config()).devices;
  assert.equal(device.name, 'Märta’s phone');
  assert.equal(device.deviceId, await page.evaluate(() => JSON.parse(localStorage.getItem('vire.device'))));
  await page.locator('#pc-name').filter({ hasText: /\S/ }).waitFor();

  // The browser holds the token in the session cookie, out of the page's reach.
  const [cookie] = await page.context().cookies(appUrl + 'api/');
  assert.equal(cookie.httpOnly, true);
  const [id, token] = cookie.value.split('.');
  assert.equal(id, device.deviceId);
  assert.match(token, /^[0-9a-f]{64}$/);
  const visible = await scriptVisibleStorage(page);
  assert.ok(!visible.includes(token), 'the token is out of the scripts’ reach');
  assert.ok(visible.includes(device.deviceId), 'the check reads the stores that hold the id');

  await page.reload();
  await page.locator('#app').waitFor();
  assert.ok(await page.locator('#pairing').isHidden());
});

test('a declined request shows the PC’s answer; Cancel ends the wait on the PC too', { timeout: 60000 }, async (t) => {
  const h = await startHarness(t);
  const page = await openPhone(t, browser);
  await page.goto(appUrl);
  await page.locator('#pair-start').click();
  const first = await pendingRequest(h);
  await h.post(`ui/pair-decision?id=${first.id}&allow=0`);
  await page.locator('#pair-error', { hasText: 'Declined on the PC.' }).waitFor();
  await page.locator('#pair-name').waitFor();

  await new Promise((resolve) => setTimeout(resolve, 5500)); // the PC's cool-down after a denial
  await page.locator('#pair-start').click();
  await pendingRequest(h);
  await page.locator('#pair-cancel').click();
  await page.locator('#pair-name').waitFor();
  await until(async () => !(await h.state()).pending, 'the PC to let go of the request');
  assert.equal((await h.state()).peers, null);
});

test('Forget this PC unpairs after a confirmation and ends the session', { timeout: 60000 }, async (t) => {
  const h = await startHarness(t);
  const page = await openPhone(t, browser);
  await pairApp(page, h);
  const [cookie] = await page.context().cookies(appUrl + 'api/');
  await page.locator('.tab[data-view="pc"]').click();

  await page.locator('#forget').click();
  await page.locator('.dialog').getByRole('button', { name: 'Cancel' }).click();
  assert.equal((await h.config()).devices.length, 1);

  await page.locator('#forget').click();
  await page.locator('.dialog').getByRole('button', { name: 'Forget' }).click();
  await page.locator('#pairing').waitFor();
  assert.deepEqual((await h.config()).devices ?? [], []);
  assert.deepEqual(await page.context().cookies(appUrl + 'api/'), [], 'the PC expired the cookie');
  const old = await exchange(appUrl + 'api/ping', { headers: { Cookie: `vire=${cookie.value}` } });
  assert.equal(old.status, 401);
});

test('another origin’s requests carrying the session cookie change nothing', { timeout: 60000 }, async (t) => {
  const h = await startHarness(t);
  const page = await openPhone(t, browser);
  await pairApp(page, h);
  const dir = await folderWith(h, 'target');
  await expectOtherOriginRefused(t, h, page, dir);

  // The same request from the app itself goes through.
  const mine = await page.evaluate((p) => fetch('/api/mkdir?p=' + encodeURIComponent(p), { method: 'POST', headers: { 'X-Vire-App': '1' } }).then((r) => r.status), dir + '/mine');
  assert.equal(mine, 200);
  await stat(join(dir, 'mine'));
});
