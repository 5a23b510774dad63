// The view's server on real sockets while a run goes at real time: fixed asset
// table, bad paths and malformed HTTP, requests of other sites (DNS
// rebinding), malformed and oversized WebSocket frames, bad commands, a page
// that never reads, eight pages at once. None of it may end the run or change
// its pace. Then, each with a run of its own: a pause left behind, pacing
// limits, damaged saved runs, half-open connections.
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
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
    '--duration', String(DURATION_S), '--view', '0', '--view-wait', '0', '--view-exit', '--view-host', 'viewer.test']);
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
    const answer = await rawRequest(run.port, `GET ${path} HTTP/1.1\r\nHost: 127.0.0.1:${run.port}\r\n\r\n`);
    assert.equal(status(answer), 200, path);
    assert.match(answer, new RegExp(`Content-Type: ${type.replace('+', '\\+')}`), path);
  }
  for (const path of ['/nothing', '/../../etc/passwd', '/%2e%2e/%2e%2e/etc/passwd', '/..%2fetc/passwd',
    '/%61pp.js', '/app.js/', '/./app.js', '//app.js', '/index.html%00', '/index.html/..', '/ws',
    '/etc/passwd', '/CMakeLists.txt']) {
    const answer = await rawRequest(run.port, `GET ${path} HTTP/1.1\r\nHost: 127.0.0.1:${run.port}\r\n\r\n`);
    assert.equal(status(answer), 404, path);
  }
  assert.equal(status(await rawRequest(run.port, 'POST /index.html HTTP/1.1\r\nContent-Length: 0\r\n\r\n')), 405);
});

test('only the names the server is reached by are served, to pages of its own (DNS rebinding)', async () => {
  const p = run.port;
  const hosts = {
    [`127.0.0.1:${p}`]: 200, [`localhost:${p}`]: 200, [`LocalHost:${p}`]: 200, [`[::1]:${p}`]: 200,
    [`viewer.test:${p}`]: 200,  // --view-host
    [`evil.example:${p}`]: 403, [`127.0.0.1.evil.example:${p}`]: 403, [`localhost.evil.example:${p}`]: 403,
    '127.0.0.1': 403, [`localhost:${p + 1}`]: 403, [`viewer.test.evil.example:${p}`]: 403, '': 403,
  };
  for (const [host, expected] of Object.entries(hosts)) {
    const answer = await rawRequest(p, `GET / HTTP/1.1\r\nHost: ${host}\r\n\r\n`);
    assert.equal(status(answer), expected, `HTTP, Host ${JSON.stringify(host)}`);
  }
  const sockets = [
    // [Host, Origin, upgraded]
    [`evil.example:${p}`, `http://evil.example:${p}`, false],  // a rebound name, its own page
    [`evil.example:${p}`, undefined, false],
    [`127.0.0.1:${p}`, `http://evil.example:${p}`, false],  // another site's page
    [`127.0.0.1:${p}`, 'http://elsewhere.example', false],
    [`127.0.0.1:${p}`, `https://127.0.0.1:${p}`, false],
    [`127.0.0.1:${p}`, 'null', false],
    [`localhost:${p}`, `http://localhost:${p}`, true],
    [`127.0.0.1:${p}`, `http://localhost:${p}`, true],
    [`viewer.test:${p}`, `http://viewer.test:${p}`, true],
    [`127.0.0.1:${p}`, undefined, true],  // a tool, not a browser
  ];
  for (const [host, origin, upgraded] of sockets) {
    const ws = await rawWebSocket(p, { host, origin });
    ws.socket.destroy();
    assert.equal(ws.upgraded, upgraded, `WebSocket, Host ${host}, Origin ${origin}`);
  }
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
    'speed 1e-20', 'speed 0.0009', 'speed 5e-324', '', ' ', 'pause\u0000']) {
    ws.socket.write(clientFrame(1, text));
  }
  // An unmasked frame (which no browser sends) is taken like a masked one:
  // civetweb unmasks before the view's handler and does not tell it the mask
  // bit, so the view cannot close such a page (docs/view.md).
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
  // The stalled page is closed once a write to it has waited 2 s; the run never waited for it.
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
    [[scenario, '--view', String(taken.address().port)],
      new RegExp(`cannot listen on 127\\.0\\.0\\.1:${taken.address().port}: port ${taken.address().port} is in use.*--view 0`)],
    [[scenario, '--view', '0', '--speed', '1e-20'], /--speed/],
    [[scenario, '--view', '0', '--speed', '2e6'], /--speed/],
    [[scenario, '--view', '0', '--view-host', 'a b'], /--view-host/],
    [[scenario, '--view', '0', '--view-host', 'viewer.test:80'], /--view-host.*without the port/],
    [[scenario, '--view-host', 'viewer.test'], /--view/],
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

test('a pause belongs to the pages that asked for it: when they have left, the run goes on', async () => {
  const paused = await startUgvRun([join(env.examples, 'square.toml'), '--out', join(work.folder, 'paused'),
    '--duration', '3', '--view', '0', '--view-wait', '0', '--view-exit', '--quiet']);
  try {
    const watcher = await rawWebSocket(paused.port);  // never pauses
    const latest = () => watcher.messages.filter((m) => m.type === 'frame').at(-1);
    const until = async (predicate, what) => {
      for (let i = 0; i < 60; ++i) {
        if (latest() && predicate(latest())) return latest();
        await sleep(50);
      }
      throw new Error(`timed out waiting for ${what}`);
    };
    const [a, b] = [await rawWebSocket(paused.port), await rawWebSocket(paused.port)];
    a.socket.write(clientFrame(1, 'pause'));
    b.socket.write(clientFrame(1, 'pause'));
    const held = await until((f) => f.paused, 'the pause');
    a.socket.destroy();
    await sleep(500);
    assert.ok(latest().paused && latest().t === held.t, 'still paused while a page that asked for it is there');
    b.socket.destroy();
    await until((f) => !f.paused && f.t > held.t, 'the run to go on once the pausing pages left');
    // A page that pauses and leaves on its own does not hold the run for good either.
    const c = await rawWebSocket(paused.port);
    c.socket.write(clientFrame(1, 'pause'));
    await until((f) => f.paused, 'the second pause');
    c.socket.destroy();
    const timeout = setTimeout(() => paused.child.kill('SIGKILL'), 15000);
    const { code } = await paused.exited;
    clearTimeout(timeout);
    assert.equal(code, 0, `the run ended by itself (--view-exit): ${paused.stderr}`);
  } finally {
    paused.child.kill('SIGINT');
  }
});

test('a wait beyond the clock\'s range waits', async () => {
  const waiting = await startUgvRun([join(env.examples, 'square.toml'), '--out', join(work.folder, 'waiting'),
    '--duration', '2', '--view', '0', '--view-wait', '1e10', '--speed', '0', '--view-exit', '--quiet']);
  try {
    await sleep(1500);
    assert.equal(waiting.child.exitCode, null, 'still waiting for a page');
    const page = await rawWebSocket(waiting.port);
    assert.ok(page.upgraded);
    const timeout = setTimeout(() => waiting.child.kill('SIGKILL'), 15000);
    const { code } = await waiting.exited;
    clearTimeout(timeout);
    assert.equal(code, 0, waiting.stderr);
    assert.equal(page.messages.filter((m) => m.type === 'frame').at(-1)?.t, 2, 'the page saw the whole run');
  } finally {
    waiting.child.kill('SIGINT');
  }
});

test('a saved run whose time does not go forward from 0 is refused at load', async () => {
  const { spawnSync } = await import('node:child_process');
  const saved = join(work.folder, 'saved');
  const made = spawnSync(env.ugvRun, ['--library', env.library, join(env.examples, 'square.toml'), '--out', saved,
    '--duration', '1', '--quiet'], { encoding: 'utf8' });
  assert.equal(made.status, 0, made.stderr);
  const file = join(saved, 'display.csv');
  const original = readFileSync(file, 'utf8');
  const rows = original.trim().split('\n');
  const timeOf = (row) => row.split(',')[1];  // columns step, time_s, ...
  const withTime = (index, time) => rows.map((row, i) => {
    if (i !== index) return row;
    const cells = row.split(',');
    cells[1] = time;
    return cells.join(',');
  });
  const swapped = [...rows];
  [swapped[3], swapped[4]] = [rows[4], rows[3]];
  const cases = {
    'rows out of order': swapped,
    'a negative time': withTime(1, '-0.5'),
    'a repeated time': withTime(5, timeOf(rows[4])),
    'an infinite time': withTime(rows.length - 1, 'inf'),
    'not a number': withTime(2, 'nan'),
  };
  try {
    for (const [name, lines] of Object.entries(cases)) {
      writeFileSync(file, `${lines.join('\n')}\n`);
      const result = spawnSync(env.ugvRun, ['--replay', saved, '--view', '0'], { encoding: 'utf8', timeout: 5000 });
      assert.equal(result.status, 2, `${name}: ${result.stderr}`);
      assert.match(result.stderr, /display\.csv:\d+: time_s/, name);
    }
  } finally {
    writeFileSync(file, original);
  }
});

test('half-open connections do not hold up page loads', async () => {
  const { connect } = await import('node:net');
  const busy = await startUgvRun([join(env.examples, 'square.toml'), '--out', join(work.folder, 'busy'),
    '--duration', '60', '--view', '0', '--view-wait', '0', '--quiet']);
  const halfOpen = [];
  try {
    // 30 clients that send a request's first line, then a header line every 0.5 s and never its end.
    for (let i = 0; i < 30; ++i) {
      const socket = connect(busy.port, '127.0.0.1');
      socket.on('error', () => {});
      socket.write(`GET / HTTP/1.1\r\nHost: 127.0.0.1:${busy.port}\r\n`);
      socket.trickle = setInterval(() => { if (!socket.destroyed) socket.write('X-Slow: 1\r\n'); }, 500);
      halfOpen.push(socket);
    }
    for (let round = 0; round < 4; ++round) {
      await sleep(800);
      const started = Date.now();
      const answer = await rawRequest(busy.port, `GET / HTTP/1.1\r\nHost: 127.0.0.1:${busy.port}\r\n\r\n`, 1000);
      assert.equal(status(answer), 200, `round ${round}`);
      assert.ok(Date.now() - started < 1000, `round ${round}: the page loaded in ${Date.now() - started} ms`);
    }
  } finally {
    for (const socket of halfOpen) {
      clearInterval(socket.trickle);
      socket.destroy();
    }
    busy.child.kill('SIGINT');
    await busy.exited;
  }
});
