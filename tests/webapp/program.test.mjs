// A phone's day with the real program: the web app in a phone's browser against `vire` on a
// display of its own, the PC's side done in its window and on its X clipboard as a user would.
// The steps build on each other and run in order; screenshots of the phone go next to the
// program, into screenshots/webapp-program.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdir, readdir, readFile, rm, stat } from 'node:fs/promises';
import { basename, dirname, join } from 'node:path';
import {
  launchBrowser, openPhone, askToPair, appUrl, folderWith, rowOf, png, sha256, randomFile, chooseFiles,
  putOffsets, uploadTitle, bigUploadSize, startRelay, until, saveFromInbox,
} from './lib/app.mjs';
import { expectOtherOriginRefused, scriptVisibleStorage } from './lib/hostile.mjs';
import { startProgram } from './lib/program.mjs';

// Places in the window at its starting size of 1180×760.
const ALLOW = { x: 683, y: 536 }; // in the pairing dialog
const ALLOW_SIDE = { x: 610, y: 530 }; // the same button beside its label: light once it shows
const DROP_TARGET = { x: 600, y: 400 }; // on the overview, with a phone paired

const shots = join(dirname(process.env.VIRE_PROGRAM ?? '.'), 'screenshots', 'webapp-program');
const hostileName = '<img src=x onerror=alert(1)>';
let browser;
let pc;
let page;
let dirs;

async function shoot(name, target = page) {
  await new Promise((resolve) => setTimeout(resolve, 400)); // transitions settle
  await target.screenshot({ path: join(shots, name + '.png') });
}

// Opens a folder of the listing by a tap on its row.
async function openRow(folder, tab = page) {
  await rowOf(tab, folder).click();
  await tab.locator('#crumbs [aria-current]', { hasText: folder }).waitFor();
}

// A VP8 video of 30 s with a key frame each second: one second encoded, then repeated without
// encoding again, so that it is made fast and still large enough that a seek needs a range.
async function makeVideo(path) {
  const second = join(dirname(path), '.second.webm');
  await ffmpeg(['-f', 'lavfi', '-i', 'testsrc=duration=1:size=320x240:rate=25,noise=alls=100:allf=t',
    '-c:v', 'libvpx', '-deadline', 'realtime', '-cpu-used', '16', '-b:v', '20M', '-qmin', '0', '-qmax', '20', second]);
  await ffmpeg(['-stream_loop', '29', '-i', second, '-c', 'copy', path]);
  await rm(second);
}

function ffmpeg(args) {
  return new Promise((resolve, reject) => {
    const child = spawn('ffmpeg', ['-v', 'error', '-y', ...args], { stdio: ['ignore', 'ignore', 'pipe'] });
    let errors = '';
    child.stderr.on('data', (chunk) => { errors += chunk; });
    child.on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`ffmpeg: ${errors}`))));
  });
}

// The steps build on each other: once one failed, the rest are skipped.
let failedStep = '';
function step(name, timeout, fn) {
  test(name, { timeout }, async (t) => {
    if (failedStep) return t.skip(`“${failedStep}” failed`);
    try {
      await fn(t);
    } catch (e) {
      failedStep = name;
      throw e;
    }
  });
}

before(async () => {
  await mkdir(shots, { recursive: true });
  browser = await launchBrowser();
  pc = await startProgram();
  const pictures = Object.fromEntries(Array.from({ length: 40 }, (_, i) => [`pic${String(i).padStart(2, '0')}.png`, png(320, 240, [200, 40 + 4 * i, 90])]));
  dirs = {
    pictures: await folderWith(pc, 'Pictures', pictures),
    work: await folderWith(pc, 'Work', { 'notes.txt': 'hello', 'old.txt': 'bye', [hostileName]: 'x' }),
    phone: await folderWith(pc, 'phone'),
    outgoing: await folderWith(pc, 'Outgoing', { 'report.pdf': 'pdf bytes' }),
  };
  await makeVideo(join(dirs.pictures, 'clip.webm'));
  page = await openPhone(null, browser, { acceptDownloads: true, permissions: ['clipboard-read', 'clipboard-write'] });
});
after(async () => {
  try {
    await browser?.close();
  } finally {
    await pc?.stop();
  }
});

step('the phone pairs once the request is allowed in the window', 60000, async () => {
  await askToPair(page, { name: 'Pixel 9' });
  await shoot('pair-wait');
  await until(async () => (await pc.pixel(ALLOW_SIDE)).every((c) => c > 200), 'the request in the window', 20000);
  await pc.screenshot(join(shots, 'pc-window-request.png'));
  await pc.click(ALLOW);
  await page.locator('#app').waitFor();
  await page.locator('#pc-name').filter({ hasText: /\S/ }).waitFor();
  await shoot('files-home');
});

step('a folder of pictures shows thumbnails as they scroll into view', 60000, async () => {
  const thumbs = [];
  page.on('request', (r) => { if (r.url().includes('/api/thumb?')) thumbs.push(new URL(r.url()).searchParams.get('p')); });
  await openRow('Pictures');
  const thumbLoaded = (name) => rowOf(page, name).locator('img.shown').evaluate((img) => img.naturalWidth > 0);
  await rowOf(page, 'pic00.png').locator('img.shown').waitFor();
  assert.ok(await thumbLoaded('pic00.png'));
  assert.ok(!thumbs.includes(join(dirs.pictures, 'pic39.png')), 'rows far below the view wait for their thumbnails');
  await shoot('files-pictures');
  await rowOf(page, 'pic39.png').scrollIntoViewIfNeeded();
  await rowOf(page, 'pic39.png').locator('img.shown').waitFor();
  assert.ok(await thumbLoaded('pic39.png'));
});

step('a video plays and a seek is answered with a byte range', 60000, async () => {
  const size = (await stat(join(dirs.pictures, 'clip.webm'))).size;
  const ranges = [];
  page.on('response', (r) => {
    if (r.url().includes('/api/file?')) ranges.push({ status: r.status(), start: Number(/bytes=(\d+)-/.exec(r.request().headers().range ?? '')?.[1] ?? -1) });
  });
  await rowOf(page, 'clip.webm').click();
  const video = page.locator('#viewer video');
  await page.waitForFunction(() => document.querySelector('#viewer video')?.duration >= 29);
  const before = ranges.length;
  await video.evaluate((v) => { v.currentTime = 27; });
  await page.waitForFunction(() => { const v = document.querySelector('#viewer video'); return !v.seeking && v.readyState >= 2; });
  assert.ok(ranges.slice(before).some((r) => r.status === 206 && r.start > size / 2), `a range near the end was asked for and answered: ${JSON.stringify(ranges)}`);
  assert.equal(await video.evaluate((v) => Math.floor(v.currentTime)), 27);
  assert.ok(await video.evaluate((v) => v.videoWidth === 320), 'the picture decodes');
  await shoot('viewer-video');
  await page.goBack();
  await page.locator('#viewer').waitFor({ state: 'hidden' });
});

step('a big upload broken off halfway goes on from what reached the PC', 240000, async (t) => {
  const big = await randomFile(join(dirs.phone, 'big.bin'), bigUploadSize);
  // The session cookie holds for any port of the PC: the app works through the relay too.
  const relay = await startRelay(t, { breakAfter: Math.floor(bigUploadSize / 2) });
  const tab = await page.context().newPage();
  t.after(() => tab.close());
  await tab.goto(relay.url);
  await openRow('Work', tab);
  const offsets = putOffsets(tab);
  await chooseFiles(tab, [big]);
  await until(() => relay.broken === 1, 'the relay to cut the upload', 120000);
  await uploadTitle(tab, '1 file uploaded');
  await tab.locator('#up-toggle').click();
  await shoot('files-uploaded', tab);

  assert.equal(offsets[0], 0);
  assert.ok(offsets.length >= 2 && offsets.at(-1) > 0, `resumed, not sent again: ${offsets}`);
  assert.equal(await sha256(join(dirs.work, 'big.bin')), await sha256(big));
});

step('rename and trash ask first and change the PC', 60000, async () => {
  await page.locator('#crumbs .crumb', { hasText: basename(pc.home) }).click();
  await openRow('Work');
  await rowOf(page, 'notes.txt').locator('.icon-btn').click();
  await page.getByRole('menuitem', { name: 'Rename' }).click();
  await page.locator('.dialog input').fill('plans.txt');
  await shoot('files-rename');
  await page.locator('.dialog').getByRole('button', { name: 'Rename' }).click();
  await rowOf(page, 'plans.txt').waitFor();
  assert.equal(await readFile(join(dirs.work, 'plans.txt'), 'utf8'), 'hello');

  await rowOf(page, 'old.txt').locator('.icon-btn').click();
  await page.getByRole('menuitem', { name: 'Move to trash' }).click();
  await page.locator('.dialog h2', { hasText: 'old.txt' }).waitFor();
  await shoot('files-trash');
  await page.locator('.dialog').getByRole('button', { name: 'Move to trash' }).click();
  await rowOf(page, 'old.txt').waitFor({ state: 'detached' });
  assert.deepEqual((await readdir(dirs.work)).sort(), [hostileName, 'big.bin', 'plans.txt']);
  assert.deepEqual(await readdir(pc.trash), ['old.txt']);
  assert.equal(await readFile(join(pc.trash, 'old.txt'), 'utf8'), 'bye');
});

step('a name that looks like markup shows as its text', 30000, async () => {
  const row = rowOf(page, hostileName);
  await row.waitFor();
  assert.equal(await row.locator('.name').innerText(), hostileName);
  assert.equal(await page.locator('img[src="x"]').count(), 0, 'no picture made from a name');
  assert.deepEqual(page.dialogs, []);
  await shoot('files-work');
});

step('the PC clipboard comes to the phone, and text sent from it lands there', 60000, async () => {
  const onPc = 'from the desk\n<b>two</b> lines';
  await pc.copy(onPc);
  await page.locator('.tab[data-view="clipboard"]').click();
  await page.locator('#clip-get').click();
  await page.locator('#clip-hint', { hasText: 'Copied the PC clipboard to this phone' }).waitFor();
  assert.equal(await page.locator('#compose').inputValue(), onPc);

  await page.locator('#compose').fill('typed on the phone ✓');
  await page.locator('#clip-send').click();
  await page.locator('#clip-hint', { hasText: 'Sent · it’s on the PC clipboard' }).waitFor();
  await until(async () => (await pc.pasted()) === 'typed on the phone ✓', 'the text on the PC clipboard');
  await shoot('clipboard');
});

step('a file dropped on the window waits under From PC, saves and leaves the queue', 90000, async () => {
  // Under load a drag now and then goes astray before it reaches the window: it is dragged again.
  const count = page.locator('#inbox-count', { hasText: '1' });
  await until(async () => {
    await pc.drop([join(dirs.outgoing, 'report.pdf')], DROP_TARGET);
    return count.waitFor({ timeout: 10000 }).then(() => true, () => false); // by the next polls
  }, 'the dropped file in the app', 30000);
  await page.locator('.tab[data-view="inbox"]').click();
  await page.locator('#inbox .row', { hasText: 'report.pdf' }).waitFor();
  await shoot('inbox');
  await saveFromInbox(page, 'report.pdf', 'pdf bytes');
  await page.locator('#inbox-count').waitFor({ state: 'hidden' });

  await page.reload();
  await page.locator('#inbox .empty').waitFor();
  assert.equal(await page.locator('#inbox .row', { hasText: 'report.pdf' }).count(), 0, 'gone from the queue');
});

step('another origin cannot use the session, and no script can read its token', 60000, async (t) => {
  const [cookie] = await page.context().cookies(appUrl + 'api/');
  const token = cookie.value.split('.')[1];
  assert.match(token, /^[0-9a-f]{64}$/);
  assert.ok(!(await scriptVisibleStorage(page)).includes(token));
  await expectOtherOriginRefused(t, pc, page, dirs.work);
  await page.locator('.tab[data-view="pc"]').click();
  await shoot('pc');
  assert.deepEqual(page.dialogs, []);
});
