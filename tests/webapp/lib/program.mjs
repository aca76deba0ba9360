// The real program, window and all, on a virtual display and a session bus of the test's own,
// with HOME and the XDG folders in a fresh folder; and what a user does at the PC: looks at its
// window, clicks in it, drops files on it, copies and pastes.
import { execFile, spawn } from 'node:child_process';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { promisify } from 'node:util';
import { appUrl, exchange, until } from './app.mjs';

const run = promisify(execFile);

// Every process started here dies with the test's own process, even when that is killed.
function startTied(command, args, options) {
  const child = spawn('setpriv', ['--pdeathsig', 'KILL', '--', command, ...args], options);
  child.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve(code ?? signal)));
  return child;
}

// Xvfb picks a free display and writes its number once it takes clients.
async function displayOf(server) {
  let text = '';
  server.stdout.setEncoding('utf8');
  server.stdout.on('data', (chunk) => { text += chunk; });
  await until(() => text.endsWith('\n'), 'the virtual display');
  return ':' + text.trim();
}

// The services a bus started outlive it; they are known by its address in their environment.
function killProcessesOnBus(address) {
  const entry = `DBUS_SESSION_BUS_ADDRESS=${address}`;
  for (const pid of readdirSync('/proc').filter((name) => /^\d+$/.test(name) && Number(name) !== process.pid)) {
    try {
      if (readFileSync(`/proc/${pid}/environ`, 'latin1').split('\0').includes(entry)) process.kill(Number(pid), 'SIGKILL');
    } catch {
      // gone meanwhile
    }
  }
}

class Program {
  constructor(home) {
    this.home = home;
    this.dataDir = join(home, 'config', 'Vire');
    this.trash = join(home, 'data', 'Trash', 'files');
    this.processes = [];
    this.errors = '';
    this.env = { PATH: '/usr/sbin:/usr/bin:/sbin:/bin' };
  }

  async start(binary) {
    const xserver = this.#startTied('Xvfb', ['-displayfd', '1', '-nolisten', 'tcp', '-screen', '0', '1600x1000x24'], ['ignore', 'pipe', 'ignore']);
    const display = await displayOf(xserver);
    const bus = `unix:path=${join(this.home, 'session_bus')}`;
    this.#startTied('dbus-daemon', ['--session', '--nofork', '--nopidfile', `--address=${bus}`]);
    await until(() => existsSync(join(this.home, 'session_bus')), 'the session bus');
    this.bus = bus;
    this.env = {
      HOME: this.home,
      XDG_CONFIG_HOME: join(this.home, 'config'),
      XDG_DATA_HOME: join(this.home, 'data'),
      XDG_CACHE_HOME: join(this.home, 'cache'),
      XDG_RUNTIME_DIR: this.home,
      PATH: this.env.PATH,
      DISPLAY: display,
      DBUS_SESSION_BUS_ADDRESS: bus,
      NO_AT_BRIDGE: '1',
    };
    this.vire = this.#startTied(binary, [], ['ignore', 'ignore', 'pipe']);
    this.vire.stderr.setEncoding('utf8');
    this.vire.stderr.on('data', (chunk) => { this.errors += chunk; });
    await until(() => exchange(appUrl).then((r) => r.status === 200, () => false), 'the program to serve phones', 30000);
    this.window = await until(() => this.#shownWindow('Vire'), 'the program’s window', 30000);
  }

  // Ends the program with SIGTERM, then everything else started here; fails unless the program
  // ended cleanly.
  async stop() {
    let ended = 0;
    if (this.vire) {
      this.vire.kill('SIGTERM');
      ended = await Promise.race([this.vire.exited, sleep(20000, 'still running 20 s after SIGTERM', { ref: false })]);
    }
    if (this.bus) killProcessesOnBus(this.bus);
    for (const p of this.processes) p.kill('SIGKILL');
    await Promise.all(this.processes.map((p) => p.exited));
    this.processes = [];
    await rm(this.home, { recursive: true, force: true });
    if (ended !== 0) throw new Error(`the program ended with ${ended}: ${this.errors}`);
  }

  // Clicks a place of the window, in its own coordinates.
  click({ x, y }) {
    return this.#tool('xdotool', ['mousemove', '--window', this.window, String(x), String(y), 'click', '1']);
  }

  // The window's pixel at a place, as [r, g, b].
  async pixel({ x, y }) {
    const { stdout } = await this.#tool('import', ['-window', this.window, '-crop', `1x1+${x}+${y}`, '-depth', '8', 'txt:-']);
    return /\((\d+),(\d+),(\d+)/.exec(stdout).slice(1).map(Number);
  }

  // The window as it shows now, into a PNG file.
  screenshot(path) {
    return this.#tool('import', ['-window', this.window, path]);
  }

  // Copies text on the PC: xclip stays behind to own the clipboard, and ends with the display.
  async copy(text) {
    const xclip = spawn('xclip', ['-selection', 'clipboard', '-i'], { env: this.env, stdio: ['pipe', 'ignore', 'ignore'] });
    xclip.stdin.end(text);
    const code = await new Promise((resolve) => xclip.on('exit', resolve));
    if (code !== 0) throw new Error(`xclip ended with ${code}`);
  }

  // What a paste on the PC would give.
  async pasted() {
    return (await this.#tool('xclip', ['-selection', 'clipboard', '-o'])).stdout;
  }

  // Drags files from another program's window onto a place of this one, as from a file
  // manager: pointer down there, moved over in steps, released.
  async drop(paths, { x, y }) {
    if (!process.env.VIRE_DRAG_SOURCE) throw new Error('VIRE_DRAG_SOURCE must name the built vire_drag_source');
    const source = this.#startTied(process.env.VIRE_DRAG_SOURCE, paths);
    await until(() => this.#shownWindow('drag source'), 'the window to drag from', 20000);
    await this.#tool('xdotool', ['mousemove', '60', '60', 'mousedown', '1']);
    for (let step = 1; step <= 8; step++) {
      await this.#tool('xdotool', ['mousemove', '--window', this.window, String(Math.round((x * step) / 8)), String(Math.round((y * step) / 8))]);
      await sleep(100);
    }
    // Released only once the window had time to accept the drag: a release before the window
    // answered drops nothing.
    await sleep(500);
    await this.#tool('xdotool', ['mouseup', '1']);
    source.kill('SIGKILL');
  }

  #startTied(command, args, stdio = 'ignore') {
    const child = startTied(command, args, { env: this.env, stdio });
    this.processes.push(child);
    return child;
  }

  #tool(command, args) {
    return run(command, args, { env: this.env });
  }

  #shownWindow(title) {
    return this.#tool('xdotool', ['search', '--onlyvisible', '--name', `^${title}$`]).then(({ stdout }) => stdout.split('\n')[0], () => '');
  }
}

// Starts the program as a user would, its window shown; stopped by the test's end when `t` is
// given, else by stop(). Like the harness it has home and dataDir.
export async function startProgram(t) {
  const program = process.env.VIRE_PROGRAM;
  if (!program) throw new Error('VIRE_PROGRAM must name the built vire');
  const pc = new Program(await mkdtemp(join(tmpdir(), 'vire-program-')));
  t?.after(() => pc.stop());
  try {
    await pc.start(program);
  } catch (e) {
    if (!t) await pc.stop().catch(() => {});
    throw e;
  }
  return pc;
}
