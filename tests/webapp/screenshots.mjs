// Pictures of every view of the web app at a phone's size (390×844), for people to look at.
// Starts the harness itself, so run it in a private network namespace; writes into OUT_DIR
// (default build/screenshots/webapp):
//
// VIRE_UI_HARNESS=build/tests/vire_ui_harness unshare -rn sh -c 'ip link set lo up && node screenshots.mjs [OUT_DIR]'
import { mkdir } from 'node:fs/promises';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser, startHarness, openPhone, pairApp, pendingRequest, folderWith, showFolder, rowOf, png, wav, appUrl } from './lib/app.mjs';

const out = resolve(process.argv[2] ?? join(dirname(fileURLToPath(import.meta.url)), '../../build/screenshots/webapp'));
const settle = () => new Promise((resolve) => setTimeout(resolve, 600));

async function shoot(page, name) {
  await settle();
  await page.screenshot({ path: join(out, name + '.png') });
}

await mkdir(out, { recursive: true });
const browser = await launchBrowser();
const h = await startHarness(null, { args: ['--memory-clipboard'] });
try {
  const page = await openPhone(null, browser, { permissions: ['clipboard-read', 'clipboard-write'] });
  await page.goto(appUrl);
  await page.locator('#pair-name').fill('Pixel 9');
  await shoot(page, 'pair-ask');
  await page.locator('#pair-start').click();
  await pendingRequest(h);
  await shoot(page, 'pair-wait');
  await page.locator('#pair-cancel').click();
  await page.locator('#pair-name').waitFor();
  await new Promise((resolve) => setTimeout(resolve, 5500)); // the cool-down after an unanswered request
  await pairApp(page, h, { name: 'Pixel 9' });

  const colours = [[214, 90, 70], [70, 140, 214], [90, 190, 110], [230, 190, 60], [150, 90, 200], [60, 60, 60]];
  const album = await folderWith(h, 'Pictures', {
    ...Object.fromEntries(colours.map((c, i) => [`IMG_${2040 + i}.png`, png(640, 480, c)])),
    'Holiday notes.txt': 'notes', 'song.wav': wav(3), 'clip.mp4': 'x', 'a very long file name that goes on and on and on.pdf': 'x',
  });
  await folderWith(h, 'Pictures/Screenshots');
  await page.locator('#crumbs .crumb', { hasText: 'This PC' }).click();
  await page.locator('#files .row.entry').first().waitFor();
  await shoot(page, 'files-drives');
  await showFolder(page, album);
  await rowOf(page, 'IMG_2040.png').locator('img.shown').waitFor();
  await shoot(page, 'files-folder');
  await page.locator('#sort').click();
  await shoot(page, 'files-sort');
  await page.locator('.backdrop').click();
  await rowOf(page, 'Holiday notes.txt').locator('.icon-btn').click();
  await shoot(page, 'files-actions');
  await page.getByRole('menuitem', { name: 'Rename' }).click();
  await shoot(page, 'files-rename');
  await page.locator('.dialog').getByRole('button', { name: 'Cancel' }).click();
  await rowOf(page, 'Holiday notes.txt').locator('.icon-btn').click();
  await page.getByRole('menuitem', { name: 'Move to trash' }).click();
  await shoot(page, 'files-trash');
  await page.locator('.dialog').getByRole('button', { name: 'Cancel' }).click();
  await page.locator('#add').click();
  await shoot(page, 'files-add');
  await page.locator('.backdrop').click();

  await rowOf(page, 'IMG_2041.png').click();
  await page.waitForFunction(() => document.querySelector('#viewer img')?.naturalWidth > 0);
  await shoot(page, 'viewer-picture');
  await page.goBack();
  await rowOf(page, 'song.wav').click();
  await page.locator('#viewer audio').waitFor();
  await shoot(page, 'viewer-sound');
  await page.goBack();

  await page.locator('#add').click();
  const chooser = page.waitForEvent('filechooser');
  await page.getByRole('menuitem', { name: 'Upload files' }).click();
  await (await chooser).setFiles([join(album, 'IMG_2040.png'), join(album, 'IMG_2041.png')]);
  await page.locator('#up-title', { hasText: 'uploaded' }).waitFor();
  await page.locator('#up-toggle').click();
  await shoot(page, 'files-uploads');

  await h.post('ui/clips', { text: 'Meeting moved to 3 pm, room 4.12' });
  await page.locator('.tab[data-view="clipboard"]').click();
  await page.locator('#compose').fill('https://example.org/a/link/to/share');
  await page.locator('#clip-send').click();
  await page.locator('#clips .row.clip').nth(1).waitFor();
  await page.locator('#compose').fill('Text typed on the phone');
  await shoot(page, 'clipboard');

  await h.drop([join(album, 'IMG_2042.png'), join(album, 'Holiday notes.txt')]);
  await page.locator('.tab[data-view="inbox"]').click();
  await page.locator('#inbox .row').first().waitFor({ timeout: 15000 });
  await shoot(page, 'inbox');
  await page.locator('.tab[data-view="pc"]').click();
  await shoot(page, 'pc');
  await page.locator('#forget').click();
  await shoot(page, 'pc-forget');
} finally {
  await browser.close();
  await h.stop();
}
