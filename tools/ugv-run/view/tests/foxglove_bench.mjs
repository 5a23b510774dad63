// Benchmark (not a test): steps per second of a run as fast as possible
// (--speed 0) with the Foxglove feed and one official client subscribed to
// every channel, against the same run with the feed and no client and the run
// without the feed, in alternating rounds.
//   node foxglove_bench.mjs [--duration S] [--rounds N] [--cpu N]
// --cpu pins ugv-run (all its threads, the feed's sender among them) to one
// core with taskset, so that the machine's other load moves the figures less;
// the client runs elsewhere. Settings from the environment as for the tests.
import { spawn, spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { parseArgs } from 'node:util';
import { env, temporaryFolder } from './harness.mjs';

const { values } = parseArgs({
  options: { duration: { type: 'string', default: '200' }, rounds: { type: 'string', default: '5' }, cpu: { type: 'string' } },
});
const load = createRequire(join(env.nodeModules, 'noop.js'));
const { FoxgloveClient } = load('@foxglove/ws-protocol');
const WebSocket = load('ws');
const work = temporaryFolder('ugv-foxglove-bench-');
const scenario = join(env.examples, 'square.toml');
const stepsPerSecond = (stdout) => Number(/speed\s+(\d+) steps\/s/.exec(stdout)[1]);
const command = (args) => {
  const full = ['--library', env.library, scenario, '--duration', values.duration, ...args];
  return values.cpu ? ['taskset', ['-c', values.cpu, env.ugvRun, ...full]] : [env.ugvRun, full];
};
const runAlone = (args) => stepsPerSecond(spawnSync(...command(args), { encoding: 'utf8' }).stdout);

// The run with the feed, watched by one client subscribed to everything.
async function runWatched() {
  const child = spawn(...command(['--out', join(work.folder, 'watched'), '--foxglove', '0', '--speed', '0']));
  let stdout = '', stderr = '', messages = 0;
  child.stdout.on('data', (d) => { stdout += d; });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const url = await new Promise((resolve) => child.stderr.on('data', (d) => {
    stderr += d;
    const match = /foxglove: (ws:\S+)/.exec(stderr);
    if (match) resolve(match[1]);
  }));
  const client = new FoxgloveClient({ ws: new WebSocket(url, [FoxgloveClient.SUPPORTED_SUBPROTOCOL]) });
  client.on('advertise', (channels) => { for (const c of channels) client.subscribe(c.id); });
  client.on('message', () => { ++messages; });
  await exited;
  client.close();
  return { steps: stepsPerSecond(stdout), messages };
}

const runs = { plain: [], idle: [], watched: [] };
try {
  for (let round = 0; round < Number(values.rounds); ++round) {
    runs.plain.push(runAlone(['--out', join(work.folder, 'plain')]));
    runs.idle.push(runAlone(['--out', join(work.folder, 'idle'), '--foxglove', '0', '--foxglove-wait', '0', '--speed', '0']));
    const watched = await runWatched();
    runs.watched.push(watched.steps);
    console.log(`round ${round}: ${runs.plain.at(-1)} / ${runs.idle.at(-1)} / ${watched.steps} steps/s, ` +
      `the client got ${watched.messages} messages`);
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
