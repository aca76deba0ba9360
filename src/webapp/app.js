// The phone web app. It speaks the phone API from the page's own origin: the session cookie that
// pairing set (out of this script's reach) authenticates, and every request this script makes
// carries the app's header, without which the PC takes the cookie for reading only. Text from the
// PC goes into the page as text only.
'use strict';

const APP_HEADER = { 'X-Vire-App': '1' };
const PAGE_ROWS = 150; // rows added to a listing at a time, as it scrolls
const PULL_READY = 70; // px pulled down that refresh a folder
const SWIPE = 60; // px across that turn to the next picture
const POLL_MS = 4000;
const RETRY_MS = [1000, 2000, 4000, 8000, 15000];
const PICTURES = /\.(jpe?g|png|gif|webp|avif|bmp|heic|heif)$/i;
const THUMBED = /\.(jpe?g|png|gif|webp)$/i;
const VIDEOS = /\.(mp4|m4v|webm|mov|mkv|ogv|3gp)$/i;
const SOUNDS = /\.(mp3|m4a|aac|ogg|oga|opus|wav|flac)$/i;

const $ = (id) => document.getElementById(id);

// ---- What the app keeps: only what is no secret (never the token, which the cookie holds)

const store = {
  get(key, fallback) {
    try {
      return JSON.parse(localStorage.getItem('vire.' + key)) ?? fallback;
    } catch {
      return fallback;
    }
  },
  set(key, value) {
    localStorage.setItem('vire.' + key, JSON.stringify(value));
  },
};

function randomId(length, alphabet) {
  const bytes = crypto.getRandomValues(new Uint8Array(length));
  return Array.from(bytes, (b) => alphabet[b % alphabet.length]).join('');
}
const LOWER_DIGITS = 'abcdefghijklmnopqrstuvwxyz0123456789';

function deviceId() {
  let id = store.get('device', '');
  if (!/^[a-z0-9]{1,40}$/.test(id)) {
    id = 'web' + randomId(17, LOWER_DIGITS);
    store.set('device', id);
  }
  return id;
}

const prefs = { sort: 'name', desc: false, hidden: false, ...store.get('prefs', {}) };
const savePrefs = () => store.set('prefs', prefs);

// ---- The API

class Unpaired extends Error {}

// One request; the parsed JSON reply. A 401 means this phone is not paired (any more).
async function api(method, path, params, body) {
  const url = path + (params ? '?' + new URLSearchParams(params) : '');
  const reply = await fetch(url, { method, headers: APP_HEADER, body, cache: 'no-store' });
  if (reply.status === 401) {
    showPairing();
    throw new Unpaired('not paired');
  }
  if (!reply.ok) throw new Error((await reply.text()).trim() || `${reply.status} ${reply.statusText}`);
  return reply.json();
}

const fileUrl = (path, download) => '/api/file?' + new URLSearchParams(download ? { p: path, dl: '1' } : { p: path });
const thumbUrl = (path) => '/api/thumb?' + new URLSearchParams({ p: path, w: String(Math.min(1600, Math.round(56 * devicePixelRatio))) });

// ---- Small DOM helpers: every text goes in as text

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function icon(name) {
  const svg = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
  svg.setAttribute('class', 'ic');
  svg.setAttribute('aria-hidden', 'true');
  const use = document.createElementNS('http://www.w3.org/2000/svg', 'use');
  use.setAttribute('href', '#i-' + name);
  svg.append(use);
  return svg;
}

function button(className, iconName, label, onClick) {
  const b = el('button', className);
  b.type = 'button';
  if (iconName) b.append(icon(iconName));
  if (label) b.append(el('span', '', label));
  b.addEventListener('click', onClick);
  return b;
}

function iconButton(iconName, label, onClick) {
  const b = button('icon-btn', iconName, '', onClick);
  b.setAttribute('aria-label', label);
  return b;
}

function row(className, badge, name, line) {
  const r = el('div', 'row ' + className);
  const main = el('div', 'main');
  main.append(el('div', 'name', name), el('div', 'line', line));
  r.append(badge, main);
  return r;
}

function badge(iconName, className = '') {
  const b = el('span', 'badge ' + className);
  b.append(icon(iconName));
  return b;
}

const empty = (text) => el('div', 'empty', text);

let toastTimer = 0;
function toast(text, isError = false) {
  const t = $('toast');
  t.textContent = text;
  t.classList.toggle('err', isError);
  t.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => { t.hidden = true; }, isError ? 5000 : 2500);
}

// Runs an action; a failure shows its reason (a lost pairing shows the pairing screen instead).
async function attempt(action) {
  try {
    return await action();
  } catch (e) {
    if (!(e instanceof Unpaired)) toast(e instanceof TypeError ? 'Can’t reach your PC' : e.message, true);
    return undefined;
  }
}

// ---- Formatting

function size(b) {
  if (b < 1024) return b + ' B';
  if (b < 1048576) return (b / 1024).toFixed(1) + ' KB';
  if (b < 1073741824) return (b / 1048576).toFixed(1) + ' MB';
  return (b / 1073741824).toFixed(2) + ' GB';
}

function date(seconds) {
  const d = new Date(seconds * 1000);
  const sameYear = d.getFullYear() === new Date().getFullYear();
  return d.toLocaleDateString([], sameYear ? { day: 'numeric', month: 'short' } : { day: 'numeric', month: 'short', year: 'numeric' });
}

// Date parsers differ on more than three fraction digits.
const when = (at) => new Date(String(at).replace(/(\.\d{3})\d+/, '$1'));
function clipTime(at) {
  const d = when(at);
  const time = d.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
  if (d.toDateString() === new Date().toDateString()) return time;
  return d.toLocaleDateString([], { day: 'numeric', month: 'short' }) + ', ' + time;
}

// ---- Screens

let pc = null; // the info reply while paired
let polling = 0;

function showScreen(id) {
  for (const s of ['pairing', 'offline', 'app']) $(s).hidden = s !== id;
}

function showPairing() {
  pc = null;
  clearInterval(polling);
  polling = 0;
  // A request that fails meanwhile leaves a name being typed, or a wait, as it is.
  if (!$('pairing').hidden) return;
  closeLayer();
  closeViewer();
  showScreen('pairing');
  showPairStep('ask');
  $('pair-name').value = store.get('name', '') || guessPhoneName();
}

function guessPhoneName() {
  const ua = navigator.userAgent;
  if (/iPhone/.test(ua)) return 'iPhone';
  if (/iPad/.test(ua)) return 'iPad';
  const model = /Android [\d.]+; ([^;)]+)/.exec(ua)?.[1]?.trim();
  return model && model !== 'K' ? model : 'My phone';
}

async function start() {
  try {
    pc = await api('GET', '/api/info');
  } catch (e) {
    if (!(e instanceof Unpaired)) showScreen('offline');
    return;
  }
  showScreen('app');
  drawPc();
  showView(store.get('view', 'files'));
  // The folder of the last visit, unless it is gone.
  if (!(await openFolder(store.get('path', pc.home || ''), false))) await openFolder(pc.home || '', false);
  pollQueues();
  clearInterval(polling);
  polling = setInterval(pollQueues, POLL_MS);
}

// ---- Pairing

let pairing = null; // the AbortController of the request that waits for the PC

function showPairStep(step, error = '') {
  $('pair-ask').hidden = step !== 'ask';
  $('pair-wait').hidden = step !== 'wait';
  $('pair-error').hidden = !error;
  $('pair-error').textContent = error;
}

async function pair(event) {
  event.preventDefault();
  const name = $('pair-name').value.trim();
  if (!name) return;
  store.set('name', name);
  const code = String(crypto.getRandomValues(new Uint32Array(1))[0] % 1000000).padStart(6, '0');
  $('pair-code').textContent = code;
  showPairStep('wait');
  pairing = new AbortController();
  try {
    const reply = await fetch('/lan/pair', {
      method: 'POST',
      headers: { ...APP_HEADER, 'Content-Type': 'application/json' },
      body: JSON.stringify({ deviceId: deviceId(), name, code }),
      signal: pairing.signal,
      cache: 'no-store',
    });
    // The reply's token is not kept: the cookie that came with it is all the app needs.
    if (!reply.ok) throw new Error((await reply.text()).trim() || reply.statusText);
    await start();
  } catch (e) {
    if (e.name === 'AbortError') return showPairStep('ask');
    showPairStep('ask', e instanceof TypeError ? 'Can’t reach your PC. Is Vire running there?' : e.message);
  } finally {
    pairing = null;
  }
}

async function forget() {
  if (!(await confirmDialog('Forget this PC?', 'This phone can’t reach the PC again until you pair it anew.', 'Forget'))) return;
  await attempt(async () => {
    await api('POST', '/api/unpair');
    store.set('path', '');
    showPairing();
  });
}

// ---- Views

const VIEWS = ['files', 'clipboard', 'inbox', 'pc'];
let currentView = 'files';

function showView(id) {
  if (!VIEWS.includes(id)) id = 'files';
  currentView = id;
  store.set('view', id);
  for (const tab of document.querySelectorAll('.tab')) {
    if (tab.dataset.view === id) tab.setAttribute('aria-current', 'page');
    else tab.removeAttribute('aria-current');
  }
  for (const v of VIEWS) $('view-' + v).classList.toggle('on', v === id);
  drawUploads();
  if (id === 'clipboard') refreshClips();
  if (id === 'inbox') refreshInbox();
}

function drawPc() {
  $('pc-name').textContent = pc.name || 'Your PC';
  $('top-sub').textContent = 'Connected · ' + location.hostname;
  $('pc-title').textContent = pc.name || 'Your PC';
  $('pc-line').textContent = `Connected · port ${pc.lanPort}`;
  $('phone-name').textContent = store.get('name', '') || 'This phone';
}

// ---- Files

let listing = null; // the last listing: { path, parent, entries }
let shown = []; // its entries in the order shown
let rendered = 0;
let thumbs = null;
let more = null;

function joinPath(dir, name) {
  const sep = dir.includes('\\') && !dir.includes('/') ? '\\' : '/';
  return dir.endsWith(sep) ? dir + name : dir + sep + name;
}

function kindOf(entry) {
  if (entry.d) return 'dir';
  if (PICTURES.test(entry.n)) return 'picture';
  if (VIDEOS.test(entry.n)) return 'video';
  if (SOUNDS.test(entry.n)) return 'sound';
  return 'file';
}
const KIND_ICONS = { dir: 'folder', picture: 'image', video: 'video', sound: 'music', file: 'file' };

// True when the folder could be read.
async function openFolder(path, push = true) {
  const reply = await attempt(() => api('GET', '/api/ls', { p: path }));
  if (!reply) return false;
  if (push && reply.path !== listing?.path) history.pushState({ path: reply.path }, '');
  else history.replaceState({ path: reply.path }, '');
  listing = reply;
  store.set('path', reply.path);
  drawListing();
  $('files-scroll').scrollTop = 0;
  return true;
}

const refreshFolder = () => openFolder(listing?.path ?? '', false);

function compareEntries(a, b) {
  if (a.d !== b.d) return a.d ? -1 : 1;
  let order = 0;
  if (prefs.sort === 'date') order = a.m - b.m;
  else if (prefs.sort === 'size') order = a.s - b.s;
  if (order === 0) order = a.n.localeCompare(b.n, undefined, { numeric: true, sensitivity: 'base' });
  return prefs.desc ? -order : order;
}

function drawListing() {
  const atDrives = listing.path === '';
  shown = (listing.entries ?? []).filter((e) => prefs.hidden || !e.h);
  if (!atDrives) shown.sort(compareEntries);
  drawCrumbs();
  for (const id of ['add', 'sort', 'hidden-toggle']) $(id).hidden = atDrives;
  $('hidden-toggle').setAttribute('aria-pressed', String(prefs.hidden));
  $('hidden-toggle').querySelector('use').setAttribute('href', prefs.hidden ? '#i-eye' : '#i-eye-off');

  thumbs?.disconnect();
  more?.disconnect();
  thumbs = new IntersectionObserver(showThumbs, { root: $('files-scroll'), rootMargin: '300px 0px' });
  more = new IntersectionObserver((seen) => { if (seen.some((s) => s.isIntersecting)) drawMoreRows(); }, { root: $('files-scroll'), rootMargin: '600px 0px' });
  const files = $('files');
  files.replaceChildren();
  rendered = 0;
  if (atDrives && pc?.home) files.append(homeRow());
  if (!shown.length) files.append(empty(listing.entries?.length ? 'Only hidden files here.' : 'This folder is empty.'));
  drawMoreRows();
}

// A listing of thousands of entries is built as it scrolls into view.
function drawMoreRows() {
  const files = $('files');
  files.querySelector('.more')?.remove();
  const end = Math.min(shown.length, rendered + PAGE_ROWS);
  for (; rendered < end; rendered++) files.append(entryRow(shown[rendered]));
  if (rendered < shown.length) {
    const sentinel = el('div', 'more');
    files.append(sentinel);
    more.observe(sentinel);
  }
}

function homeRow() {
  const r = row('entry dir tappable', badge('house'), 'Home', pc.home);
  r.addEventListener('click', () => openFolder(pc.home));
  return r;
}

function driveLine(entry) {
  const drive = (pc?.drives ?? []).find((d) => d.path === entry.n);
  if (!drive?.total) return drive?.label ? entry.n : 'Drive';
  const space = `${size(drive.free)} free of ${size(drive.total)}`;
  return drive.label ? `${entry.n} · ${space}` : space;
}

function entryRow(entry) {
  const kind = kindOf(entry);
  const atDrives = listing.path === '';
  const b = badge(atDrives ? 'drive' : KIND_ICONS[kind]);
  const path = atDrives ? entry.n : joinPath(listing.path, entry.n);
  if (!atDrives && THUMBED.test(entry.n) && !entry.d) {
    const img = el('img');
    img.alt = '';
    img.dataset.src = thumbUrl(path);
    img.addEventListener('load', () => img.classList.add('shown'));
    img.addEventListener('error', () => img.remove());
    b.append(img);
    thumbs.observe(img);
  }
  const label = atDrives ? (pc?.drives ?? []).find((d) => d.path === entry.n)?.label || entry.n : entry.n;
  const line = atDrives ? driveLine(entry) : entry.d ? date(entry.m) : `${date(entry.m)} · ${size(entry.s)}`;
  const r = row(`entry tappable ${entry.d ? 'dir' : 'file'}${entry.h ? ' hidden-file' : ''}`, b, label, line);
  r.dataset.path = path;
  r.addEventListener('click', () => openEntry(entry, path));
  if (!atDrives) r.append(iconButton('more', 'More for ' + entry.n, (e) => { e.stopPropagation(); entrySheet(entry, path); }));
  return r;
}

function showThumbs(seen, observer) {
  for (const s of seen) {
    if (!s.isIntersecting) continue;
    s.target.src = s.target.dataset.src;
    observer.unobserve(s.target);
  }
}

function openEntry(entry, path) {
  const kind = kindOf(entry);
  if (kind === 'dir') return openFolder(path);
  if (kind === 'picture') return openPictures(path);
  if (kind === 'video' || kind === 'sound') return openMedia(entry, path, kind);
  entrySheet(entry, path);
}

function drawCrumbs() {
  const crumbs = $('crumbs');
  crumbs.replaceChildren();
  const trail = [['This PC', '']];
  const path = listing.path;
  if (path) {
    const windows = /^[A-Za-z]:\\/.test(path) || path.startsWith('\\\\');
    const sep = windows ? '\\' : '/';
    const parts = path.split(sep).filter(Boolean);
    let at = windows ? '' : '/';
    if (!windows) trail.push(['/', '/']);
    for (const part of parts) {
      at = at === '' ? part + sep : joinPath(at, part);
      trail.push([part, at]);
    }
  }
  trail.forEach(([label, target], i) => {
    if (i) crumbs.append(icon('chevron'));
    const last = i === trail.length - 1;
    const c = button('crumb', '', label, () => openFolder(target));
    if (last) c.setAttribute('aria-current', 'location');
    crumbs.append(c);
  });
  crumbs.lastElementChild.scrollIntoView({ inline: 'end', block: 'nearest' });
  for (const svg of crumbs.querySelectorAll('svg')) svg.classList.add('crumb-sep');
}

function sortSheet() {
  const choices = [['name', 'Name'], ['date', 'Date'], ['size', 'Size']];
  const items = choices.map(([key, label]) => [key === prefs.sort ? 'check' : '', label, () => {
    prefs.desc = key === prefs.sort ? !prefs.desc : key !== 'name';
    prefs.sort = key;
    savePrefs();
    drawListing();
  }, key === prefs.sort ? (prefs.desc ? 'down' : 'up') : '']);
  openSheet('Sort by', items);
}

function toggleHidden() {
  prefs.hidden = !prefs.hidden;
  savePrefs();
  drawListing();
}

// Pull down at the top of a listing to read it again.
function pullToRefresh(scroller, indicator, refresh) {
  let startY = null;
  let pulled = 0;
  scroller.addEventListener('touchstart', (e) => {
    startY = scroller.scrollTop <= 0 && e.touches.length === 1 ? e.touches[0].clientY : null;
  }, { passive: true });
  scroller.addEventListener('touchmove', (e) => {
    if (startY === null) return;
    pulled = Math.max(0, Math.min(110, (e.touches[0].clientY - startY) * 0.55));
    indicator.classList.add('dragging');
    indicator.classList.toggle('ready', pulled >= PULL_READY * 0.55);
    indicator.style.height = pulled + 'px';
  }, { passive: true });
  scroller.addEventListener('touchend', async () => {
    if (startY === null) return;
    startY = null;
    indicator.classList.remove('dragging');
    const ready = indicator.classList.contains('ready');
    indicator.classList.remove('ready');
    if (!ready) {
      indicator.style.height = '0px';
      return;
    }
    indicator.style.height = '48px';
    indicator.classList.add('busy');
    await refresh();
    indicator.classList.remove('busy');
    indicator.style.height = '0px';
  });
}

// ---- Sheets and dialogs

function closeLayer() {
  $('layer').replaceChildren();
}

function openLayer(panel) {
  const backdrop = el('div', 'backdrop');
  backdrop.addEventListener('click', closeLayer);
  $('layer').replaceChildren(backdrop, panel);
}

// items: [icon, label, action, trailing icon]
function openSheet(title, items) {
  const sheet = el('div', 'sheet');
  sheet.setAttribute('role', 'menu');
  sheet.append(el('div', 'sheet-title', title));
  for (const [ic, label, action, trailing] of items) {
    const item = button('sheet-item', ic || 'check', label, () => { closeLayer(); action(); });
    if (!ic) item.firstChild.classList.add('blank');
    if (trailing) {
      item.classList.add('on');
      item.append(icon(trailing));
    }
    item.setAttribute('role', 'menuitem');
    sheet.append(item);
  }
  openLayer(sheet);
}

function dialogFrame(title, text) {
  const d = el('div', 'dialog');
  d.setAttribute('role', 'dialog');
  d.setAttribute('aria-modal', 'true');
  d.append(el('h2', '', title));
  if (text) d.append(el('p', '', text));
  return d;
}

// Resolves true when the user confirms.
function confirmDialog(title, text, yes) {
  return new Promise((resolve) => {
    const d = dialogFrame(title, text);
    const buttons = el('div', 'buttons');
    buttons.append(
      button('btn outline', '', 'Cancel', () => { closeLayer(); resolve(false); }),
      button('btn', '', yes, () => { closeLayer(); resolve(true); }));
    d.append(buttons);
    openLayer(d);
    $('layer').firstChild.addEventListener('click', () => resolve(false));
  });
}

// Resolves with the text entered, or null.
function askDialog(title, label, value, yes, selectEnd = value.length) {
  return new Promise((resolve) => {
    const d = dialogFrame(title);
    const input = el('input');
    input.value = value;
    input.setAttribute('aria-label', label);
    input.enterKeyHint = 'done';
    const done = (answer) => { closeLayer(); resolve(answer); };
    input.addEventListener('keydown', (e) => { if (e.key === 'Enter' && input.value.trim()) done(input.value.trim()); });
    const buttons = el('div', 'buttons');
    buttons.append(
      button('btn outline', '', 'Cancel', () => done(null)),
      button('btn', '', yes, () => { if (input.value.trim()) done(input.value.trim()); }));
    d.append(input, buttons);
    openLayer(d);
    $('layer').firstChild.addEventListener('click', () => resolve(null));
    input.focus();
    input.setSelectionRange(0, selectEnd);
  });
}

// ---- File actions

function entrySheet(entry, path) {
  const kind = kindOf(entry);
  const items = [];
  if (kind !== 'file') items.push(['eye', 'Open', () => openEntry(entry, path)]);
  if (!entry.d) items.push(['down', 'Download', () => download(path)]);
  items.push(['edit', 'Rename', () => rename(entry, path)]);
  items.push(['bin', 'Move to trash', () => trash(entry, path)]);
  openSheet(entry.n, items);
}

function download(path) {
  const a = el('a');
  a.href = fileUrl(path, true);
  a.download = '';
  document.body.append(a);
  a.click();
  a.remove();
}

async function rename(entry, path) {
  const dot = entry.d ? -1 : entry.n.lastIndexOf('.');
  const to = await askDialog('Rename', 'New name', entry.n, 'Rename', dot > 0 ? dot : entry.n.length);
  if (!to || to === entry.n) return;
  await attempt(async () => {
    await api('POST', '/api/rename', { p: path, to });
    toast('Renamed');
    await refreshFolder();
  });
}

async function trash(entry, path) {
  const what = entry.d ? 'This folder and everything in it go' : 'It goes';
  if (!(await confirmDialog(`Move “${entry.n}” to the trash?`, `${what} to the PC’s trash, where you can restore it.`, 'Move to trash'))) return;
  await attempt(async () => {
    await api('POST', '/api/delete', { p: path });
    toast('Moved to the trash');
    await refreshFolder();
  });
}

async function newFolder() {
  const name = await askDialog('New folder', 'Folder name', 'New folder', 'Create');
  if (!name) return;
  await attempt(async () => {
    await api('POST', '/api/mkdir', { p: joinPath(listing.path, name) });
    await refreshFolder();
  });
}

function addSheet() {
  openSheet('Add to this folder', [
    ['up', 'Upload files', () => $('pick-files').click()],
    ['camera', 'Take a photo or video', () => $('pick-camera').click()],
    ['folder', 'New folder', newFolder],
  ]);
}

// ---- Viewer: pictures with swipe, video and sound with seeking

let viewing = null; // { paths, index } of the pictures shown

function openViewer(name, count, downloadPath) {
  $('viewer').hidden = false;
  $('viewer-name').textContent = name;
  $('viewer-count').textContent = count;
  $('viewer-download').href = fileUrl(downloadPath, true);
  if (history.state?.viewer !== true) history.pushState({ ...history.state, viewer: true }, '');
}

function closeViewer() {
  if ($('viewer').hidden) return;
  $('viewer').hidden = true;
  $('viewer-stage').replaceChildren();
  viewing = null;
}

function leaveViewer() {
  if (history.state?.viewer) history.back();
  else closeViewer();
}

function openPictures(path) {
  const paths = shown.filter((e) => kindOf(e) === 'picture').map((e) => joinPath(listing.path, e.n));
  viewing = { paths, index: Math.max(0, paths.indexOf(path)) };
  showPicture();
}

function showPicture() {
  const { paths, index } = viewing;
  const path = paths[index];
  const name = path.slice(Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\')) + 1);
  openViewer(name, `${index + 1} / ${paths.length}`, path);
  const img = el('img');
  img.alt = name;
  img.src = fileUrl(path);
  img.draggable = false;
  $('viewer-stage').replaceChildren(img);
  // The neighbours load while this one is looked at.
  for (const next of [paths[index + 1], paths[index - 1]]) if (next) new Image().src = fileUrl(next);
}

function turnPicture(step) {
  if (!viewing) return;
  const index = viewing.index + step;
  if (index < 0 || index >= viewing.paths.length) return;
  viewing.index = index;
  showPicture();
}

function swipePictures(stage) {
  let startX = null;
  let startY = 0;
  stage.addEventListener('touchstart', (e) => {
    if (!viewing || e.touches.length !== 1) return;
    startX = e.touches[0].clientX;
    startY = e.touches[0].clientY;
  }, { passive: true });
  stage.addEventListener('touchmove', (e) => {
    if (startX === null) return;
    const img = stage.querySelector('img');
    img?.classList.add('dragging');
    if (img) img.style.transform = `translateX(${e.touches[0].clientX - startX}px)`;
  }, { passive: true });
  stage.addEventListener('touchend', (e) => {
    if (startX === null) return;
    const dx = e.changedTouches[0].clientX - startX;
    const dy = e.changedTouches[0].clientY - startY;
    startX = null;
    const img = stage.querySelector('img');
    img?.classList.remove('dragging');
    if (img) img.style.transform = '';
    if (Math.abs(dx) >= SWIPE && Math.abs(dx) > Math.abs(dy)) turnPicture(dx < 0 ? 1 : -1);
  });
}

function openMedia(entry, path, kind) {
  viewing = null;
  openViewer(entry.n, size(entry.s), path);
  const media = el(kind === 'video' ? 'video' : 'audio');
  media.controls = true;
  media.preload = 'metadata';
  media.setAttribute('playsinline', '');
  media.src = fileUrl(path);
  if (kind === 'video') return $('viewer-stage').replaceChildren(media);
  const box = el('div', 'media-box');
  const big = el('span', 'big');
  big.append(icon('music'));
  box.append(big, media);
  $('viewer-stage').replaceChildren(box);
}

// ---- Uploads: one at a time, each resumable from what the PC already has

const uploads = [];
let uploading = false;
let uploadsOpen = false;

// The upload id of a file is kept per folder, name, size and date, so that choosing the same file
// again after the page was closed goes on from what reached the PC.
const uploadKey = (dir, file) => JSON.stringify([dir, file.name, file.size, file.lastModified]);

function uploadIdFor(key) {
  const ids = store.get('uploads', {});
  if (!ids[key]) {
    ids[key] = randomId(24, LOWER_DIGITS);
    store.set('uploads', ids);
  }
  return ids[key];
}

function forgetUploadId(key) {
  const ids = store.get('uploads', {});
  delete ids[key];
  store.set('uploads', ids);
}

function queueUploads(fileList) {
  if (!listing?.path) return;
  for (const file of fileList) {
    const key = uploadKey(listing.path, file);
    uploads.push({ file, dir: listing.path, key, uid: uploadIdFor(key), done: 0, state: 'waiting', error: '', xhr: null });
  }
  drawUploads();
  runUploads();
}

async function runUploads() {
  if (uploading) return;
  uploading = true;
  for (let u; (u = uploads.find((x) => x.state === 'waiting'));) await upload(u);
  uploading = false;
  drawUploads();
}

const uploadArgs = (u) => ({ dir: u.dir, name: u.file.name, uid: u.uid });

// Sends the file from what the PC already has; a dropped connection is tried again from there.
async function upload(u) {
  u.state = 'sending';
  for (let attemptNo = 0; u.state === 'sending'; attemptNo++) {
    try {
      const { have } = await api('GET', '/api/upload/have', uploadArgs(u));
      u.done = have <= u.file.size ? have : 0;
      await put(u);
      if (u.state !== 'sending') return;
      u.state = 'done';
      u.done = u.file.size;
      forgetUploadId(u.key);
      if (listing?.path === u.dir) refreshFolder();
      return drawUploads();
    } catch (e) {
      if (u.state !== 'sending') return;
      const dropped = e instanceof TypeError || e.dropped;
      if (!dropped || attemptNo >= RETRY_MS.length) {
        u.state = 'failed';
        u.error = dropped ? 'Connection lost' : e.message;
        return drawUploads();
      }
      u.error = 'Connection lost · trying again';
      drawUploads();
      await new Promise((resolve) => setTimeout(resolve, RETRY_MS[attemptNo]));
    }
  }
}

// One PUT of the rest of the file, with progress; resolves with the PC's reply.
function put(u) {
  return new Promise((resolve, reject) => {
    const from = u.done;
    const xhr = new XMLHttpRequest();
    u.xhr = xhr;
    const args = { ...uploadArgs(u), off: String(from), total: String(u.file.size) };
    xhr.open('PUT', '/api/upload?' + new URLSearchParams(args));
    xhr.setRequestHeader('X-Vire-App', '1');
    xhr.upload.addEventListener('progress', (e) => {
      u.done = from + e.loaded;
      u.error = '';
      drawUploadProgress();
    });
    xhr.addEventListener('load', () => {
      u.xhr = null;
      if (xhr.status === 200) return resolve(JSON.parse(xhr.responseText));
      if (xhr.status === 401) {
        showPairing();
        return reject(new Unpaired('not paired'));
      }
      // A 409 or 400 with the offset the PC holds: the next round starts there.
      const error = new Error(xhr.responseText.trim() || String(xhr.status));
      error.dropped = xhr.status === 409 || xhr.status === 400;
      reject(error);
    });
    const dropped = () => {
      u.xhr = null;
      const error = new Error('Connection lost');
      error.dropped = true;
      reject(error);
    };
    xhr.addEventListener('error', dropped);
    xhr.addEventListener('timeout', dropped);
    xhr.addEventListener('abort', dropped);
    xhr.send(u.file.slice(from));
  });
}

async function cancelUpload(u) {
  if (u.state === 'done' || u.state === 'cancelled') return;
  u.state = 'cancelled';
  u.xhr?.abort();
  forgetUploadId(u.key);
  await attempt(() => api('POST', '/api/upload/cancel', uploadArgs(u)));
  drawUploads();
}

async function cancelAllUploads() {
  const running = uploads.filter((u) => u.state === 'waiting' || u.state === 'sending');
  if (!running.length) {
    uploads.length = 0;
    return drawUploads();
  }
  if (!(await confirmDialog('Cancel the uploads?', 'What already reached the PC of the unfinished files is removed there.', 'Cancel uploads'))) return;
  await Promise.all(running.map(cancelUpload));
}

function retryUpload(u) {
  u.state = 'waiting';
  u.error = '';
  drawUploads();
  runUploads();
}

function uploadLine(u) {
  switch (u.state) {
    case 'done': return `${size(u.file.size)} · Done`;
    case 'failed': return u.error || 'Failed';
    case 'cancelled': return 'Cancelled';
    case 'waiting': return `${size(u.file.size)} · Waiting`;
    default: return u.error || `${size(u.done)} of ${size(u.file.size)}`;
  }
}

const uploadPercent = (done, total) => (total > 0 ? Math.min(100, (done / total) * 100) : 100);

function uploadRow(u) {
  const r = row('upload ' + u.state, badge(u.state === 'done' ? 'check' : 'up', u.state === 'done' ? 'light round' : 'round'), u.file.name, uploadLine(u));
  const track = el('div', 'track');
  const bar = el('i');
  bar.style.width = uploadPercent(u.done, u.file.size).toFixed(1) + '%';
  track.append(bar);
  r.querySelector('.main').append(track);
  if (u.state === 'failed') r.append(iconButton('refresh', 'Retry ' + u.file.name, () => retryUpload(u)));
  else if (u.state === 'waiting' || u.state === 'sending') r.append(iconButton('cross', 'Cancel ' + u.file.name, () => cancelUpload(u)));
  u.row = r;
  return r;
}

function uploadsSummary() {
  const live = uploads.filter((u) => u.state !== 'cancelled');
  const total = live.reduce((n, u) => n + u.file.size, 0);
  const done = live.reduce((n, u) => n + Math.min(u.done, u.file.size), 0);
  const finished = live.filter((u) => u.state === 'done').length;
  const failed = live.filter((u) => u.state === 'failed').length;
  const running = live.length - finished - failed;
  let title;
  if (!live.length) title = 'Uploads cancelled';
  else if (running) title = `Uploading ${finished + 1} of ${live.length} · ${Math.floor(uploadPercent(done, total))}%`;
  else if (failed) title = `${failed} of ${live.length} didn’t make it`;
  else title = `${finished} ${finished === 1 ? 'file' : 'files'} uploaded`;
  return { title, percent: uploadPercent(done, total), running };
}

function drawUploadProgress() {
  const s = uploadsSummary();
  $('up-title').textContent = s.title;
  $('up-bar').style.width = s.percent.toFixed(1) + '%';
  for (const u of uploads) {
    if (!u.row) continue;
    u.row.querySelector('.line').textContent = uploadLine(u);
    u.row.querySelector('.track i').style.width = uploadPercent(u.done, u.file.size).toFixed(1) + '%';
  }
}

// The uploads show under the files they go to.
function drawUploads() {
  $('uploads').hidden = uploads.length === 0 || currentView !== 'files';
  $('up-list').hidden = !uploadsOpen;
  $('up-toggle').querySelector('use').setAttribute('href', uploadsOpen ? '#i-down' : '#i-up');
  $('up-list').replaceChildren(...uploads.map(uploadRow));
  drawUploadProgress();
}

// ---- Clipboard

let clipsDrawn = '';

function clipHint(text, isError = false) {
  $('clip-hint').textContent = text;
  $('clip-hint').classList.toggle('err', isError);
}

async function copyToPhone(text) {
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    // Without the clipboard API (or its permission) a selected field still copies.
    const field = el('textarea');
    field.value = text;
    document.body.append(field);
    field.select();
    document.execCommand('copy');
    field.remove();
  }
}

async function getPcClipboard() {
  await attempt(async () => {
    const { text } = await api('GET', '/api/clip');
    $('compose').value = text;
    if (text) await copyToPhone(text);
    clipHint(text ? 'Copied the PC clipboard to this phone' : 'The PC clipboard has no text');
  });
}

async function replacePcClipboard() {
  const text = $('compose').value;
  await attempt(async () => {
    await api('POST', '/api/clip', undefined, text);
    clipHint('It’s on the PC clipboard now');
  });
}

async function sendClip(text = $('compose').value) {
  if (!text.trim()) return $('compose').focus();
  await attempt(async () => {
    await api('POST', '/api/clips', undefined, text);
    $('compose').value = '';
    clipHint('Sent · it’s on the PC clipboard');
    await refreshClips();
  });
}

function clipRow(clip) {
  const r = el('div', 'row clip');
  const foot = el('div', 'clip-foot');
  foot.append(badge(clip.fromPc ? 'laptop' : 'phone', clip.fromPc ? 'light round' : 'round'),
    el('div', 'line', `${clip.fromPc ? 'From the PC' : 'From ' + clip.from} · ${clipTime(clip.at)}`),
    button('btn small tonal', 'copy', 'Copy', async () => {
      await copyToPhone(clip.text);
      toast('Copied');
    }));
  r.append(el('div', 'clip-text', clip.text), foot);
  return r;
}

async function refreshClips() {
  const reply = await attempt(() => api('GET', '/api/clips'));
  if (!reply) return;
  const text = JSON.stringify(reply.clips);
  if (text === clipsDrawn) return;
  clipsDrawn = text;
  const clips = reply.clips ?? [];
  $('clips').replaceChildren(...(clips.length ? clips.map(clipRow) : [empty('Texts you send and the PC shares with you show up here.')]));
}

// ---- From the PC: its send queue

const received = new Map(); // entries saved here in this session, by id
let inboxDrawn = '';
let waiting = [];

async function refreshInbox() {
  const reply = await attempt(() => api('GET', '/api/outbox'));
  if (!reply) return;
  waiting = reply.files ?? [];
  drawInbox();
}

function drawInbox() {
  const count = $('inbox-count');
  count.textContent = waiting.length;
  count.hidden = waiting.length === 0;
  const entries = [...waiting, ...received.values()];
  const text = JSON.stringify([waiting, [...received.keys()]]);
  if (text === inboxDrawn) return;
  inboxDrawn = text;
  $('inbox').replaceChildren(...(entries.length ? entries.map(inboxRow) : [empty('Nothing waiting. Files dropped on Vire on your PC show up here.')]));
}

function inboxRow(entry) {
  const saved = received.has(entry.id);
  const r = row('outgoing', badge(saved ? 'check' : 'inbox', saved ? 'light round' : 'round'), entry.name, saved ? 'Saved' : size(entry.size));
  if (!saved) r.append(button('btn small', 'down', 'Save', () => saveFromPc(entry)));
  return r;
}

// Hands the file to the browser's downloads, and tells the PC it arrived.
async function saveFromPc(entry) {
  await attempt(async () => {
    await api('POST', '/api/outbox/state', { id: String(entry.id), s: 'sending' });
    download(entry.path);
    await api('POST', '/api/outbox/state', { id: String(entry.id), s: 'done' });
    received.set(entry.id, entry);
    waiting = waiting.filter((e) => e.id !== entry.id);
    drawInbox();
  });
}

async function pollQueues() {
  if (document.hidden || !pc) return;
  await refreshInbox();
  if (currentView === 'clipboard') await refreshClips();
}

// ---- Power

async function power(action) {
  if (action === 'sleep' && !(await confirmDialog('Put the PC to sleep?', 'It stops answering until it wakes.', 'Sleep'))) return;
  await attempt(async () => {
    await api('POST', '/api/power', { a: action });
    toast(action === 'lock' ? 'The PC is locked' : 'The PC is going to sleep');
  });
}

// ---- Wiring

function wire() {
  $('pair-form').addEventListener('submit', pair);
  $('pair-cancel').addEventListener('click', () => pairing?.abort());
  $('retry').addEventListener('click', start);
  for (const tab of document.querySelectorAll('.tab')) tab.addEventListener('click', () => showView(tab.dataset.view));
  $('sort').addEventListener('click', sortSheet);
  $('hidden-toggle').addEventListener('click', toggleHidden);
  $('add').addEventListener('click', addSheet);
  for (const id of ['pick-files', 'pick-camera']) {
    $(id).addEventListener('change', (e) => {
      queueUploads(Array.from(e.target.files));
      e.target.value = '';
    });
  }
  $('up-toggle').addEventListener('click', () => { uploadsOpen = !uploadsOpen; drawUploads(); });
  $('up-cancel').addEventListener('click', cancelAllUploads);
  $('clip-get').addEventListener('click', getPcClipboard);
  $('clip-set').addEventListener('click', replacePcClipboard);
  $('clip-send').addEventListener('click', () => sendClip());
  $('lock').addEventListener('click', () => power('lock'));
  $('sleep').addEventListener('click', () => power('sleep'));
  $('forget').addEventListener('click', forget);
  $('viewer-close').addEventListener('click', leaveViewer);
  swipePictures($('viewer-stage'));
  pullToRefresh($('files-scroll'), $('pull'), refreshFolder);
  document.addEventListener('keydown', (e) => {
    if ($('viewer').hidden) return;
    if (e.key === 'ArrowRight') turnPicture(1);
    if (e.key === 'ArrowLeft') turnPicture(-1);
    if (e.key === 'Escape') leaveViewer();
  });
  // The phone's back button goes up the folders and closes the viewer.
  window.addEventListener('popstate', (e) => {
    if (!$('viewer').hidden && !e.state?.viewer) return closeViewer();
    closeLayer();
    if (pc && typeof e.state?.path === 'string' && e.state.path !== listing?.path) openFolder(e.state.path, false);
  });
  document.addEventListener('visibilitychange', pollQueues);
}

wire();
start();
