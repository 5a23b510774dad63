// The page of ugv-run's view: wires the connection to the scene, the read-out,
// the chart and the controls. The last frame shown is kept in window.__ugvView
// (with the scene's own pose of the vehicle) for tests and the console.
import './style.css';
import { connect } from './connection.js';
import { Scene } from './scene.js';
import { Overlay } from './overlay.js';
import { Chart } from './chart.js';
import { Controls } from './controls.js';

const scene = new Scene(document.getElementById('scene'));
const overlay = new Overlay(document.getElementById('title'), document.getElementById('readout'));
const chart = new Chart(document.getElementById('chart'));
const state = { run: null, frame: null, ended: false, frames: 0, status: 'connecting' };
window.__ugvView = {
  get run() { return state.run; },
  get frame() { return state.frame; },
  get ended() { return state.ended; },
  get frames() { return state.frames; },
  get status() { return state.status; },
  scenePose: () => (scene.vehicle ? scene.pose() : null),
  camera: () => (scene.vehicle ? scene.cameraState() : null),
  get trailPoints() { return scene.trailCount; },
  get gpsFixes() { return scene.fixCount; },
};

const connection = connect({
  onStatus(status) {
    state.status = status;
    overlay.setStatus(status);
  },
  onMessage(message) {
    switch (message.type) {
      case 'run':
        state.run = message;
        state.ended = false;
        scene.setup(message);
        overlay.setRun(message);
        chart.clear();
        break;
      case 'samples':
        if (message.reset) {
          scene.clearSamples();
          chart.clear();
        }
        scene.addSamples(message.points);
        chart.add(message.points);
        break;
      case 'frame':
        scene.setFrame(message);
        overlay.update(message);
        controls.update(message);
        state.frame = message;
        state.frames += 1;
        break;
      case 'end':
        state.ended = true;
        overlay.setEnded();
        controls.setEnd(message.start, message.end);
        break;
      default:
        break;
    }
  },
});

const controls = new Controls({ send: (command) => connection.send(command), setCamera: (mode) => scene.setCameraMode(mode) });

function animate() {
  scene.render();
  chart.draw();
  requestAnimationFrame(animate);
}
requestAnimationFrame(animate);
