// The view's server on real sockets while a run goes at real time: fixed asset
// table, bad paths and malformed HTTP, malformed and oversized WebSocket
// frames, bad commands, a page that never reads, eight pages at once. None of
// it may end the run or change its pace.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import {
  clientFrame, env, rawRequest, rawWebSocket, sleep, startUgvRun, temporaryFolder,
} from './harness.mjs';

const DURATION_S = 10;
const work = temporaryFolder('ugv-view-server-');
let run;
let watcher;  // a page that reads everything, for the whole run
before(async () => {
  run = await startUgvRun([join(env.examples, 'square.toml'), '--out', join(work.folder, 'run'),
    '--duration', String(DURATION_S), '--view', '0', '--view-wait', '0', '--view-exit']);
  watcher = await rawWebSocket(run.port);
});
after(() => {
  run?.child.kill('SIGINT');
  work.remove();
});

const status = (answer) => Number(/^HTTP\/1\.[01] (\d{3})/.exec(answer)?.[1]);

test('serves its own assets and nothing else', async () => {
  for (const [path, type] of [['/', 'text/html'], ['/index.html', 'text/html'], ['/app.js', 'text/javascript'],
    ['/app.css', 'text/css'], ['/favicon.svg', 'image/svg+xml']]) {
    const answer = await rawRequest(run.port, `GET ${path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n`);
    assert.equal(status(answer), 200, path);
    assert.match(answer, new RegExp(`Content-Type: ${type.replace('+', '\\+')}`), path);
  }
  for (const path of ['/nothing', '/../../etc/passwd', '/%2e%2e/%2e%2e/etc/passwd', '/..%2fetc/passwd',
    '/%61pp.js', '/app.js/', '/./app.js', '//app.js', '/index.html%00', '/index.html/..', '/ws',
    '/etc/passwd', '/CMakeLists.txt']) {
    const answer = await rawRequest(run.port, `GET ${path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n`);
    assert.equal(status(answer), 404, path);
  }
  assert.equal(status(await rawRequest(run.port, 'POST /index.html HTTP/1.1\r\nContent-Length: 0\r\n\r\n')), 405);
});

test('malformed HTTP gets 400', async () => {
  for (const request of ['GARBAGE\r\n\r\n', 'GET /\r\n\r\n', 'GET index.html HTTP/1.1\r\n\r\n',
    'GET / HTTP/1.1\r\nno colon in this header\r\n\r\n', '\x00\x01\x02\x03\r\n\r\n',
    `GET / HTTP/1.1\r\nX-Long: ${'a'.repeat(20000)}\r\n\r\n`]) {
    assert.equal(status(await rawRequest(run.port, request)), 400, JSON.stringify(request.slice(0, 40)));
  }
});

test('malformed, oversized and non-text frames end only that page', async () => {
  const cases = {
    binary: clientFrame(2, 'pause'),
    fragmented: clientFrame(1, 'pau', { fin: false }),
    'reserved opcode': clientFrame(3, 'pause'),
    'extension bit': clientFrame(1, 'pause', { rsv: 0x40 }),
    'oversized text': clientFrame(1, `speed ${'9'.repeat(100000)}`),
    'length beyond 2^62': Buffer.concat([Buffer.from([0x81, 0xff, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff]),
      Buffer.alloc(1004)]),
    garbage: Buffer.alloc(64, 0xff),
  };
  for (const [name, bytes] of Object.entries(cases)) {
    const ws = await rawWebSocket(run.port);
    assert.ok(ws.upgraded, `${name}: handshake`);
    ws.socket.write(bytes);
    for (let i = 0; i < 40 && !ws.closed; ++i) await sleep(50);
    assert.ok(ws.closed, `${name}: the server closes the page`);
  }
});

test('commands that are not understood are ignored and the page stays', async () => {
  const ws = await rawWebSocket(run.port);
  for (const text of ['bogus', 'pause now', 'speed', 'speed -1', 'speed nan', 'speed 1e9', 'speed 2x', 'seek 3',
    '', ' ', 'pause\u0000']) {
    ws.socket.write(clientFrame(1, text));
  }
  ws.socket.write(clientFrame(1, 'bogus', { mask: false }));
  const before = ws.messages.length;
  await sleep(500);
  assert.ok(!ws.closed && ws.messages.length > before, 'still receiving');
  const last = ws.messages.filter((m) => m.type === 'frame').at(-1);
  assert.equal(last.paused, false);
  assert.equal(last.speed, 1);
  ws.socket.destroy();
});

test('a page of another site is refused', async () => {
  const ws = await rawWebSocket(run.port, { origin: 'http://elsewhere.example' });
  assert.equal(ws.upgraded, false);
});

test('eight pages at once, a ninth refused; a page that never reads holds nothing up', async () => {
  const stalled = await rawWebSocket(run.port);
  stalled.socket.pause();  // never reads again: its socket buffers fill
  const pages = [];
  while (pages.length < 6) pages.push(await rawWebSocket(run.port));  // with the watcher and the stalled one: 8
  assert.ok(pages.every((p) => p.upgraded));
  const ninth = await rawWebSocket(run.port);
  assert.equal(ninth.upgraded, false, 'a ninth page is refused');
  await sleep(1500);
  for (const page of pages) {
    const frames = page.messages.filter((m) => m.type === 'frame');
    assert.ok(frames.length >= 30, `each page gets frames (${frames.length} in 1.5 s)`);
    assert.ok(frames.length <= 100, `at most 60 frames per second (${frames.length} in 1.5 s)`);
  }
  for (const page of pages) page.socket.destroy();
  await sleep(300);
  const again = await rawWebSocket(run.port);
  assert.ok(again.upgraded, 'a place is free again once pages leave');
  again.socket.destroy();
  // The stalled page stays connected until the end of the run.
});

test('the run kept its pace through all of it and ended normally', async () => {
  const { code } = await run.exited;
  assert.equal(code, 0, run.stderr);
  const [, factor, wall] = /([\d.]+) x real time \(([\d.]+) s wall clock\)/.exec(run.stdout);
  assert.ok(Math.abs(Number(factor) - 1) <= 0.02, `real-time factor ${factor}`);
  assert.ok(Math.abs(Number(wall) - DURATION_S) <= 0.2, `wall clock ${wall} s`);
  const frames = watcher.messages.filter((m) => m.type === 'frame');
  assert.equal(frames.at(-1).t, DURATION_S, 'the watching page saw the last step');
  const longestGap = Math.max(...frames.slice(1).map((f, i) => f.t - frames[i].t));
  assert.ok(longestGap < 0.2, `frames kept coming (longest gap ${longestGap} s simulated)`);
});

test('after the run the whole run stays served until Ctrl-C, and a page can seek in it', async () => {
  const after = await startUgvRun([join(env.examples, 'square.toml'), '--out', join(work.folder, 'after'),
    '--duration', '2', '--view', '0', '--view-wait', '0', '--speed', '0']);
  try {
    for (let i = 0; i < 200 && !after.stdout.includes('logs '); ++i) await sleep(50);
    assert.match(after.stdout, /simulated\s+2\.000 s/, 'the summary is printed when the run ends');
    const page = await rawWebSocket(after.port);
    const until = async (predicate, what) => {
      for (let i = 0; i < 100; ++i) {
        const found = page.messages.find(predicate);
        if (found) return found;
        await sleep(50);
      }
      throw new Error(`no ${what}`);
    };
    assert.equal((await until((m) => m.type === 'run', 'run message')).mode, 'live');
    assert.deepEqual(await until((m) => m.type === 'end', 'end message'), { type: 'end', start: 0, end: 2 });
    const last = await until((m) => m.type === 'frame', 'frame');
    assert.equal(last.t, 2, 'a finished run is shown at its end');
    assert.ok(last.paused && last.ended);
    page.socket.write(clientFrame(1, 'seek 0.5'));
    const seeked = await until((m) => m.type === 'frame' && m.t <= 0.5, 'frame after the seek');
    assert.ok(Math.abs(seeked.t - 0.5) <= 0.02, `seek to 0.5 s shows ${seeked.t} s`);
    assert.equal(after.child.exitCode, null, 'still serving');
    page.socket.destroy();
  } finally {
    after.child.kill('SIGINT');
    const { code } = await after.exited;
    assert.equal(code, 0, after.stderr);
  }
});

test('bad view options and folders are bad input (exit status 2, a message)', async () => {
  const { spawnSync } = await import('node:child_process');
  const { createServer } = await import('node:net');
  const taken = createServer();
  await new Promise((resolve) => taken.listen(0, '127.0.0.1', resolve));
  const scenario = join(env.examples, 'square.toml');
  const notRun = join(work.folder, 'not-a-run');
  const cases = [
    [[scenario, '--view', '70000'], /--view/],
    [[scenario, '--view', '0', '--speed', '-1'], /--speed/],
    [[scenario, '--speed', '2'], /--speed.*requires --view|--view/],
    [[scenario, scenario, '--view', '0'], /one scenario at a time/],
    [[scenario, '--view', String(taken.address().port)], /cannot listen/],
    [[scenario, '--view', '0', '--view-bind', 'not-an-address'], /cannot listen/],
    [['--replay', work.folder], /--view/],
    [['--replay', notRun, '--view', '0'], /--replay.*no .*scenario\.toml/],
    [[scenario, '--replay', work.folder, '--view', '0'], /takes no SCENARIO/],
  ];
  try {
    for (const [args, message] of cases) {
      const result = spawnSync(env.ugvRun, ['--library', env.library, '--out', join(work.folder, 'bad'), ...args],
        { encoding: 'utf8', timeout: 20000 });
      assert.equal(result.status, 2, `${args.join(' ')}: ${result.stderr}`);
      assert.match(result.stderr, message, args.join(' '));
    }
  } finally {
    taken.close();
  }
});
