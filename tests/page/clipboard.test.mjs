// The Clipboard page: composing a clip, the PC clipboard and the history.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, startHarness, openPage, show, texts } from './lib/harness.mjs';
import { Phone } from './lib/phone.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(() => browser?.close());

const idleHint = 'Ctrl + Enter to send';

// Every request the page makes to add a clip, with its body.
function clipPosts(page) {
  const bodies = [];
  page.on('request', (r) => {
    if (r.method() === 'POST' && new URL(r.url()).pathname.endsWith('/ui/clips')) bodies.push(r.postData());
  });
  return bodies;
}

const sendCases = [
  { online: false, hint: 'Saved · your phone gets it when Vire opens there' },
  { online: true, hint: 'Sent · it’s on your phone' },
];
for (const c of sendCases) {
  test(`Ctrl+Enter sends the text as typed, blank sends nothing (phone ${c.online ? 'online' : 'away'})`, { timeout: 30000 }, async (t) => {
    const phone = Phone.paired('pixel', 'Pixel');
    const h = await startHarness(t, { phones: [phone] });
    const page = await openPage(t, browser);
    await page.clock.install();
    const posts = clipPosts(page);
    await page.goto(h.url);
    await show(page, 'clipboard');
    if (c.online) {
      assert.equal((await phone.ping()).status, 200);
      await page.locator('#drop-note', { hasText: 'Folders work too' }).waitFor({ state: 'attached' });
    }
    const compose = page.locator('#compose');
    assert.equal((await compose.getAttribute('placeholder')), 'Write something for your phone…');
    await page.locator('#clip-hint', { hasText: idleHint }).waitFor();

    const focused = () => page.evaluate(() => document.activeElement?.id);
    await compose.fill('  \n ');
    await compose.press('Control+Enter');
    assert.equal(await focused(), 'compose');
    assert.equal(await compose.inputValue(), '  \n ', 'no line break added');
    await page.locator('#send-clip').click();
    assert.equal(await focused(), 'compose', 'the button hands the focus back');

    const text = ' two\nlines ';
    await compose.fill(text);
    await compose.press('Control+Enter');
    await page.locator('#clip-hint', { hasText: c.hint }).waitFor();
    assert.deepEqual(posts.map((b) => JSON.parse(b).text), [text], 'only the real text was sent, untrimmed');
    assert.equal(await compose.inputValue(), '');
    const row = page.locator('#clips .row.clip').first();
    await row.filter({ hasText: 'From this PC' }).waitFor();
    assert.match((await row.innerText()), /two\nlines/);
    assert.equal((await h.state()).clips[0].text, text);

    await page.clock.fastForward(2600);
    await page.locator('#clip-hint', { hasText: idleHint }).waitFor();
  });
}

test('Paste PC clipboard without a clipboard says there is no text', { timeout: 30000 }, async (t) => {
  const h = await startHarness(t);
  const page = await openPage(t, browser);
  await page.goto(h.url);
  await show(page, 'clipboard');
  const grab = page.locator('#grab');
  assert.match(await grab.innerText(), /Paste PC clipboard/);
  await grab.click();
  await page.locator('#clip-hint', { hasText: 'This PC’s clipboard has no text' }).waitFor();
  assert.deepEqual((await h.state()).clips, []);
});

test('history rows name their sender; Remove and Clear all empty it', { timeout: 30000 }, async (t) => {
  const phone = Phone.paired('pixel', 'Pixel');
  const h = await startHarness(t, { phones: [phone] });
  await phone.sendClip('from the phone');
  await h.post('ui/clips', { text: 'from the desk' });
  const page = await openPage(t, browser);
  await page.goto(h.url);
  await show(page, 'clipboard');

  const rows = page.locator('#clips .row.clip');
  await rows.nth(1).waitFor();
  const [desk, fromPhone] = await texts(rows);
  assert.match(desk, /^from the desk .*From this PC · \S/);
  assert.ok(!desk.includes(' to '), 'one phone: no recipient named');
  assert.match(fromPhone, /^from the phone .*From Pixel · \S/);

  await rows.filter({ hasText: 'from the desk' }).getByRole('button', { name: 'Remove' }).click();
  await rows.filter({ hasText: 'from the desk' }).waitFor({ state: 'detached' });
  assert.equal(await rows.count(), 1);
  await page.locator('#clear-clips').click();
  await page.locator('#clips').getByText('Nothing yet. Text you send either way shows up here.').waitFor();
  assert.deepEqual((await h.state()).clips, []);
});
