// A phone on the LAN port as the real app talks to it: pairing, then requests with its token.
import { request } from 'node:https';
import { randomBytes } from 'node:crypto';
import { exchange } from './harness.mjs';

const lan = 'https://127.0.0.1:7071';

export class Phone {
  // A phone already paired is given its token; one that still has to pair gets it from pair().
  constructor(deviceId, name, token = '') {
    Object.assign(this, { deviceId, name, token });
  }

  // A phone with a fresh token, to be seeded into config.json by startHarness.
  static paired(deviceId, name) {
    return new Phone(deviceId, name, randomBytes(32).toString('hex'));
  }

  // Asks to pair and resolves with the PC's answer once the user decided; an allowed phone keeps
  // the token.
  async pair({ code = '4711', usb = false } = {}) {
    const reply = await exchange(`${lan}/lan/pair`, {
      method: 'POST',
      headers: usb ? { 'X-Vire-Path': 'usb' } : {},
      body: JSON.stringify({ deviceId: this.deviceId, name: this.name, code }),
    });
    if (reply.status === 200) this.token = JSON.parse(reply.body).token;
    return reply;
  }

  headers(extra = {}) {
    return { Authorization: `Bearer ${this.token}`, 'X-Vire-Device': this.deviceId, ...extra };
  }

  // An authenticated request; `via` "usb" declares the USB cable as the phone's path.
  call(method, path, body, via = 'wifi') {
    const headers = this.headers(via === 'usb' ? { 'X-Vire-Path': 'usb' } : {});
    return exchange(lan + path, { method, headers, body });
  }

  ping(via = 'wifi') { return this.call('GET', '/api/ping', undefined, via); }

  // Sends text to the PC's clip history.
  async sendClip(text) {
    const reply = await this.call('POST', '/api/clips', text);
    if (reply.status !== 200) throw new Error(`clip: ${reply.status} ${reply.body}`);
  }

  // Starts a download of a PC file to keep (one the PC tracks as a transfer) and reads it slowly
  // until stop(), so that it stays running and moving.
  startDownload(path) {
    const query = new URLSearchParams({ p: path, dl: '1' });
    const req = request(`${lan}/api/file?${query}`, {
      headers: this.headers(), rejectUnauthorized: false, agent: false,
    }, (res) => {
      res.on('data', () => {
        res.pause();
        setTimeout(() => res.resume(), 50);
      });
    });
    req.on('error', () => {}); // stop() breaks the connection on purpose
    req.end();
    return { stop: () => req.destroy() };
  }

  // Starts an upload of `total` bytes into dir and leaves the body open: the caller sends it with
  // write() and finishes with end(), which resolves with the PC's reply.
  startUpload(dir, name, total) {
    const query = new URLSearchParams({ dir, name, uid: randomBytes(6).toString('hex'), off: '0', total: String(total) });
    let done;
    const reply = new Promise((resolve, reject) => { done = { resolve, reject }; });
    const req = request(`${lan}/api/upload?${query}`, {
      method: 'PUT',
      headers: this.headers({ 'Content-Length': String(total) }),
      rejectUnauthorized: false,
      agent: false,
    }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => { text += chunk; });
      res.on('end', () => done.resolve({ status: res.statusCode, body: text }));
    });
    req.on('error', (e) => done.reject(e));
    req.flushHeaders();
    return {
      write: (bytes) => new Promise((resolve) => req.write(bytes, resolve)),
      end: (bytes) => { req.end(bytes); return reply; },
    };
  }
}
