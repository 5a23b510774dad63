// The live Foxglove feed during an autopilot run: the MAVLink end-to-end script
// (../../tests/mavlink/e2e.mjs, node-mavlink as the autopilot) runs ugv-run
// with --foxglove, and the official client watches: the autopilot's checks
// pass as without the feed, and the /commands the client received are the
// autopilot's controls as inputs.csv logged them.
//
//   node foxglove_autopilot.mjs --work DIR --ugv-run PATH --library PATH --scenario FILE
import { spawn } from 'node:child_process';
import { createServer } from 'node:net';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import { env, readLog, sleep } from './harness.mjs';

const { values: args } = parseArgs({
  options: { work: { type: 'string' }, 'ugv-run': { type: 'string' }, library: { type: 'string' }, scenario: { type: 'string' } },
});
const load = createRequire(join(env.nodeModules, 'noop.js'));
const { FoxgloveClient } = load('@foxglove/ws-protocol');
const WebSocket = load('ws');
const { parse } = load('@foxglove/rosmsg');
const { MessageReader } = load('@foxglove/rosmsg2-serialization');

// A free port for the feed (the run prints its address only on its standard
// error, which the end-to-end script keeps).
const port = await new Promise((resolve) => {
  const probe = createServer();
  probe.listen(0, '127.0.0.1', () => {
    const { port: free } = probe.address();
    probe.close(() => resolve(free));
  });
});
const e2e = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'tests', 'mavlink', 'e2e.mjs');
const child = spawn(process.execPath, [e2e, '--work', args.work, '--ugv-run', args['ugv-run'], '--library', args.library,
  '--scenario', args.scenario, '--ugv-run-options', `--foxglove ${port} --foxglove-wait 20 --speed 0`],
{ stdio: ['ignore', 'inherit', 'inherit'] });
const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));

// The run waits for this client before its first step. The feed's first
// frames (server info, advertise) can come in the same segment as the
// handshake's answer, and the ws library then parses them before any promise
// continuation runs: the handlers are attached in the 'open' callback itself.
const commands = [];
let odom = 0;
const readers = new Map();
const watch = (client) => {
  client.on('advertise', (channels) => {
    for (const topic of ['/commands', '/odom']) {
      const channel = channels.find((c) => c.topic === topic);
      readers.set(client.subscribe(channel.id), { topic, reader: new MessageReader(parse(channel.schema, { ros2: true })) });
    }
  });
  client.on('message', ({ subscriptionId, timestamp, data }) => {
    const { topic, reader } = readers.get(subscriptionId);
    if (topic === '/odom') ++odom;
    else commands.push({ step: timestamp / 1000000n, position: reader.readMessage(data).position });
  });
  return client;
};
let client = null;
let socket = null;
for (let attempt = 0; attempt < 200 && !client; ++attempt) {
  await sleep(100);
  client = await new Promise((resolve) => {
    const ws = new WebSocket(`ws://127.0.0.1:${port}/`, [FoxgloveClient.SUPPORTED_SUBPROTOCOL]);
    ws.on('error', () => resolve(null));
    ws.on('open', () => { socket = ws; resolve(watch(new FoxgloveClient({ ws }))); });
  });
}
if (!client) {
  console.error('FAIL: the feed did not accept a client');
  child.kill('SIGKILL');
  process.exit(1);
}

const code = await exited;
// The feed closes its clients as the run ends, after what is queued for them:
// count once every frame that reached this process has been read.
await new Promise((resolve) => {
  if (socket.readyState === WebSocket.CLOSED) resolve();
  socket.on('close', resolve);
  setTimeout(resolve, 5000);
});
client.close();
let failures = code === 0 ? 0 : 1;
const fail = (message) => { console.error(`FAIL: ${message}`); ++failures; };
if (code !== 0) fail(`the end-to-end script exited with ${code}`);
const inputs = new Map(readLog(join(args.work, 'inputs.csv')).rows.map((row) => [BigInt(row.step), row]));
if (commands.length < 100 || odom < 100) fail(`too few messages: ${commands.length} /commands, ${odom} /odom`);
let moving = 0;
for (const { step, position } of commands) {
  const row = inputs.get(step);
  const logged = Array.from({ length: 16 }, (_, i) => Number(row[`command_${i}`]));
  if (JSON.stringify(Array.from(position)) !== JSON.stringify(logged)) {
    fail(`/commands at step ${step}: ${Array.from(position)} against ${logged}`);
    break;
  }
  if (logged[0] !== 0) ++moving;
}
if (moving === 0) fail('no /commands message carries a control of the autopilot');
console.log(`${failures === 0 ? 'ok' : 'FAILED'}: ${commands.length} /commands (${moving} with controls), ${odom} /odom received`);
process.exit(failures === 0 ? 0 : 1);
