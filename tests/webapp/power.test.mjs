// Lock and sleep from the PC view: the app asks the PC's power route and says what came of it.
// The PC's side (logind) is tested with the service itself; here its answers are stood in for, so
// that no test ever locks or suspends the machine it runs on.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, startHarness, openPhone, pairApp } from './lib/app.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(() => browser?.close());

// Each click, whether the app asks first and what it answers (`confirm` null: it does not ask),
// what the PC replies and what the app then says. A cancelled sleep asks the PC nothing.
const clicks = [
  { button: 'lock', confirm: null, reply: { status: 200, json: { ok: true } }, said: 'The PC is locked', asked: 'lock' },
  { button: 'lock', confirm: null, reply: { status: 500, body: 'lock: no session to lock\n' }, said: 'lock: no session to lock', error: true, asked: 'lock' },
  { button: 'sleep', confirm: 'Cancel', reply: null, said: null, asked: null },
  { button: 'sleep', confirm: 'Sleep', reply: { status: 200, json: { ok: true } }, said: 'The PC is going to sleep', asked: 'sleep' },
];

test('lock and sleep ask the PC with the app header and tell what it answered', { timeout: 60000 }, async (t) => {
  const h = await startHarness(t);
  const page = await openPhone(t, browser);
  await pairApp(page, h);
  await page.locator('.tab[data-view="pc"]').click();

  for (const c of clicks) {
    const asked = [];
    await page.route('**/api/power?*', (route, request) => {
      asked.push({ method: request.method(), action: new URL(request.url()).searchParams.get('a'), app: request.headers()['x-vire-app'] });
      return route.fulfill({ ...c.reply, contentType: c.reply.json ? undefined : 'text/plain' });
    });
    await page.locator(`#${c.button}`).click();
    if (c.confirm) await page.locator('#layer').getByRole('button', { name: c.confirm, exact: true }).click();
    if (c.said) {
      const toast = page.locator('#toast', { hasText: c.said });
      await toast.waitFor();
      assert.equal(await toast.evaluate((el) => el.classList.contains('err')), Boolean(c.error), c.said);
    } else {
      await page.locator('#layer').getByRole('button').first().waitFor({ state: 'detached' });
    }
    assert.deepEqual(asked, c.asked ? [{ method: 'POST', action: c.asked, app: '1' }] : [], `${c.button} → ${c.confirm}`);
    await page.unroute('**/api/power?*');
    await page.locator('#toast').waitFor({ state: 'hidden', timeout: 10000 });
  }
});
