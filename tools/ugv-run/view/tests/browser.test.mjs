// The view in a real browser (Debian's chromium, headless, puppeteer-core):
// a live run and the replay of a saved run folder.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import {
  chromium, env, launchBrowser, openPage, poseOfRow, readLog, sleep, startUgvRun, stop, temporaryFolder, viewState, waitFor,
} from './harness.mjs';

if (!chromium) {
  console.log('chromium not found (set CHROMIUM): browser tests skipped');
  process.exit(77);
}

let browser;
const work = temporaryFolder('ugv-view-browser-');
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); work.remove(); });

// Distinct colours of a screenshot and the share of pixels that differ from another.
async function compareScreenshots(page, first, second) {
  return page.evaluate(async (a, b) => {
    const load = async (base64) => {
      const image = new Image();
      image.src = `data:image/png;base64,${base64}`;
      await image.decode();
      const canvas = new OffscreenCanvas(image.width, image.height);
      const g = canvas.getContext('2d');
      g.drawImage(image, 0, 0);
      return g.getImageData(0, 0, image.width, image.height).data;
    };
    const [x, y] = [await load(a), await load(b)];
    const colours = (data) => {
      const seen = new Set();
      for (let i = 0; i < data.length; i += 4) seen.add((data[i] >> 3) << 10 | (data[i + 1] >> 3) << 5 | data[i + 2] >> 3);
      return seen.size;
    };
    let differing = 0;
    for (let i = 0; i < x.length; i += 4) {
      if (x[i] !== y[i] || x[i + 1] !== y[i + 1] || x[i + 2] !== y[i + 2]) differing++;
    }
    return { coloursFirst: colours(x), coloursSecond: colours(y), differing: differing / (x.length / 4) };
  }, Buffer.from(first).toString('base64'), Buffer.from(second).toString('base64'));
}

// The frame's pose is the display record's pose at its time, and the scene shows it.
function assertPoseMatches(state, display) {
  const row = display.byTime.get(state.frame.t);
  assert.ok(row, `display.csv has a row at ${state.frame.t} s`);
  const logged = poseOfRow(row);
  assert.deepEqual(state.frame.pos, logged.pos, `position at ${state.frame.t} s`);
  assert.deepEqual(state.frame.q, logged.q, `quaternion at ${state.frame.t} s`);
  assert.deepEqual(state.scene.pos, logged.pos, `scene position at ${state.frame.t} s`);
  assert.deepEqual(state.scene.q, logged.q, `scene attitude at ${state.frame.t} s`);
}

async function pauseStopsTime(page) {
  await page.click('#pause');
  await waitFor(page, (s) => s.frame?.paused, 'the pause');
  await sleep(300);  // the step that was under way when the pause came is shown too
  const paused = await viewState(page);
  await sleep(1000);
  const later = await viewState(page);
  assert.equal(later.frame.t, paused.frame.t, 'time stands while paused');
  assert.match(later.overlayTime, /paused/);
  await page.click('#pause');
  await waitFor(page, (s) => !s.frame.paused && s.frame.t > paused.frame.t, 'time to go on after resuming');
}

// The cameras: the orbit camera cannot be dragged under the ground, the
// top-down one frames the start, the waypoints and the vehicle.
async function checkCameras(page) {
  const camera = () => page.evaluate(() => window.__ugvView.camera());
  const maxPolar = Math.PI / 2 - 0.08;
  await page.select('#camera', 'orbit');
  await sleep(200);
  const before = await camera();
  const { width, height } = page.viewport();
  for (const dy of [-600, 600, -600]) {  // up to look from below the ground, down, up again
    await page.mouse.move(width / 2, height / 2);
    await page.mouse.down();
    await page.mouse.move(width / 2, height / 2 + dy, { steps: 20 });
    await page.mouse.up();
    await sleep(100);
    const state = await camera();
    assert.ok(state.polar <= maxPolar + 1e-6, `orbit camera at ${state.polar} rad from straight above (limit ${maxPolar})`);
  }
  assert.ok(Math.abs((await camera()).polar - maxPolar) < 0.02 && before.polar < maxPolar - 0.1,
    'the drag reached the limit');
  await page.select('#camera', 'top');
  await sleep(200);
  assert.ok((await camera()).routeInView, 'top-down: the whole route in the picture');
  await page.mouse.move(width / 2, height / 2);
  for (let i = 0; i < 5; ++i) await page.mouse.wheel({ deltaY: -100 });  // zoom in
  await sleep(200);
  const zoomed = await camera();
  assert.ok(zoomed.topZoom > 0.4, `the wheel zooms in (${zoomed.topZoom})`);
  for (let i = 0; i < 20; ++i) await page.mouse.wheel({ deltaY: 100 });  // and all the way out
  await sleep(200);
  assert.ok((await camera()).routeInView, 'top-down zoomed out: the whole route in the picture');
  await page.select('#camera', 'chase');
}

test('live run: the page follows the run, shows the logged pose, pauses; cameras, selector, title', async () => {
  const out = join(work.folder, 'live');
  const run = await startUgvRun([join(env.examples, 'hill.toml'), '--out', out, '--every', '1', '--duration', '120',
    '--view', '0', '--speed', '4', '--view-exit', '--quiet']);
  try {
    const page = await openPage(browser, run.url);
    const first = await waitFor(page, (s) => s.status === 'connected' && s.frame?.t > 0.5, 'the first frames');
    const selected = await page.$eval('#speed', (select) => [select.value, select.selectedOptions[0].textContent]);
    assert.deepEqual(selected, ['4', '4×'], 'the speed selector shows --speed 4');
    assert.match(await page.$eval('#title', (t) => t.textContent), /^hill · live · /);
    const samples = [first];
    for (let i = 0; i < 4; ++i) {
      await sleep(300);
      samples.push(await viewState(page));
    }
    for (let i = 1; i < samples.length; ++i) {
      assert.ok(samples[i].frame.t > samples[i - 1].frame.t, 'simulated time advances');
    }
    for (const s of samples) assert.equal(s.overlayTime, `${s.frame.t.toFixed(3)} s`, 'the overlay shows the frame time');

    const shotA = await page.screenshot();
    await sleep(2000);
    const shotB = await page.screenshot();
    const compared = await compareScreenshots(page, shotA, shotB);
    assert.ok(compared.coloursFirst > 20 && compared.coloursSecond > 20, `not blank: ${JSON.stringify(compared)}`);
    assert.ok(compared.differing > 0.01, `the screenshots differ: ${JSON.stringify(compared)}`);
    // The picture in the docs: the first one, the vehicle on its way up the hill.
    if (process.env.UGV_VIEW_SCREENSHOT) writeFileSync(process.env.UGV_VIEW_SCREENSHOT, shotA);

    await pauseStopsTime(page);
    await checkCameras(page);
    // The rest of the run as fast as possible, from the page's selector.
    await page.select('#speed', '0');
    await waitFor(page, (s) => s.frame.speed === 0, 'the new speed');
    await waitFor(page, (s) => s.ended, 'the end of the run');
    assert.match(await page.$eval('#title', (t) => t.textContent), /^hill · run over · /, 'the title once the run is over');
    const { code } = await run.exited;
    assert.equal(code, 0, run.stderr);
    const display = readLog(join(out, 'display.csv'));
    for (const s of samples) assertPoseMatches(s, display);
    assert.deepEqual(page.errors, [], 'no console errors');
  } finally {
    await stop(run);
  }
});

test('replay: the slider to 30 s shows display.csv at 30 s; pause stops time', async () => {
  const out = join(work.folder, 'saved');
  const { spawnSync } = await import('node:child_process');
  const made = spawnSync(env.ugvRun, ['--library', env.library, join(env.examples, 'square.toml'), '--out', out,
    '--duration', '40', '--quiet'], { encoding: 'utf8' });
  assert.equal(made.status, 0, made.stderr);
  const run = await startUgvRun(['--replay', out, '--view', '0']);
  try {
    const page = await openPage(browser, run.url);
    await waitFor(page, (s) => s.ended && s.frame, 'the saved run');
    await page.click('#pause');
    await waitFor(page, (s) => s.frame.paused, 'the pause');
    await page.$eval('#slider', (slider) => {
      slider.value = '30';
      slider.dispatchEvent(new Event('input'));
      slider.dispatchEvent(new Event('change'));
    });
    const at30 = await waitFor(page, (s) => Math.abs(s.frame.t - 30) < 0.011, 'the frame at 30 s');
    const display = readLog(join(out, 'display.csv'));
    const latestAt30 = display.rows.map((r) => Number(r.time_s)).filter((t) => t <= 30).at(-1);
    assert.equal(at30.frame.t, latestAt30, 'the logged row at 30 s');
    assertPoseMatches(at30, display);
    await sleep(500);
    assert.equal((await viewState(page)).frame.t, at30.frame.t, 'a paused replay stays where the slider put it');
    await page.click('#pause');
    await waitFor(page, (s) => !s.frame.paused && s.frame.t > at30.frame.t, 'the replay to play on');
    await pauseStopsTime(page);
    assert.deepEqual(page.errors, [], 'no console errors');
  } finally {
    const { code } = await stop(run);
    assert.equal(code, 0, run.stderr);
  }
});

test('replay with faults: the read-out names the faults active at the frame', async () => {
  const { readFileSync, writeFileSync: write } = await import('node:fs');
  const { spawnSync } = await import('node:child_process');
  const scenario = join(work.folder, 'faulted.toml');
  write(scenario, readFileSync(join(env.examples, 'square.toml'), 'utf8').replace(/^duration = .*$/m, 'duration = 6') +
    '\n[[fault]]\nkind = "gps_jump"\nstart = 2\nduration = 2\nnorth_m = 30\n' +
    '[[fault]]\nkind = "gyro_stuck"\nstart = 3\naxis = "z"\n');
  const out = join(work.folder, 'faulted');
  const made = spawnSync(env.ugvRun, ['--library', env.library, scenario, '--out', out, '--quiet'], { encoding: 'utf8' });
  assert.equal(made.status, 0, made.stderr);
  const run = await startUgvRun(['--replay', out, '--view', '0']);
  try {
    const page = await openPage(browser, run.url);
    await waitFor(page, (s) => s.ended && s.frame, 'the saved run');
    await page.click('#pause');
    await waitFor(page, (s) => s.frame.paused, 'the pause');
    const readout = () => page.$eval('[data-field="faults"]', (cell) => cell.textContent);
    for (const [time, mask, text] of [[1, 0, 'none'], [2.5, 1, 'gps_jump'], [3.5, 3, 'gps_jump, gyro_stuck'], [5, 2, 'gyro_stuck']]) {
      await page.$eval('#slider', (slider, t) => {
        slider.value = String(t);
        slider.dispatchEvent(new Event('input'));
        slider.dispatchEvent(new Event('change'));
      }, time);
      const state = await waitFor(page, (s) => Math.abs(s.frame.t - time) < 0.011, `the frame at ${time} s`);
      assert.equal(state.frame.faults, mask, `the mask at ${time} s`);
      assert.equal(await readout(), text, `the read-out at ${time} s`);
    }
    assert.deepEqual(page.errors, [], 'no console errors');
  } finally {
    const { code } = await stop(run);
    assert.equal(code, 0, run.stderr);
  }
});
