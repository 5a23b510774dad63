// Benchmark (not a test): steps per second of a run as fast as possible
// (--speed 0) with one headless Chromium page watching, against the same run
// without the view. node bench.mjs [--duration S] [--rounds N]; settings from
// the environment as for the tests.
import { spawnSync } from 'node:child_process';
import { join } from 'node:path';
import { parseArgs } from 'node:util';
import { env, launchBrowser, openPage, startUgvRun, temporaryFolder, waitFor } from './harness.mjs';

const { values } = parseArgs({ options: { duration: { type: 'string', default: '300' }, rounds: { type: 'string', default: '3' } } });
const work = temporaryFolder('ugv-view-bench-');
const scenario = join(env.examples, 'square.toml');
const stepsPerSecond = (stdout) => Number(/speed\s+(\d+) steps\/s/.exec(stdout)[1]);
const browser = await launchBrowser();
const plain = [], viewed = [];
try {
  for (let round = 0; round < Number(values.rounds); ++round) {
    const alone = spawnSync(env.ugvRun, ['--library', env.library, scenario, '--duration', values.duration,
      '--out', join(work.folder, 'plain')], { encoding: 'utf8' });
    plain.push(stepsPerSecond(alone.stdout));
    const run = await startUgvRun([scenario, '--duration', values.duration, '--out', join(work.folder, 'viewed'),
      '--view', '0', '--speed', '0', '--view-exit']);
    const page = await openPage(browser, run.url);
    await waitFor(page, (s) => s.ended, 'the end of the run', 600000);
    await run.exited;
    viewed.push(stepsPerSecond(run.stdout));
    await page.close();
  }
} finally {
  await browser.close();
  work.remove();
}
const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
console.log(`without the view: ${plain.join(', ')} steps/s (median ${median(plain)})`);
console.log(`one page watching: ${viewed.join(', ')} steps/s (median ${median(viewed)})`);
console.log(`cost: ${((1 - median(viewed) / median(plain)) * 100).toFixed(1)} %`);
