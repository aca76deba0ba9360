// The Settings switches change the configuration, and the page tells what they mean.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { access } from 'node:fs/promises';
import { join } from 'node:path';
import { launchBrowser, startHarness, openPage, show, until } from './lib/harness.mjs';
import { Phone } from './lib/phone.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(() => browser?.close());

const exists = (path) => access(path).then(() => true, () => false);

// Each switch, what it starts as and what must hold after each flip (`on` is its new value).
const switches = [
  {
    row: '#row-enabled', key: 'enabled', label: 'Allow phone access', initial: true,
    async check({ h, page, phone, on }) {
      assert.equal((await phone.ping()).status, on ? 200 : 401);
      await page.locator('#status-title', { hasText: on ? 'Ready' : 'Phone access paused' }).waitFor();
      assert.equal(await page.locator('#status-dot.on').count(), on ? 1 : 0);
      assert.equal((await h.state()).enabled, on);
    },
  },
  {
    row: '#row-autostart', key: 'autoStart', label: 'Start with Windows', initial: false,
    async check({ h, on }) {
      assert.equal(await exists(join(h.configHome, 'autostart', 'vire.desktop')), on);
    },
  },
];

for (const s of switches) {
  test(`a click on "${s.label}" flips ${s.key} in config.json and back`, { timeout: 30000 }, async (t) => {
    const phone = Phone.paired('pixel', 'Pixel');
    const h = await startHarness(t, { phones: [phone] });
    const page = await openPage(t, browser);
    await page.goto(h.url);
    await show(page, 'settings');
    const row = page.locator(s.row);
    const toggle = row.getByRole('switch');
    await row.getByText(s.label).waitFor();
    await toggle.and(page.locator(`[aria-checked="${s.initial}"]`)).waitFor();
    await page.locator('#status-sub', { hasText: 'Wi-Fi and USB cable' }).waitFor();

    for (const on of [!s.initial, s.initial]) {
      await row.click();
      assert.equal(await toggle.getAttribute('aria-checked'), String(on), 'the switch moves at once');
      await until(async () => (await h.config())[s.key] === on, `${s.key} = ${on} in config.json`);
      await s.check({ h, page, phone, on });
    }
  });
}

test('a poll answered after a click does not move the switch back', { timeout: 30000 }, async (t) => {
  const h = await startHarness(t, { phones: [Phone.paired('pixel', 'Pixel')] });
  const page = await openPage(t, browser);
  await page.goto(h.url);
  await show(page, 'settings');
  const row = page.locator('#row-autostart');
  const toggle = row.getByRole('switch');
  await toggle.and(page.locator('[aria-checked="false"]')).waitFor();

  // Hold one poll's answer, fetched while the switch was still off, until after the click.
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  const fetched = new Promise((resolve) => {
    page.route('**/ui/state', async (route) => {
      const response = await route.fetch();
      resolve();
      await held;
      await route.fulfill({ response }).catch(() => {});
    }, { times: 1 });
  });
  await fetched;
  await page.evaluate(() => {
    window.switchSeen = [];
    const sw = document.querySelector('#row-autostart .switch');
    new MutationObserver(() => window.switchSeen.push(sw.getAttribute('aria-checked')))
      .observe(sw, { attributes: true, attributeFilter: ['aria-checked'] });
  });
  await row.click();
  release();
  await until(async () => (await h.config()).autoStart === true, 'autoStart = true in config.json');
  // The held answer and a later poll have come in by now.
  await page.waitForResponse((r) => r.url().endsWith('/ui/state'));
  await page.waitForResponse((r) => r.url().endsWith('/ui/state'));
  assert.deepEqual(await page.evaluate(() => window.switchSeen), ['true']);
});
