// Polls of a state that did not change leave every node of the page alone.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { isStatePoll, launchBrowser, startHarness, openPage, polls, until } from './lib/harness.mjs';
import { Phone } from './lib/phone.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(() => browser?.close());

test('a redraw of an unchanged state touches no node', { timeout: 30000 }, async (t) => {
  // Two phones that have not been seen in this run stay offline, so nothing in the state moves.
  const h = await startHarness(t, { phones: [Phone.paired('phonea', 'Pixel A'), Phone.paired('phoneb', 'Pixel B')] });
  const file = join(h.home, 'a.txt');
  await writeFile(file, 'abc');
  await h.drop([file]);
  await h.post('ui/clips', { text: 'a clip' });

  const page = await openPage(t, browser);
  await page.clock.setFixedTime(Date.now()); // relative times stand still
  await page.goto(h.url);
  for (const row of ['#recent .row.event', '#sendlist .row.entry', '#clips .row.clip', '#peers .row.peer'])
    await page.locator(row).first().waitFor({ state: 'attached' });
  await polls(page, 2);

  await page.evaluate(() => {
    window.mutations = [];
    const describe = (node) => node.id ? `#${node.id}` : `${node.nodeName.toLowerCase()}.${node.className ?? ''} in #${node.parentElement?.closest('[id]')?.id}`;
    new MutationObserver((records) => {
      for (const m of records) window.mutations.push(`${m.type} ${m.attributeName ?? ''} ${describe(m.target)}`);
    }).observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
  });
  await polls(page, 3);
  await page.waitForRequest(isStatePoll); // the next poll starts only after the last one was drawn
  assert.deepEqual(await page.evaluate(() => window.mutations), []);
});

test('the pulse and the rings rest after their rounds and play again when the window comes back', { timeout: 30000 }, async (t) => {
  const h = await startHarness(t); // no phone yet: the hero's rings, and the status dot's pulse
  const page = await openPage(t, browser);
  await page.goto(h.url);
  await page.locator('.hero .ring').first().waitFor({ state: 'attached' });
  await page.locator('.status .dot.on').waitFor({ state: 'attached' });
  const playing = () => page.evaluate(() => document.getAnimations()
    .filter((a) => a.playState === 'running' && ['pulse', 'ring'].includes(a.animationName))
    .map((a) => a.animationName).sort());
  assert.deepEqual([...new Set(await playing())], ['pulse', 'ring']);

  await page.evaluate(() => document.documentElement.style.setProperty('--rounds', '1'));
  await until(async () => (await playing()).length === 0, 'the animations to rest');
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  assert.deepEqual([...new Set(await playing())], ['pulse', 'ring']);
});
