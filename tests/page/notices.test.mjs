// The notices window: opened from Settings, closed by its button or the backdrop, and replaced by
// a pairing request.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { exchange, launchBrowser, startHarness, openPage, polls, show } from './lib/harness.mjs';
import { Phone } from './lib/phone.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(() => browser?.close());

async function openNotices(page) {
  await page.locator('#legal').click();
  const dialog = page.locator('#modal .dialog.notices');
  await dialog.waitFor();
  await dialog.getByText('Legal · third-party notices').waitFor();
  await page.locator('#notices-text', { hasText: /\S/ }).waitFor();
}

// The lines in the page must be the file's own lines at the place the block is scrolled to, as
// text: markup in them (the e-mail addresses in angle brackets) would lose characters.
async function expectShownLines(page, fileLines, where) {
  await page.waitForFunction(([w, total]) => {
    const [first, last] = document.querySelector('.notices-lines').dataset.range.split('-').map(Number);
    return w === 'top' ? first === 0 : last === total;
  }, [where, fileLines.length]);
  const { range, text } = await page.locator('.notices-lines').evaluate((el) => ({ range: el.dataset.range, text: el.textContent }));
  const [first, last] = range.split('-').map(Number);
  assert.ok(last > first, `some lines shown at the ${where}`);
  assert.equal(text, fileLines.slice(first, last).join('\n'), `the file's lines at the ${where}`);
}

const closers = [
  ['Close', (page) => page.locator('#modal .dialog.notices').getByRole('button', { name: 'Close' }).click()],
  ['the backdrop', (page) => page.locator('#modal > .backdrop').click({ position: { x: 5, y: 5 } })],
];

test('the notices show the file from top to bottom and stay open across polls until closed', { timeout: 30000 }, async (t) => {
  const h = await startHarness(t);
  const page = await openPage(t, browser);
  await page.goto(h.url);
  await show(page, 'settings');
  const fileLines = (await exchange(h.url + 'notices.txt')).body.split('\n');
  assert.ok(fileLines.some((line) => line.includes('<')), 'the notices hold markup characters');
  for (const [how, close] of closers) {
    await openNotices(page);
    await expectShownLines(page, fileLines, 'top');
    await page.locator('#notices-text').evaluate((box) => { box.scrollTop = box.scrollHeight; });
    await expectShownLines(page, fileLines, 'bottom');
    if (how === 'Close') {
      await polls(page, 2);
      assert.equal(await page.locator('#modal .dialog.notices').count(), 1, 'polls leave it open');
    }
    await close(page);
    await page.locator('#modal > *').first().waitFor({ state: 'detached' });
    assert.equal(await page.locator('#modal > *').count(), 0, `closed by ${how}`);
  }
});

test('a pairing request replaces the notices', { timeout: 30000 }, async (t) => {
  const h = await startHarness(t);
  const page = await openPage(t, browser);
  await page.goto(h.url);
  await show(page, 'settings');
  await openNotices(page);

  const phone = new Phone('pixel9', 'Pixel 9');
  const answer = phone.pair();
  const pairing = page.locator('#modal .dialog.pairing');
  await pairing.waitFor();
  assert.equal(await page.locator('#modal .dialog.notices').count(), 0);
  await pairing.getByRole('button', { name: 'Deny' }).click();
  assert.equal((await answer).status, 403);
  await polls(page, 2);
  assert.equal(await page.locator('#modal > *').count(), 0);
});
