// The live Foxglove feed (--foxglove) with the official client
// (@foxglove/ws-protocol over ws) and Foxglove's ROS 2 readers: it lists the
// channels of run.mcap, streams what is subscribed, with values equal to the
// CSV logs and bytes equal to run.mcap's (read by @mcap/core), stops on
// unsubscribe and sends the simulated clock; a client that
// sends garbage or never reads holds neither the run nor its pace. Then the
// Host and Origin guard, the client limit, the feed beside the view, options.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { open } from 'node:fs/promises';
import { createServer } from 'node:net';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { after, test } from 'node:test';
import {
  clientFrame, env, rawRequest, rawWebSocket, readLog, sleep, startUgvRun, temporaryFolder,
} from './harness.mjs';

const load = createRequire(join(env.nodeModules, 'noop.js'));
const { FoxgloveClient } = load('@foxglove/ws-protocol');
const WebSocket = load('ws');
const { parse } = load('@foxglove/rosmsg');
const { MessageReader } = load('@foxglove/rosmsg2-serialization');
const mcap = load('@mcap/core');
const zstdModule = load('@foxglove/wasm-zstd');
const zstd = zstdModule.default ?? zstdModule;

// run.mcap's schemas by id, channels by id and messages (@mcap/core, CRCs checked).
async function readMcap(path) {
  await zstd.isLoaded;
  const handle = await open(path, 'r');
  try {
    const readable = {
      size: async () => BigInt((await handle.stat()).size),
      read: async (offset, size) => {
        const buffer = new Uint8Array(Number(size));
        await handle.read(buffer, 0, buffer.length, Number(offset));
        return buffer;
      },
    };
    const reader = await mcap.McapIndexedReader.Initialize({
      readable, decompressHandlers: { zstd: (buffer, size) => zstd.decompress(buffer, Number(size)) },
    });
    const messages = [];
    for await (const message of reader.readMessages({ validateCrcs: true })) messages.push(message);
    return { schemas: reader.schemasById, channels: reader.channelsById, messages };
  } finally {
    await handle.close();
  }
}

const work = temporaryFolder('ugv-foxglove-');
after(() => work.remove());

const PROTOCOL = 'foxglove.websocket.v1';
// The channels of run.mcap (ugv_mcap/ugv_topics.h).
const CHANNELS = {
  '/clock': 'rosgraph_msgs/msg/Clock', '/imu': 'sensor_msgs/msg/Imu', '/imu/mag': 'sensor_msgs/msg/MagneticField',
  '/baro/pressure': 'sensor_msgs/msg/FluidPressure', '/baro/temperature': 'sensor_msgs/msg/Temperature',
  '/gps/fix': 'sensor_msgs/msg/NavSatFix', '/gps/vel': 'geometry_msgs/msg/TwistStamped', '/odom': 'nav_msgs/msg/Odometry',
  '/tf': 'tf2_msgs/msg/TFMessage', '/joint_states': 'sensor_msgs/msg/JointState', '/commands': 'sensor_msgs/msg/JointState',
  '/data': 'sensor_msgs/msg/JointState', '/origin': 'sensor_msgs/msg/NavSatFix',
};
const NS_PER_STEP = 1000000n;

// The official client, with what it received.
function officialClient(url) {
  const client = new FoxgloveClient({ ws: new WebSocket(url, [FoxgloveClient.SUPPORTED_SUBPROTOCOL]) });
  const state = { client, channels: null, serverInfo: null, statuses: [], errors: [], times: [], messages: new Map() };
  const readers = new Map();  // subscription id -> { topic, reader }
  client.on('serverInfo', (info) => { state.serverInfo = info; });
  client.on('advertise', (channels) => { state.channels = channels; });
  client.on('status', (status) => state.statuses.push(status));
  client.on('error', (error) => state.errors.push(String(error)));
  client.on('time', ({ timestamp }) => state.times.push(timestamp));
  client.on('message', ({ subscriptionId, timestamp, data }) => {
    const { topic, reader } = readers.get(subscriptionId);
    if (!state.messages.has(topic)) state.messages.set(topic, []);
    const bytes = Buffer.from(data.buffer, data.byteOffset, data.byteLength).toString('base64');
    state.messages.get(topic).push({ step: timestamp / NS_PER_STEP, time: timestamp, bytes, message: reader.readMessage(data) });
  });
  state.subscribe = (topic) => {
    const channel = state.channels.find((c) => c.topic === topic);
    const id = client.subscribe(channel.id);
    readers.set(id, { topic, reader: new MessageReader(parse(channel.schema, { ros2: true })) });
    return id;
  };
  state.closed = new Promise((resolve) => client.on('close', resolve));
  return state;
}

async function until(predicate, what, timeoutMs = 10000) {
  for (const end = Date.now() + timeoutMs; Date.now() < end;) {
    const value = predicate();
    if (value) return value;
    await sleep(20);
  }
  throw new Error(`timed out waiting for ${what}`);
}

const feedClient = (port, options = {}) => rawWebSocket(port, { path: '/', protocols: PROTOCOL, ...options });
const subscribeFrame = (subscriptions) => clientFrame(1, JSON.stringify({ op: 'subscribe', subscriptions }));
const byStep = (file) => new Map(readLog(file).rows.map((row) => [BigInt(row.step), row]));
const float = (text) => Math.fround(Number(text));  // a float field of the records, as the CSV writes it

test('the official client: channels, three subscriptions matching the logs and run.mcap, unsubscribe, the clock; ' +
  'a client sending garbage and one never reading hold nothing up', async () => {
  const out = join(work.folder, 'live');
  const DURATION_S = 16, SPEED = 2;
  const run = await startUgvRun([join(env.examples, 'square.toml'), '--out', out, '--every', '1',
    '--duration', String(DURATION_S), '--foxglove', '0', '--speed', String(SPEED)], { feed: true });
  try {
    // It waits for its first client: one that subscribes to everything and never reads.
    await sleep(500);
    assert.match(run.stderr, /waiting for a client/);
    const stalled = await feedClient(run.port);
    assert.ok(stalled.upgraded);
    assert.match(stalled.response, /Sec-WebSocket-Protocol: foxglove\.websocket\.v1/);
    await until(() => stalled.messages.find((m) => m.op === 'advertise'), 'the advertise');
    const all = stalled.messages.find((m) => m.op === 'advertise').channels;
    stalled.socket.write(subscribeFrame(all.map((c) => ({ id: c.id + 100, channelId: c.id }))));
    await sleep(100);
    stalled.socket.pause();

    const official = officialClient(run.url);
    await until(() => official.channels, 'the channels');
    assert.deepEqual(official.serverInfo.capabilities, ['time']);
    assert.equal(official.serverInfo.metadata.scenario, 'square');
    assert.deepEqual(Object.fromEntries(official.channels.map((c) => [c.topic, c.schemaName])), CHANNELS);
    for (const channel of official.channels) {
      assert.equal(channel.encoding, 'cdr', channel.topic);
      assert.equal(channel.schemaEncoding, 'ros2msg', channel.topic);
      assert.doesNotThrow(() => parse(channel.schema, { ros2: true }), channel.topic);
    }
    const imu = official.subscribe('/imu');
    official.subscribe('/odom');
    official.subscribe('/gps/fix');
    official.subscribe('/origin');

    // Garbage on another connection: each gets a status, nothing else changes.
    const garbage = await feedClient(run.port);
    const garbageTexts = ['not json', '[]', '{"op":"bogus"}', '{"op":"subscribe"}', '{"op":"unsubscribe","subscriptionIds":[7]}',
      JSON.stringify({ op: 'subscribe', subscriptions: [{ id: -1, channelId: 0 }, { id: 1.5, channelId: 0 },
        { id: 1, channelId: 999 }, { id: 'x', channelId: 1 }, { id: 2 ** 32, channelId: 1 }, { id: 3, channelId: 0 },
        { id: 3, channelId: 1 }, { id: 4, channelId: 0 }] }), JSON.stringify({ op: 'unsubscribe', subscriptionIds: ['a', -2] })];
    for (const text of garbageTexts) garbage.socket.write(clientFrame(1, text));
    garbage.socket.write(clientFrame(1, Buffer.from([0x7b, 0xff, 0xfe, 0x7d])));  // not UTF-8
    garbage.socket.write(clientFrame(2, Buffer.from([1, 0, 0, 0, 0, 1, 2, 3])));  // client data: not accepted
    const statuses = await until(() => {
      const s = garbage.messages.filter((m) => m.op === 'status');
      return s.length >= 15 && s;
    }, 'a status for each bad message');
    assert.ok(statuses.every((s) => s.level === 1 || s.level === 2), JSON.stringify(statuses));
    const clockFrames = await until(() => garbage.binary.filter((b) => b[0] === 1).length > 5 && garbage.binary,
      'the one good subscription (3, /clock) to deliver');
    assert.ok(clockFrames.filter((b) => b[0] === 1).every((b) => b.readUInt32LE(1) === 3), 'on subscription 3');
    for (const [name, bytes] of Object.entries({
      fragmented: clientFrame(1, '{"op":', { fin: false }), 'extension bit': clientFrame(1, '{}', { rsv: 0x40 }),
      oversized: clientFrame(1, `{"op":"${'x'.repeat(70000)}"}`),
    })) {
      const client = await feedClient(run.port);
      client.socket.write(bytes);
      await until(() => client.closed, `${name}: the server closes that client`, 3000);
    }

    // Halfway, /imu is unsubscribed: its messages stop.
    await until(() => official.times.at(-1) >= BigInt(DURATION_S / 2) * 1000000000n, 'half of the run');
    official.client.unsubscribe(imu);
    await sleep(500);
    const imuCount = official.messages.get('/imu').length;
    await sleep(1000);
    assert.equal(official.messages.get('/imu').length, imuCount, 'no /imu after the unsubscribe');

    const { code } = await run.exited;
    assert.equal(code, 0, run.stderr);
    await official.closed;
    const [, factor] = /([\d.]+) x real time/.exec(run.stdout);
    assert.ok(Math.abs(Number(factor) / SPEED - 1) <= 0.05, `the pace held: ${factor} x real time at --speed ${SPEED}`);
    assert.deepEqual(official.errors, [], 'the client saw no protocol errors');

    // Values: those of the logs (written every step), at the steps the messages name.
    const display = byStep(join(out, 'display.csv'));
    const sensors = byStep(join(out, 'sensors.csv'));
    const gps = byStep(join(out, 'gps.csv'));
    const odom = official.messages.get('/odom');
    assert.ok(odom.length > 100, `${odom.length} /odom messages`);
    for (const { step, message } of odom) {
      const row = display.get(step);
      const { position } = message.pose.pose;
      assert.deepEqual([position.x, position.y, position.z],
        [Number(row.position_east_m), Number(row.position_north_m), -Number(row.position_down_m)], `/odom at step ${step}`);
      assert.deepEqual(message.header.stamp, { sec: Number(step / 1000n), nanosec: Number(step % 1000n) * 1000000 });
    }
    const odomSteps = odom.map((m) => m.step);
    assert.ok(odomSteps.slice(1).every((s, i) => s - odomSteps[i] === 10n), '/odom every 10 ms, none dropped');
    assert.equal(odomSteps.at(-1), BigInt(DURATION_S * 1000), 'up to the last step');
    for (const { step, message } of official.messages.get('/imu')) {
      const row = sensors.get(step);
      assert.equal((step - 1n) % 4n, 0n, 'the 250 Hz group');
      const a = message.linear_acceleration;
      assert.deepEqual([a.x, a.y, a.z], [float(row.accel_x_m_s2), -float(row.accel_y_m_s2), -float(row.accel_z_m_s2)],
        `/imu at step ${step}`);
    }
    const fixes = official.messages.get('/gps/fix');
    assert.ok(fixes.length >= 20, `${fixes.length} fixes`);
    for (const { step, message } of fixes) {
      const row = gps.get(step);
      assert.deepEqual([message.latitude, message.longitude, message.altitude],
        [Number(row.latitude_deg_e7) / 1e7, Number(row.longitude_deg_e7) / 1e7, Number(row.altitude_mm) / 1000], `/gps/fix at ${step}`);
    }
    const [origin] = official.messages.get('/origin');
    assert.deepEqual([origin.step, origin.message.latitude, origin.message.altitude], [0n, 40.1540302, 50],
      '/origin, written at the start, is sent to a later subscriber');
    assert.ok(official.times.every((t, i) => i === 0 || t > official.times[i - 1]), 'the clock only goes forward');
    assert.equal(official.times.at(-1), BigInt(DURATION_S) * 1000000000n);
    assert.ok(official.statuses.some((s) => s.level === 0 && /run is over/.test(s.message)));

    // The same channels, schemas and message bytes as the run's run.mcap.
    const file = await readMcap(join(out, 'run.mcap'));
    const fileChannels = Object.fromEntries([...file.channels.values()].map((c) => {
      const schema = file.schemas.get(c.schemaId);
      return [c.topic, { encoding: c.messageEncoding, schemaName: schema.name, schemaEncoding: schema.encoding,
        schema: new TextDecoder().decode(schema.data) }];
    }));
    assert.deepEqual(Object.fromEntries(official.channels.map((c) => [c.topic,
      { encoding: c.encoding, schemaName: c.schemaName, schemaEncoding: c.schemaEncoding, schema: c.schema }])), fileChannels);
    const inFile = new Map(file.messages.map((m) => [`${file.channels.get(m.channelId).topic} ${m.logTime}`,
      Buffer.from(m.data).toString('base64')]));
    let compared = 0;
    for (const [topic, messages] of official.messages) {
      for (const { time, bytes } of messages) {
        assert.equal(bytes, inFile.get(`${topic} ${time}`), `${topic} at ${time} ns: the bytes of run.mcap`);
        ++compared;
      }
    }
    assert.ok(compared > 1000, `${compared} messages compared with run.mcap`);
  } finally {
    run.child.kill('SIGINT');
  }
});

test('only the names the feed is reached by, pages of the Foxglove app and named origins; eight clients', async () => {
  const run = await startUgvRun([join(env.examples, 'square.toml'), '--out', join(work.folder, 'guard'),
    '--duration', '60', '--foxglove', '0', '--foxglove-wait', '0', '--foxglove-origin', 'http://viewer.example:8080',
    '--quiet'], { feed: true });
  try {
    const p = run.port;
    const cases = [
      // [Host, Origin, offered subprotocols, upgraded]
      [`127.0.0.1:${p}`, undefined, PROTOCOL, true],
      [`localhost:${p}`, 'https://app.foxglove.dev', PROTOCOL, true],
      [`127.0.0.1:${p}`, 'http://viewer.example:8080', PROTOCOL, true],
      [`127.0.0.1:${p}`, `http://127.0.0.1:${p}`, PROTOCOL, true],
      [`[::1]:${p}`, undefined, `other, ${PROTOCOL}`, true],
      [`127.0.0.1:${p}`, undefined, 'foxglove.sdk.v1', true],
      [`127.0.0.1:${p}`, 'https://evil.example', PROTOCOL, false],
      [`127.0.0.1:${p}`, 'http://app.foxglove.dev', PROTOCOL, false],
      [`127.0.0.1:${p}`, 'null', PROTOCOL, false],
      [`evil.example:${p}`, undefined, PROTOCOL, false],
      [`evil.example:${p}`, `http://evil.example:${p}`, PROTOCOL, false],
      [`127.0.0.1:${p}`, undefined, undefined, false],
      [`127.0.0.1:${p}`, undefined, 'other', false],
    ];
    for (const [host, origin, protocols, upgraded] of cases) {
      const client = await feedClient(p, { host, origin, protocols });
      assert.equal(client.upgraded, upgraded, `Host ${host}, Origin ${origin}, protocols ${protocols}`);
      if (upgraded) assert.match(client.response, /Sec-WebSocket-Protocol: foxglove\.(websocket|sdk)\.v1/);
      client.socket.destroy();
    }
    assert.match(run.stderr, /refused a client from Origin 'https:\/\/evil\.example' \(to accept it, add --foxglove-origin/);
    assert.equal(status(await rawRequest(p, `GET / HTTP/1.1\r\nHost: evil.example:${p}\r\n\r\n`)), 403);
    assert.equal(status(await rawRequest(p, `GET / HTTP/1.1\r\nHost: 127.0.0.1:${p}\r\n\r\n`)), 200);
    await sleep(300);
    const clients = [];
    while (clients.length < 8) clients.push(await feedClient(p));
    assert.ok(clients.every((c) => c.upgraded), 'eight clients');
    assert.equal((await feedClient(p)).upgraded, false, 'a ninth is refused');
    clients.pop().socket.destroy();
    await sleep(300);
    assert.ok((await feedClient(p)).upgraded, 'a place is free again');
  } finally {
    run.child.kill('SIGINT');
    await run.exited;
  }
});

const status = (answer) => Number(/^HTTP\/1\.[01] (\d{3})/.exec(answer)?.[1]);

test('the feed beside the view: the view paces it, a pause stops its clock', async () => {
  const run = await startUgvRun([join(env.examples, 'square.toml'), '--out', join(work.folder, 'both'),
    '--duration', '5', '--view', '0', '--view-exit', '--foxglove', '0']);
  try {
    const page = await rawWebSocket(run.port);
    const [, url] = await until(() => /foxglove: (ws:\S+)/.exec(run.stderr), 'the feed\'s address');
    const official = officialClient(url);
    await until(() => official.channels, 'the channels');
    official.subscribe('/clock');
    await until(() => official.times.length > 20, 'the clock');
    page.socket.write(clientFrame(1, 'pause'));
    await sleep(300);
    const paused = official.times.at(-1);
    await sleep(1000);
    assert.equal(official.times.at(-1), paused, 'no time goes by while the view pauses the run');
    page.socket.write(clientFrame(1, 'resume'));
    const { code } = await run.exited;
    assert.equal(code, 0, run.stderr);
    assert.equal(official.times.at(-1), 5000000000n, 'the feed went to the end');
    assert.equal(official.messages.get('/clock').at(-1).step, 5000n);
    const [, wall] = /\(([\d.]+) s wall clock\)/.exec(run.stdout);
    assert.ok(Number(wall) >= 6.2, `real time plus the pause (${wall} s)`);
  } finally {
    run.child.kill('SIGINT');
  }
});

test('bad feed options are bad input (exit status 2, a message)', async () => {
  const taken = createServer();
  await new Promise((resolve) => taken.listen(0, '127.0.0.1', resolve));
  const scenario = join(env.examples, 'square.toml');
  const cases = [
    [[scenario, '--foxglove', '70000'], /--foxglove/],
    [[scenario, '--foxglove-wait', '0'], /--foxglove-wait.*--foxglove|--foxglove/],
    [[scenario, '--foxglove', '0', '--foxglove-host', 'x y'], /--foxglove-host/],
    [[scenario, '--foxglove', '0', '--foxglove-origin', 'a b'], /--foxglove-origin/],
    [[scenario, '--foxglove', '0', '--speed', '1e-9'], /--speed/],
    [[scenario, scenario, '--foxglove', '0'], /one scenario at a time/],
    [['--replay', work.folder, '--view', '0', '--foxglove', '0'], /--replay|--foxglove/],
    [[scenario, '--foxglove', String(taken.address().port)],
      new RegExp(`--foxglove: cannot listen on 127\\.0\\.0\\.1:${taken.address().port}: port .* is in use.*--foxglove 0`)],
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
