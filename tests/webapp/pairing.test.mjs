// Pairing through the app, what it keeps, forgetting the PC, and what another origin cannot do
// with the app's session.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:https';
import { readFile, stat } from 'node:fs/promises';
import { join } from 'node:path';
import { launchBrowser, startHarness, openPhone, pairApp, pendingRequest, appUrl, exchange, folderWith, until } from './lib/app.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(() => browser?.close());

// Everything the page's scripts could reach, as one text.
function scriptVisibleStorage(page) {
  return page.evaluate(async () => {
    const dump = (s) => Object.keys(s).map((k) => k + '=' + s.getItem(k)).join('\n');
    const databases = indexedDB.databases ? await indexedDB.databases() : [];
    return [dump(localStorage), dump(sessionStorage), JSON.stringify(databases), document.cookie].join('\n');
  });
}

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

// A page of another origin on the same host: the browser sends the session cookie with its
// requests (cookies do not tell ports apart), so only the app's header keeps them out.
async function otherOrigin(t, h) {
  const [cert, key] = await Promise.all(['lan-cert.pem', 'lan-key.pem'].map((f) => readFile(join(h.dataDir, f))));
  const server = createServer({ cert, key }, (req, res) => {
    res.setHeader('Content-Type', 'text/html');
    res.end('<!doctype html><title>elsewhere</title>');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => new Promise((resolve) => server.close(resolve)));
  return `https://127.0.0.1:${server.address().port}/`;
}

test('another origin’s requests carrying the session cookie change nothing', { timeout: 60000 }, async (t) => {
  const h = await startHarness(t);
  const page = await openPhone(t, browser);
  await pairApp(page, h);
  const dir = await folderWith(h, 'target');
  const elsewhere = await otherOrigin(t, h);

  const attacker = await page.context().newPage();
  await attacker.goto(elsewhere);
  const outcomes = await attacker.evaluate(async ({ lan, dir }) => {
    const tryFetch = (name, init) => fetch(`${lan}api/mkdir?p=${encodeURIComponent(dir + '/' + name)}`, { method: 'POST', credentials: 'include', ...init })
      .then((r) => r.type + ' ' + r.status, (e) => 'refused: ' + e.name);
    return [
      await tryFetch('plain', { mode: 'no-cors' }),
      await tryFetch('with-header', { headers: { 'X-Vire-App': '1' } }),
      await tryFetch('cors', {}),
    ];
  }, { lan: appUrl, dir });
  assert.deepEqual(outcomes, ['opaque 0', 'refused: TypeError', 'refused: TypeError']);

  // A form posts as a navigation, the cookie with it.
  await attacker.setContent(`<form method="post" action="${appUrl}api/mkdir?p=${encodeURIComponent(dir + '/form')}"></form>`);
  const navigation = attacker.waitForNavigation();
  await attacker.evaluate(() => document.forms[0].submit());
  await navigation;
  assert.match(await attacker.locator('body').innerText(), /missing device id/);

  for (const name of ['plain', 'with-header', 'cors', 'form'])
    await assert.rejects(stat(join(dir, name)), { code: 'ENOENT' }, name);
  // The same request from the app itself goes through.
  const mine = await page.evaluate((p) => fetch('/api/mkdir?p=' + encodeURIComponent(p), { method: 'POST', headers: { 'X-Vire-App': '1' } }).then((r) => r.status), dir + '/mine');
  assert.equal(mine, 200);
  await stat(join(dir, 'mine'));
});
