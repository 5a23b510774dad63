// The 3-D scene: terrain, vehicle, true trail, GPS fixes, waypoints, cameras.
// Scene axes: x = east, y = up, z = south (north-east-down mapped onto three.js's
// y-up right-handed frame), so a north-east-down vector (n, e, d) is (e, -d, -n)
// and the body-to-NED quaternion (q0, q1, q2, q3) is (x, y, z, w) = (q2, -q3, -q1, q0).
import * as THREE from 'three';
import { OrbitControls } from 'three/examples/jsm/controls/OrbitControls.js';
import { terrainModel } from './terrain.js';

const MAX_TRAIL = 200000;
const MAX_FIXES = 50000;
// The orbit camera's largest angle from straight above its target: it stays a
// little above the target's horizontal plane, never under the ground.
export const MAX_POLAR_ANGLE = Math.PI / 2 - 0.08;
const TOP_CLOSEST_M = 4;  // the top-down camera's lowest height over the vehicle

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
    this.controls.maxPolarAngle = MAX_POLAR_ANGLE;
    this.controls.minDistance = 0.5;
    this.controls.maxDistance = 500;
    // Top-down: 0 frames the whole route, 1 is closest over the vehicle; the wheel zooms.
    this.topZoom = 0;
    this.renderer.domElement.addEventListener('wheel', (event) => {
      if (this.mode !== 'top') return;
      event.preventDefault();
      this.topZoom = Math.min(Math.max(this.topZoom - Math.sign(event.deltaY) * 0.1, 0), 1);
    }, { passive: false });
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
    this.routeBounds(run);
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

  // The extent of the start and the waypoints (north, east), and how much the
  // markers grow with it: vehicle-sized on a small route, visible on a large one.
  routeBounds(run) {
    const points = [[run.initial.north, run.initial.east], ...run.waypoints];
    const north = points.map((p) => p[0]), east = points.map((p) => p[1]);
    this.bounds = { minN: Math.min(...north), maxN: Math.max(...north), minE: Math.min(...east), maxE: Math.max(...east) };
    const extent = Math.max(this.bounds.maxN - this.bounds.minN, this.bounds.maxE - this.bounds.minE);
    this.markerScale = Math.min(Math.max(extent / 60, 1), 20);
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
    // Tinted by elevation, the low ground darker and the high ground lighter
    // and warmer, so that relief shows on the checks; level ground untinted.
    const lowColour = new THREE.Color(high > low ? '#b8c4b0' : '#ffffff'), highColour = new THREE.Color('#fff0c0');
    const tint = new THREE.Color();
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
    // A post about as tall as the vehicle is long, with a ball on top: it marks
    // the spot without hiding the vehicle when a waypoint is where it stands.
    const v = this.run.vehicle, k = this.markerScale;
    const postHeight = v.length * k;
    const post = new THREE.CylinderGeometry(0.012 * k, 0.012 * k, postHeight, 8);
    post.translate(0, postHeight / 2, 0);
    const ball = new THREE.SphereGeometry(0.03 * k, 12, 8);
    ball.translate(0, postHeight, 0);
    for (const [n, e] of waypoints) {
      const material = new THREE.MeshLambertMaterial({ color: '#f5f5f5' });
      const marker = new THREE.Group();
      marker.add(new THREE.Mesh(post, material), new THREE.Mesh(ball, material));
      marker.position.copy(toScene(n, e, -height(n, e)));
      marker.material = material;
      this.world.add(marker);
      this.markers.push(marker);
    }
    this.target = new THREE.Mesh(new THREE.BufferGeometry(),
      new THREE.MeshBasicMaterial({ color: '#ffd020', side: THREE.DoubleSide }));
    this.target.visible = false;
    this.targetIndex = null;
    this.world.add(this.target);
  }

  // The acceptance ring around waypoint `index`, laid on the ground: each
  // vertex at the terrain's height there, so that it shows whole on a slope.
  placeTarget(index) {
    const [n0, e0] = this.run.waypoints[index];
    const r = this.run.acceptance_radius;
    const geometry = new THREE.RingGeometry(r * 0.8, r, 64, 1);
    const position = geometry.attributes.position;
    for (let i = 0; i < position.count; ++i) {
      // RingGeometry lies in x-y: x east, y north from the centre.
      const e = e0 + position.getX(i), n = n0 + position.getY(i);
      position.setXYZ(i, e, this.terrain.elevation(n, e) + 0.03, -n);
    }
    geometry.computeBoundingSphere();
    this.target.geometry.dispose();
    this.target.geometry = geometry;
    this.targetIndex = index;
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
    if (target && this.targetIndex !== f.target) this.placeTarget(f.target);
    this.markers.forEach((m, i) => m.material.color.set(i === f.target ? '#ffd020' : '#f5f5f5'));
  }

  // Where the top-down camera sees the route's extent and the vehicle whole,
  // with a margin: the centre of the box and the height over it.
  topFit() {
    const p = this.vehicle.position;
    const minN = Math.min(this.bounds.minN, -p.z), maxN = Math.max(this.bounds.maxN, -p.z);
    const minE = Math.min(this.bounds.minE, p.x), maxE = Math.max(this.bounds.maxE, p.x);
    const margin = 2 + 0.1 * Math.max(maxN - minN, maxE - minE);
    const halfNorth = (maxN - minN) / 2 + margin, halfEast = (maxE - minE) / 2 + margin;
    const tanHalf = Math.tan(THREE.MathUtils.degToRad(this.camera.fov / 2));
    const height = Math.max(halfNorth / tanHalf, halfEast / (tanHalf * this.camera.aspect), TOP_CLOSEST_M);
    const n = (minN + maxN) / 2, e = (minE + maxE) / 2;
    return { centre: new THREE.Vector3(e, p.y, -n), height };
  }

  // For tests and the console: the camera's mode, its angle from straight
  // above the vehicle (rad) and whether the start, every waypoint and the
  // vehicle are in the picture.
  cameraState() {
    const offset = this.camera.position.clone().sub(this.vehicle.position);
    const polar = offset.angleTo(new THREE.Vector3(0, 1, 0));
    this.camera.updateMatrixWorld();
    const points = [[this.run.initial.north, this.run.initial.east], ...this.run.waypoints]
      .map(([n, e]) => toScene(n, e, -this.terrain.elevation(n, e)));
    points.push(this.vehicle.position.clone());
    const inView = points.every((p) => {
      const ndc = p.clone().project(this.camera);
      return Math.abs(ndc.x) <= 1 && Math.abs(ndc.y) <= 1 && ndc.z < 1;
    });
    return { mode: this.mode, polar, routeInView: inView, topZoom: this.topZoom };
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
      // From the height that frames the route (and the vehicle) down to close over the vehicle.
      const fit = this.topFit();
      const centre = fit.centre.clone().lerp(at, this.topZoom);
      const height = fit.height + (TOP_CLOSEST_M - fit.height) * this.topZoom;
      this.camera.position.set(centre.x, centre.y + height, centre.z + 0.001);
      this.scene.fog.near = height + 80;
      this.scene.fog.far = height + 400;
      const far = Math.max(2000, height * 2);
      if (this.camera.far !== far) {
        this.camera.far = far;
        this.camera.updateProjectionMatrix();
      }
      this.camera.up.set(0, 0, -1);
      this.camera.lookAt(centre);
      this.camera.up.set(0, 1, 0);
    }
    if (this.mode !== 'top') {
      this.scene.fog.near = 80;
      this.scene.fog.far = 400;
    }
    if (this.mode === 'orbit') {
      // Free orbit around the vehicle: the camera moves along with it.
      if (this.orbitAt) this.camera.position.add(at.clone().sub(this.orbitAt));
      this.controls.target.copy(at);
      this.controls.update();
    }
    this.orbitAt = at.clone();
    this.renderer.render(this.scene, this.camera);
  }
}
