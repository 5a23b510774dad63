// Shared pieces of the view's tests: ugv-run as a child process, headless
// Chromium through puppeteer-core, the CSV logs, raw sockets to the server.
// Settings from the environment (set by CTest): UGV_RUN, UGV_PLANT_LIBRARY,
// UGV_EXAMPLES, UGV_VIEW_NODE_MODULES, CHROMIUM (default: chromium on PATH).
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { delimiter, join } from 'node:path';
import { existsSync } from 'node:fs';
import crypto from 'node:crypto';

export const env = {
  ugvRun: process.env.UGV_RUN,
  library: process.env.UGV_PLANT_LIBRARY,
  examples: process.env.UGV_EXAMPLES,
  nodeModules: process.env.UGV_VIEW_NODE_MODULES,
};

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export function temporaryFolder(prefix) {
  const folder = mkdtempSync(join(tmpdir(), prefix));
  return { folder, remove: () => rmSync(folder, { recursive: true, force: true }) };
}

// Starts ugv-run; resolves once it printed the view's address (or, with
// `{ feed: true }`, the Foxglove feed's: then url is ws://...).
export function startUgvRun(args, { feed = false } = {}) {
  const child = spawn(env.ugvRun, ['--library', env.library, ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  const run = { child, stdout: '', stderr: '', url: null, port: null };
  run.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  child.stdout.on('data', (d) => { run.stdout += d; });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no address from ugv-run: ${run.stderr}`)), 20000);
    const address = feed ? /foxglove: (ws:\/\/127\.0\.0\.1:(\d+)\/)/ : /view: (http:\/\/127\.0\.0\.1:(\d+)\/)/;
    child.stderr.on('data', (d) => {
      run.stderr += d;
      const match = address.exec(run.stderr);
      if (match && !run.url) {
        run.url = match[1];
        run.port = Number(match[2]);
        clearTimeout(timer);
        resolve(run);
      }
    });
    run.exited.then(({ code }) => {
      clearTimeout(timer);
      if (!run.url) reject(new Error(`ugv-run exited with ${code}: ${run.stderr}`));
    });
  });
}

export async function stop(run) {
  if (run.child.exitCode === null && run.child.signalCode === null) run.child.kill('SIGINT');
  return run.exited;
}

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH || '').split(delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      if (existsSync(join(dir, name))) return join(dir, name);
    }
  }
  return null;
}
export const chromium = findChromium();

export async function launchBrowser() {
  const puppeteer = createRequire(join(env.nodeModules, 'noop.js'))('puppeteer-core');
  const profile = temporaryFolder('ugv-view-chromium-');
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', `--user-data-dir=${profile.folder}`,
    '--enable-unsafe-swiftshader', '--window-size=1280,720'];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  const browser = await puppeteer.launch({ executablePath: chromium, headless: true, args, userDataDir: profile.folder });
  const close = browser.close.bind(browser);
  browser.close = async () => { await close(); profile.remove(); };
  return browser;
}

// A page with its console errors and page errors collected.
export async function openPage(browser, url) {
  const page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 720 });
  page.errors = [];
  page.on('console', (message) => { if (message.type() === 'error') page.errors.push(message.text()); });
  page.on('pageerror', (error) => page.errors.push(error.message));
  await page.goto(url, { waitUntil: 'load' });
  return page;
}

export const viewState = (page) => page.evaluate(() => ({
  status: window.__ugvView.status,
  ended: window.__ugvView.ended,
  frame: window.__ugvView.frame,
  scene: window.__ugvView.scenePose(),
  overlayTime: document.querySelector('[data-field="time"]')?.textContent ?? '',
}));

export async function waitFor(page, predicate, what, timeoutMs = 20000) {
  const until = Date.now() + timeoutMs;
  for (;;) {
    const state = await viewState(page);
    if (predicate(state)) return state;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}: ${JSON.stringify(state).slice(0, 400)}`);
    await sleep(50);
  }
}

// A CSV log as rows of {column: text}, and an index by time_s.
export function readLog(file) {
  const [header, ...lines] = readFileSync(file, 'utf8').trim().split('\n');
  const names = header.split(',');
  const rows = lines.map((line) => Object.fromEntries(line.split(',').map((v, i) => [names[i], v])));
  return { rows, byTime: new Map(rows.map((row) => [Number(row.time_s), row])) };
}

// The pose of a display.csv row as the page gets it.
export const poseOfRow = (row) => ({
  pos: [Number(row.position_north_m), Number(row.position_east_m), Number(row.position_down_m)],
  q: [Number(row.q0), Number(row.q1), Number(row.q2), Number(row.q3)],
});

// Raw HTTP over a socket: the whole answer as text (the server closes).
export function rawRequest(port, bytes, timeoutMs = 5000) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1');
    let data = '';
    socket.setTimeout(timeoutMs, () => { socket.destroy(); reject(new Error('no answer')); });
    socket.on('connect', () => socket.write(bytes));
    socket.on('data', (d) => { data += d.toString('latin1'); });
    socket.on('end', () => { socket.destroy(); resolve(data); });
    socket.on('error', (e) => (data ? resolve(data) : reject(e)));
  });
}

// A WebSocket client on a raw socket, so tests can send what no browser would.
// `host` is the Host header (default 127.0.0.1:PORT), `origin` an Origin to send.
export function rawWebSocket(port, { origin, host, path = '/ws', protocols } = {}) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1');
    const key = crypto.randomBytes(16).toString('base64');
    const ws = { socket, buffer: Buffer.alloc(0), messages: [], binary: [], closed: false, upgraded: false, response: '' };
    // A refused handshake may end without an answer.
    socket.on('close', () => { ws.closed = true; resolve(ws); });
    socket.on('error', () => { ws.closed = true; resolve(ws); });
    socket.on('connect', () => {
      socket.write(`GET ${path} HTTP/1.1\r\nHost: ${host ?? `127.0.0.1:${port}`}\r\nUpgrade: websocket\r\n` +
        `Connection: Upgrade\r\nSec-WebSocket-Key: ${key}\r\nSec-WebSocket-Version: 13\r\n` +
        `${origin ? `Origin: ${origin}\r\n` : ''}${protocols ? `Sec-WebSocket-Protocol: ${protocols}\r\n` : ''}\r\n`);
    });
    socket.on('data', (chunk) => {
      ws.buffer = Buffer.concat([ws.buffer, chunk]);
      if (!ws.upgraded) {
        const end = ws.buffer.indexOf('\r\n\r\n');
        if (end < 0) return;
        ws.response = ws.buffer.subarray(0, end).toString('latin1');
        ws.buffer = ws.buffer.subarray(end + 4);
        if (!/^HTTP\/1\.1 101/.test(ws.response)) {
          socket.destroy();
          resolve(ws);
          return;
        }
        ws.upgraded = true;
        resolve(ws);
      }
      // Unmasked server frames: text messages collected, pings answered (as a
      // browser does), the rest skipped.
      for (;;) {
        if (ws.buffer.length < 2) break;
        let length = ws.buffer[1] & 0x7f, offset = 2;
        if (length === 126) { if (ws.buffer.length < 4) break; length = ws.buffer.readUInt16BE(2); offset = 4; }
        else if (length === 127) { if (ws.buffer.length < 10) break; length = Number(ws.buffer.readBigUInt64BE(2)); offset = 10; }
        if (ws.buffer.length < offset + length) break;
        const opcode = ws.buffer[0] & 0x0f;
        const payload = ws.buffer.subarray(offset, offset + length);
        if (opcode === 1) ws.messages.push(JSON.parse(payload.toString()));
        if (opcode === 8) ws.closeFrame = Buffer.from(payload);
        if (opcode === 2) ws.binary.push(Buffer.from(payload));
        if (opcode === 9 && !socket.destroyed) socket.write(clientFrame(10, payload));
        ws.buffer = ws.buffer.subarray(offset + length);
      }
    });
    socket.setTimeout(10000, () => reject(new Error('no handshake')));
  });
}

// One client frame: FIN + opcode, masked unless told otherwise.
export function clientFrame(opcode, payload, { fin = true, mask = true, rsv = 0 } = {}) {
  const data = Buffer.from(payload);
  const head = [(fin ? 0x80 : 0) | rsv | opcode];
  const lengthBytes = [];
  if (data.length < 126) head.push((mask ? 0x80 : 0) | data.length);
  else if (data.length < 65536) { head.push((mask ? 0x80 : 0) | 126); lengthBytes.push(data.length >> 8, data.length & 0xff); }
  else {
    head.push((mask ? 0x80 : 0) | 127);
    const big = Buffer.alloc(8);
    big.writeBigUInt64BE(BigInt(data.length));
    lengthBytes.push(...big);
  }
  if (!mask) return Buffer.concat([Buffer.from([...head, ...lengthBytes]), data]);
  const key = crypto.randomBytes(4);
  const masked = Buffer.from(data.map((b, i) => b ^ key[i % 4]));
  return Buffer.concat([Buffer.from([...head, ...lengthBytes]), key, masked]);
}
