// Benchmark (not a test): steps per second of a run as fast as possible
// (--speed 0) with the Foxglove feed and one official client subscribed to
// every channel, against the same run with the feed and no client and the run
// without the feed. node foxglove_bench.mjs [--duration S] [--rounds N];
// settings from the environment as for the tests.
import { spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { parseArgs } from 'node:util';
import { env, startUgvRun, temporaryFolder } from './harness.mjs';

const { values } = parseArgs({ options: { duration: { type: 'string', default: '200' }, rounds: { type: 'string', default: '5' } } });
const load = createRequire(join(env.nodeModules, 'noop.js'));
const { FoxgloveClient } = load('@foxglove/ws-protocol');
const WebSocket = load('ws');
const work = temporaryFolder('ugv-foxglove-bench-');
const scenario = join(env.examples, 'square.toml');
const stepsPerSecond = (stdout) => Number(/speed\s+(\d+) steps\/s/.exec(stdout)[1]);
const common = ['--library', env.library, scenario, '--duration', values.duration];
const runs = { plain: [], idle: [], watched: [] };
try {
  for (let round = 0; round < Number(values.rounds); ++round) {
    const plain = spawnSync(env.ugvRun, [...common, '--out', join(work.folder, 'plain')], { encoding: 'utf8' });
    runs.plain.push(stepsPerSecond(plain.stdout));
    const idle = spawnSync(env.ugvRun, [...common, '--out', join(work.folder, 'idle'), '--foxglove', '0',
      '--foxglove-wait', '0', '--speed', '0'], { encoding: 'utf8' });
    runs.idle.push(stepsPerSecond(idle.stdout));
    const run = await startUgvRun([scenario, '--duration', values.duration, '--out', join(work.folder, 'watched'),
      '--foxglove', '0', '--speed', '0'], { feed: true });
    const client = new FoxgloveClient({ ws: new WebSocket(run.url, [FoxgloveClient.SUPPORTED_SUBPROTOCOL]) });
    let messages = 0;
    client.on('advertise', (channels) => { for (const c of channels) client.subscribe(c.id); });
    client.on('message', () => { ++messages; });
    await run.exited;
    client.close();
    runs.watched.push(stepsPerSecond(run.stdout));
    console.log(`round ${round}: ${runs.plain.at(-1)} / ${runs.idle.at(-1)} / ${runs.watched.at(-1)} steps/s, ` +
      `the client got ${messages} messages`);
  }
} finally {
  work.remove();
}
const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
console.log(`without the feed: ${runs.plain.join(', ')} steps/s (median ${median(runs.plain)})`);
console.log(`feed, no client: ${runs.idle.join(', ')} steps/s (median ${median(runs.idle)})`);
console.log(`one client, every channel: ${runs.watched.join(', ')} steps/s (median ${median(runs.watched)})`);
for (const name of ['idle', 'watched']) {
  console.log(`cost (${name}): ${((1 - median(runs[name]) / median(runs.plain)) * 100).toFixed(1)} %`);
}
