// The 3-D scene: terrain, vehicle, true trail, GPS fixes, waypoints, cameras.
// Scene axes: x = east, y = up, z = south (north-east-down mapped onto three.js's
// y-up right-handed frame), so a north-east-down vector (n, e, d) is (e, -d, -n)
// and the body-to-NED quaternion (q0, q1, q2, q3) is (x, y, z, w) = (q2, -q3, -q1, q0).
import * as THREE from 'three';
import { OrbitControls } from 'three/examples/jsm/controls/OrbitControls.js';
import { terrainModel } from './terrain.js';

const MAX_TRAIL = 200000;
const MAX_FIXES = 50000;

export const toScene = (n, e, d) => new THREE.Vector3(e, -d, -n);

function checkerTexture() {
  const canvas = document.createElement('canvas');
  canvas.width = canvas.height = 64;
  const g = canvas.getContext('2d');
  g.fillStyle = '#6d8f4e';
  g.fillRect(0, 0, 64, 64);
  g.fillStyle = '#5f8044';
  g.fillRect(0, 0, 32, 32);
  g.fillRect(32, 32, 32, 32);
  const texture = new THREE.CanvasTexture(canvas);
  texture.wrapS = texture.wrapT = THREE.RepeatWrapping;
  texture.magFilter = THREE.NearestFilter;
  texture.colorSpace = THREE.SRGBColorSpace;
  return texture;
}

function growingGeometry(capacity) {
  const geometry = new THREE.BufferGeometry();
  geometry.setAttribute('position', new THREE.BufferAttribute(new Float32Array(capacity * 3), 3));
  geometry.setDrawRange(0, 0);
  return geometry;
}

export class Scene {
  constructor(container) {
    this.container = container;
    this.renderer = new THREE.WebGLRenderer({ antialias: true, preserveDrawingBuffer: true });
    this.renderer.setPixelRatio(window.devicePixelRatio);
    container.appendChild(this.renderer.domElement);
    this.scene = new THREE.Scene();
    this.scene.background = new THREE.Color('#9cc3e6');
    this.scene.fog = new THREE.Fog('#9cc3e6', 80, 400);
    this.camera = new THREE.PerspectiveCamera(55, 1, 0.05, 2000);
    this.scene.add(new THREE.HemisphereLight('#ffffff', '#556644', 1.6));
    const sun = new THREE.DirectionalLight('#ffffff', 1.8);
    sun.position.set(30, 60, 20);
    this.scene.add(sun);
    this.controls = new OrbitControls(this.camera, this.renderer.domElement);
    this.controls.enabled = false;
    this.mode = 'chase';
    this.chase = null;
    this.trailCount = 0;
    this.fixCount = 0;
    this.lastFix = null;
    this.wheelAngle = [0, 0, 0, 0];
    this.lastTime = null;
    window.addEventListener('resize', () => this.resize());
    this.resize();
  }

  resize() {
    const { clientWidth: w, clientHeight: h } = this.container;
    this.renderer.setSize(w, h);
    this.camera.aspect = w / Math.max(h, 1);
    this.camera.updateProjectionMatrix();
  }

  // The run message: ground, waypoints and the vehicle of the given size.
  setup(run) {
    if (this.world) this.scene.remove(this.world);
    this.world = new THREE.Group();
    this.scene.add(this.world);
    this.run = run;
    this.terrain = terrainModel(run.terrain);
    this.buildTerrain(run);
    this.buildVehicle(run.vehicle);
    this.buildWaypoints(run.waypoints);
    // Growing geometry: never culled on a bounding sphere computed while empty.
    this.trail = growingGeometry(MAX_TRAIL);
    const trail = new THREE.Line(this.trail, new THREE.LineBasicMaterial({ color: '#e02020' }));
    trail.frustumCulled = false;
    this.world.add(trail);
    this.fixes = growingGeometry(MAX_FIXES);
    const fixes = new THREE.Points(this.fixes, new THREE.PointsMaterial({ color: '#1a3fd0', size: 0.05 }));
    fixes.frustumCulled = false;
    this.world.add(fixes);
    this.clearSamples();
  }

  buildTerrain(run) {
    const points = [[run.initial.north, run.initial.east], ...run.waypoints];
    let [minN, maxN, minE, maxE] = [Infinity, -Infinity, Infinity, -Infinity];
    for (const [n, e] of points) {
      minN = Math.min(minN, n); maxN = Math.max(maxN, n); minE = Math.min(minE, e); maxE = Math.max(maxE, e);
    }
    const margin = 60;
    const north = [...new Set([minN - margin, maxN + margin, ...this.terrain.north])].sort((a, b) => a - b);
    const east = [...new Set([minE - margin, maxE + margin, ...this.terrain.east])].sort((a, b) => a - b);
    // Flat and planar ground still gets a fine mesh so that fog and light look even.
    const fill = (list) => {
      const out = [];
      for (let i = 0; i + 1 < list.length; ++i) {
        const steps = Math.max(1, Math.ceil((list[i + 1] - list[i]) / 4));
        for (let k = 0; k < steps; ++k) out.push(list[i] + ((list[i + 1] - list[i]) * k) / steps);
      }
      out.push(list[list.length - 1]);
      return out;
    };
    const ns = this.terrain.north.length > 2 ? north : fill(north);
    const es = this.terrain.east.length > 2 ? east : fill(east);
    const positions = [], uvs = [], colours = [], indices = [];
    const heights = ns.flatMap((n) => es.map((e) => this.terrain.elevation(n, e)));
    const low = Math.min(...heights), high = Math.max(...heights);
    // Tinted by elevation (green low, ochre high), so that relief shows on the checks.
    const lowColour = new THREE.Color('#ffffff'), highColour = new THREE.Color('#e8c070'), tint = new THREE.Color();
    let k = 0;
    for (const n of ns) {
      for (const e of es) {
        const h = heights[k++];
        positions.push(e, h, -n);
        uvs.push(e / 2, n / 2);
        tint.copy(lowColour).lerp(highColour, high > low ? (h - low) / (high - low) : 0);
        colours.push(tint.r, tint.g, tint.b);
      }
    }
    for (let i = 0; i + 1 < ns.length; ++i) {
      for (let j = 0; j + 1 < es.length; ++j) {
        const a = i * es.length + j, b = a + 1, c = a + es.length, d = c + 1;
        indices.push(a, b, c, b, d, c);
      }
    }
    const geometry = new THREE.BufferGeometry();
    geometry.setAttribute('position', new THREE.Float32BufferAttribute(positions, 3));
    geometry.setAttribute('uv', new THREE.Float32BufferAttribute(uvs, 2));
    geometry.setAttribute('color', new THREE.Float32BufferAttribute(colours, 3));
    geometry.setIndex(indices);
    geometry.computeVertexNormals();
    const material = new THREE.MeshLambertMaterial({ map: checkerTexture(), vertexColors: true, side: THREE.DoubleSide });
    this.world.add(new THREE.Mesh(geometry, material));
  }

  buildVehicle(v) {
    this.vehicle = new THREE.Group();
    const body = new THREE.Mesh(new THREE.BoxGeometry(v.width, v.height, v.length),
      new THREE.MeshLambertMaterial({ color: '#2f6fb0' }));
    body.position.y = v.wheel_radius + v.height / 2 - 0.02;
    this.vehicle.add(body);
    const nose = new THREE.Mesh(new THREE.BoxGeometry(v.width * 0.6, 0.02, 0.05),
      new THREE.MeshLambertMaterial({ color: '#f0a030' }));
    nose.position.set(0, body.position.y + v.height / 2 + 0.01, -v.length / 2 + 0.04);
    this.vehicle.add(nose);
    // Channels 1, 2: left front and rear; 3, 4: right front and rear.
    this.wheels = [];
    const wheelGeometry = new THREE.CylinderGeometry(v.wheel_radius, v.wheel_radius, v.wheel_width, 16);
    wheelGeometry.rotateZ(Math.PI / 2);
    const tyre = new THREE.MeshLambertMaterial({ color: '#222222' });
    const spoke = new THREE.MeshLambertMaterial({ color: '#bbbbbb' });
    for (const [side, end] of [[-1, -1], [-1, 1], [1, -1], [1, 1]]) {
      const wheel = new THREE.Group();
      wheel.add(new THREE.Mesh(wheelGeometry, tyre));
      const bar = new THREE.Mesh(new THREE.BoxGeometry(v.wheel_width * 1.05, v.wheel_radius * 1.6, 0.012), spoke);
      wheel.add(bar);
      wheel.position.set(side * v.track / 2, v.wheel_radius, end * v.wheel_base / 2);
      this.vehicle.add(wheel);
      this.wheels.push(wheel);
    }
    this.world.add(this.vehicle);
  }

  buildWaypoints(waypoints) {
    this.markers = [];
    const height = (n, e) => this.terrain.elevation(n, e);
    if (waypoints.length > 0) {
      const route = waypoints.map(([n, e]) => toScene(n, e, -height(n, e) - 0.03));
      this.world.add(new THREE.Line(new THREE.BufferGeometry().setFromPoints(route),
        new THREE.LineDashedMaterial({ color: '#ffffff', dashSize: 0.5, gapSize: 0.3 })).computeLineDistances());
    }
    for (const [n, e] of waypoints) {
      const marker = new THREE.Mesh(new THREE.CylinderGeometry(0.06, 0.06, 1.0, 12),
        new THREE.MeshLambertMaterial({ color: '#f5f5f5' }));
      marker.position.copy(toScene(n, e, -height(n, e) - 0.5));
      this.world.add(marker);
      this.markers.push(marker);
    }
    const ring = new THREE.Mesh(new THREE.RingGeometry(this.run.acceptance_radius * 0.8, this.run.acceptance_radius, 32),
      new THREE.MeshBasicMaterial({ color: '#ffd020', side: THREE.DoubleSide }));
    ring.rotateX(-Math.PI / 2);
    ring.visible = false;
    this.target = ring;
    this.world.add(ring);
  }

  clearSamples() {
    this.trailCount = 0;
    this.fixCount = 0;
    this.lastFix = null;
    this.trail.setDrawRange(0, 0);
    this.fixes.setDrawRange(0, 0);
  }

  // Points [t, n, e, d, gps n, gps e, speed, heading] in time order.
  addSamples(points) {
    const trail = this.trail.attributes.position;
    const fixes = this.fixes.attributes.position;
    for (const [, n, e, d, gn, ge] of points) {
      if (this.trailCount < MAX_TRAIL) {
        trail.setXYZ(this.trailCount++, e, -d + 0.02, -n);
      }
      if (gn !== null && ge !== null && (!this.lastFix || this.lastFix[0] !== gn || this.lastFix[1] !== ge)
          && this.fixCount < MAX_FIXES) {
        this.lastFix = [gn, ge];
        fixes.setXYZ(this.fixCount++, ge, this.terrain.elevation(gn, ge) + 0.05, -gn);
      }
    }
    trail.needsUpdate = true;
    fixes.needsUpdate = true;
    this.trail.setDrawRange(0, this.trailCount);
    this.fixes.setDrawRange(0, this.fixCount);
  }

  setFrame(f) {
    const [n, e, d] = f.pos;
    const [q0, q1, q2, q3] = f.q;
    this.vehicle.position.set(e, -d, -n);
    this.vehicle.quaternion.set(q2, -q3, -q1, q0);
    // Wheels turn with their channel's speed over the simulated time since the last frame.
    const dt = this.lastTime === null ? 0 : Math.min(Math.max(f.t - this.lastTime, 0), 0.1);
    this.lastTime = f.t;
    for (let i = 0; i < 4; ++i) {
      this.wheelAngle[i] -= (f.rpm[i] * 2 * Math.PI / 60) * dt;
      this.wheels[i].rotation.x = this.wheelAngle[i];
    }
    const target = this.run.waypoints[f.target];
    this.target.visible = target !== undefined;
    if (target) {
      this.target.position.copy(toScene(target[0], target[1], -this.terrain.elevation(target[0], target[1]) - 0.02));
    }
    this.markers.forEach((m, i) => m.material.color.set(i === f.target ? '#ffd020' : '#f5f5f5'));
  }

  // The vehicle's pose as the scene holds it, back in north-east-down terms.
  pose() {
    const p = this.vehicle.position, q = this.vehicle.quaternion;
    return { pos: [-p.z, p.x, -p.y], q: [q.w, -q.z, q.x, -q.y] };
  }

  setCameraMode(mode) {
    this.mode = mode;
    this.controls.enabled = mode === 'orbit';
    if (mode === 'orbit') {
      this.controls.target.copy(this.vehicle.position);
      this.camera.position.copy(this.vehicle.position).add(new THREE.Vector3(4, 3, 4));
      this.controls.update();
    }
  }

  render() {
    if (!this.vehicle) return;
    const at = this.vehicle.position;
    if (this.mode === 'chase') {
      const behind = new THREE.Vector3(0, 0, 1).applyQuaternion(this.vehicle.quaternion);
      behind.y = 0;
      if (behind.lengthSq() < 1e-6) behind.set(0, 0, 1);
      behind.normalize();
      const want = at.clone().addScaledVector(behind, 4.5).add(new THREE.Vector3(0, 2.2, 0));
      this.chase = this.chase ? this.chase.lerp(want, 0.15) : want;
      this.camera.position.copy(this.chase);
      const ahead = at.clone().addScaledVector(behind, -2);
      this.camera.lookAt(ahead.x, ahead.y, ahead.z);
    } else if (this.mode === 'top') {
      this.camera.position.set(at.x, at.y + 14, at.z + 0.001);
      this.camera.up.set(0, 0, -1);
      this.camera.lookAt(at);
      this.camera.up.set(0, 1, 0);
    } else {
      // Free orbit around the vehicle: the camera moves along with it.
      if (this.orbitAt) this.camera.position.add(at.clone().sub(this.orbitAt));
      this.controls.target.copy(at);
      this.controls.update();
    }
    this.orbitAt = at.clone();
    this.renderer.render(this.scene, this.camera);
  }
}
