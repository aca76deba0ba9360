// What the page's scripts and pages of other origins could reach of the app's session.
import assert from 'node:assert/strict';
import { readFile, stat } from 'node:fs/promises';
import { createServer } from 'node:https';
import { join } from 'node:path';
import { appUrl } from './app.mjs';

// Everything the page's scripts could reach, as one text.
export function scriptVisibleStorage(page) {
  return page.evaluate(async () => {
    const dump = (s) => Object.keys(s).map((k) => k + '=' + s.getItem(k)).join('\n');
    const databases = indexedDB.databases ? await indexedDB.databases() : [];
    return [dump(localStorage), dump(sessionStorage), JSON.stringify(databases), document.cookie].join('\n');
  });
}

// A page of another origin on the same host, served with the PC's own certificate.
async function otherOrigin(t, pc) {
  const [cert, key] = await Promise.all(['lan-cert.pem', 'lan-key.pem'].map((f) => readFile(join(pc.dataDir, f))));
  const server = createServer({ cert, key }, (req, res) => {
    res.setHeader('Content-Type', 'text/html');
    res.end('<!doctype html><title>elsewhere</title>');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => new Promise((resolve) => server.close(resolve)));
  return `https://127.0.0.1:${server.address().port}/`;
}

// Another origin's page in the phone's browser tries to make folders in dir with fetches and a
// form. The browser sends the session cookie with them (cookies do not tell ports apart), so
// only the app's header keeps them out: none may get through.
export async function expectOtherOriginRefused(t, pc, page, dir) {
  const attacker = await page.context().newPage();
  await attacker.goto(await otherOrigin(t, pc));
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
  await attacker.close();

  for (const name of ['plain', 'with-header', 'cors', 'form'])
    await assert.rejects(stat(join(dir, name)), { code: 'ENOENT' }, name);
}
