// e2e.mjs - ArduPilot Rover drives the model end to end: ugv-run is the physics
// over ArduPilot's JSON interface, a real ardurover (from ARDUPILOT_SITL_DIR)
// is the autopilot, and this script is the ground station (node-mavlink over
// TCP). It waits for the EKF to use GPS, arms, drives in MANUAL with RC
// overrides (straight ahead, then a right turn), then sends a GUIDED position
// target 20 m away. ArduPilot is then killed (SIGKILL of its process group,
// also on any failure), ugv-run ends on the silence with status 4 and keeps its
// logs, and the display log (the truth) must show the straight distance, the
// turn to the right and the target reached within 2 m.
//
//   node e2e.mjs --ugv-run PATH --library PATH --scenario FILE --work DIR [--speedup N]
//                [--params NAME=VALUE,...]   (set with PARAM_SET once connected)
//                [--end reboot]
//
// With --end reboot there is no drive: a few seconds after the start the
// ground station reboots ArduPilot (MAV_CMD_PREFLIGHT_REBOOT_SHUTDOWN), whose
// new process sends frame 0 from a new address; ugv-run must end the run as a
// restart (status 4, logs kept) on its own.
//
// Exit status 0 when every check passed, 77 (skipped) when ARDUPILOT_SITL_DIR
// is not set.
import { spawn } from 'node:child_process'
import { createSocket } from 'node:dgram'
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { connect, createServer } from 'node:net'
import { tmpdir } from 'node:os'
import { join } from 'node:path'

const sitl = process.env.ARDUPILOT_SITL_DIR
if (!sitl) {
  console.log('ARDUPILOT_SITL_DIR is not set: ArduPilot end-to-end test skipped')
  process.exit(77)
}
let mavlink
try {
  mavlink = await import('node-mavlink')
} catch (error) {
  console.error(`node-mavlink is not installed (${error.code}): run \`npm ci\` in tools/ugv-run/tests/ardupilot`)
  process.exit(1)
}
const { MavLinkPacketSplitter, MavLinkPacketParser, MavLinkProtocolV2, minimal, common, ardupilotmega } = mavlink

const args = {}
for (let i = 2; i + 1 < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1]
const work = args.work
const SPEEDUP = Number(args.speedup ?? 1)
const WALL_LIMIT_S = Number(args['wall-limit'] ?? 600)
const REBOOT = args.end === 'reboot'
rmSync(work, { recursive: true, force: true })
mkdirSync(work, { recursive: true })

let failures = 0
function check(condition, message) {
  console.log(`${condition ? 'ok  ' : 'FAIL'} ${message}`)
  if (!condition) failures++
}
const log = message => console.log(`[${((Date.now() - wallStart) / 1000).toFixed(1)} s] ${message}`)
const wallStart = Date.now()

// ---- Free ports: ArduPilot instance N sends physics to UDP 9002 + 10 N and
// serves MAVLink on TCP 5760 + 10 N (and the next ports).
async function tcpFree(port) {
  return new Promise(resolve => {
    const server = createServer()
    server.once('error', () => resolve(false))
    server.listen(port, '0.0.0.0', () => server.close(() => resolve(true)))
  })
}
async function udpFree(port) {
  return new Promise(resolve => {
    const s = createSocket('udp4')
    s.once('error', () => { s.close(); resolve(false) })
    s.bind(port, '127.0.0.1', () => s.close(() => resolve(true)))
  })
}
let instance = -1
for (let attempt = 0; attempt < 50 && instance < 0; attempt++) {
  const n = 20 + Math.floor(Math.random() * 200)
  const ports = [5760, 5761, 5762, 5763].map(p => p + 10 * n)
  if ((await Promise.all(ports.map(tcpFree))).every(Boolean) && await udpFree(9002 + 10 * n)) instance = n
}
if (instance < 0) { console.error('no free ArduPilot instance ports found'); process.exit(1) }
const physicsPort = 9002 + 10 * instance
const mavlinkPort = 5760 + 10 * instance

// ---- ugv-run, the physics -------------------------------------------------------
const runDir = join(work, 'run')
const ugvRun = spawn(args['ugv-run'], [args.scenario, '--library', args.library, '--out', runDir, '--every', '10',
  '--no-progress', '--ardupilot', String(physicsPort), '--ardupilot-timeout', REBOOT ? '20' : '3', '--ardupilot-wait', '60'],
{ stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, ARDUPILOT_SITL_DIR: sitl } })
let ugvOutput = ''
ugvRun.stdout.on('data', d => { ugvOutput += d })
const ugvExited = new Promise(resolve => ugvRun.on('exit', (code, signal) => resolve({ code, signal })))
const commandLine = await new Promise((resolve, reject) => {
  let text = ''
  ugvRun.stderr.on('data', d => {
    text += d
    ugvOutput += d
    const m = /start ArduPilot Rover in a fresh folder with:\n {2}(.*)\n/.exec(text)
    if (m && text.includes('waiting up to')) resolve(m[1])
  })
  ugvRun.on('exit', () => reject(new Error('ugv-run ended before listening:\n' + text)))
})
log(`ugv-run prints: ${commandLine}`)
const scenarioText = readFileSync(args.scenario, 'utf8')
check(commandLine.includes(` -I ${instance} `), `the command line sends to instance ${instance}'s port`)
check(/--home -?[\d.]+,-?[\d.]+,-?[\d.]+,[\d.]+ /.test(commandLine), 'the command line gives --home LAT,LON,ALT,HDG')

// ---- ArduPilot, started with the printed command line in a fresh folder, in a
// process group of its own (its leading setsid is the spawn's own).
const apDir = mkdtempSync(join(tmpdir(), 'ugv-ardupilot-'))
// The printed line lets ArduPilot run as fast as the lockstep goes; this
// ground station times its manoeuvres by the wall clock, so it sets the pace.
const apLine = commandLine.replace(/^setsid /, 'exec ').replace(/--speedup [0-9]+/, `--speedup ${SPEEDUP}`)
const ardupilot = spawn('sh', ['-c', apLine], { cwd: apDir, detached: true, stdio: ['ignore', 'pipe', 'pipe'] })
let apOutput = ''
ardupilot.stdout.on('data', d => { apOutput += d })
ardupilot.stderr.on('data', d => { apOutput += d })
let apKilled = false
function killArduPilot() {
  if (apKilled) return
  apKilled = true
  try { process.kill(-ardupilot.pid, 'SIGKILL') } catch { /* already gone */ }
}
process.on('exit', killArduPilot)
for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => { killArduPilot(); process.exit(1) })
const watchdog = setTimeout(() => {
  console.error(`FAIL: no end within ${WALL_LIMIT_S} s wall clock\n--- ugv-run\n${ugvOutput}\n--- ArduPilot\n${apOutput}`)
  killArduPilot()
  ugvRun.kill('SIGKILL')
  process.exit(1)
}, WALL_LIMIT_S * 1000)

// ---- The ground station ---------------------------------------------------------
const REGISTRY = { ...minimal.REGISTRY, ...common.REGISTRY, ...ardupilotmega.REGISTRY }
const protocol = new MavLinkProtocolV2(255, 190)
let sequence = 0
const vehicle = { timeMs: 0, armed: false, mode: -1, ekfFlags: 0, gpsFix: 0, local: null, yaw: 0 }
let socket = await connectGroundStation()
const send = message => socket.write(protocol.serialize(message, sequence++ & 0xff))

// ArduPilot serves MAVLink once its program runs (again, after a reboot).
async function connectGroundStation() {
  let s = null
  for (let attempt = 0; attempt < 200 && !s; attempt++) {
    s = await new Promise(resolve => {
      const c = connect({ host: '127.0.0.1', port: mavlinkPort })
      c.once('connect', () => resolve(c))
      c.once('error', () => resolve(null))
    })
    if (!s) await new Promise(r => setTimeout(r, 100))
  }
  if (!s) { console.error('FAIL: ArduPilot never listened on ' + mavlinkPort + '\n' + apOutput); killArduPilot(); process.exit(1) }
  s.on('error', () => {})
  s.pipe(new MavLinkPacketSplitter()).pipe(new MavLinkPacketParser()).on('data', receive)
  log(`ground station connected to ArduPilot on TCP ${mavlinkPort}`)
  return s
}

function receive(packet) {
  const clazz = REGISTRY[packet.header.msgid]
  if (!clazz || packet.header.sysid !== 1) return
  const data = packet.protocol.data(packet.payload, clazz)
  if (data.timeBootMs !== undefined) vehicle.timeMs = Math.max(vehicle.timeMs, data.timeBootMs)
  if (clazz === minimal.Heartbeat && packet.header.compid === 1) {
    vehicle.armed = (data.baseMode & minimal.MavModeFlag.SAFETY_ARMED) !== 0
    vehicle.mode = data.customMode
  } else if (clazz === ardupilotmega.EkfStatusReport) {
    vehicle.ekfFlags = data.flags
  } else if (clazz === common.GpsRawInt) {
    vehicle.gpsFix = data.fixType
  } else if (clazz === common.LocalPositionNed) {
    vehicle.local = { x: data.x, y: data.y, vx: data.vx, vy: data.vy }
  } else if (clazz === common.Attitude) {
    vehicle.yaw = data.yaw
  } else if (clazz === common.StatusText) {
    log(`ArduPilot: ${data.text}`)
  }
}

function heartbeat() {
  const h = new minimal.Heartbeat()
  h.type = minimal.MavType.GCS
  h.autopilot = minimal.MavAutopilot.INVALID
  h.baseMode = 0
  h.customMode = 0
  h.systemStatus = minimal.MavState.ACTIVE
  h.mavlinkVersion = 3
  send(h)
}
function command(id, params) {
  const c = new common.CommandLong()
  c.targetSystem = 1
  c.targetComponent = 1
  c.command = id
  c.confirmation = 0
  ;[c._param1, c._param2, c._param3, c._param4, c._param5, c._param6, c._param7] = [...params, 0, 0, 0, 0, 0, 0, 0]
  send(c)
}
const MAV_CMD_SET_MESSAGE_INTERVAL = 511
const MAV_CMD_COMPONENT_ARM_DISARM = 400
const MAV_CMD_DO_SET_MODE = 176
const ROVER_MANUAL = 0
const ROVER_HOLD = 4
const ROVER_GUIDED = 15
function requestStreams() {
  // ATTITUDE, LOCAL_POSITION_NED, GPS_RAW_INT at 10 Hz; EKF_STATUS_REPORT at 2 Hz.
  for (const [id, us] of [[30, 100000], [32, 100000], [24, 100000], [193, 500000]]) {
    command(MAV_CMD_SET_MESSAGE_INTERVAL, [id, us])
  }
}
function setMode(mode) { command(MAV_CMD_DO_SET_MODE, [1, mode]) }
function rcOverride(steering, throttle) {
  const o = new common.RcChannelsOverride()
  o.targetSystem = 1
  o.targetComponent = 1
  // 0 releases a channel; 65535 leaves it alone (MAVLink 2 extensions too).
  const channels = new Array(18).fill(65535)
  channels[0] = steering
  channels[2] = throttle
  for (let i = 0; i < 18; i++) o[`chan${i + 1}Raw`] = channels[i]
  send(o)
}

const heartbeatTimer = setInterval(heartbeat, 1000 / Math.max(1, SPEEDUP))
heartbeat()
requestStreams()
for (const assignment of (args.params ?? '').split(',').filter(Boolean)) {
  const [name, value] = assignment.split('=')
  const p = new common.ParamSet()
  p.targetSystem = 1
  p.targetComponent = 1
  p.paramId = name
  p.paramValue = Number(value)
  p.paramType = common.MavParamType.REAL32
  send(p)
  log(`PARAM_SET ${name} = ${value}`)
}

// Waits until `condition` holds, doing `tick` every 100 ms of wall clock; both
// bounded by simulated seconds of ArduPilot's clock and by the wall clock.
async function until(what, condition, simulatedLimitS, tick = () => {}) {
  const startMs = vehicle.timeMs
  const wallLimit = Date.now() + 1000 * Math.max(30, 3 * simulatedLimitS / SPEEDUP)
  while (!condition()) {
    if (vehicle.timeMs - startMs > simulatedLimitS * 1000 || Date.now() > wallLimit) {
      throw new Error(`${what}: not within ${simulatedLimitS} s of ArduPilot's time`)
    }
    tick()
    await new Promise(r => setTimeout(r, 100 / Math.max(1, SPEEDUP)))
  }
}
async function hold(seconds, tick = () => {}) {
  const end = vehicle.timeMs + seconds * 1000
  await until(`${seconds} s`, () => vehicle.timeMs >= end, seconds + 5, tick)
}

const EKF_POS_HORIZ_ABS = 16
let target = null
let guidedStartLocal = null
let lastRequest = 0
const every = (ms, fn) => () => { if (vehicle.timeMs - lastRequest >= ms) { lastRequest = vehicle.timeMs; fn() } }
try {
  if (REBOOT) {
    await hold(5)
    command(246, [1])  // MAV_CMD_PREFLIGHT_REBOOT_SHUTDOWN: reboot the autopilot
    log(`reboot sent at ArduPilot time ${(vehicle.timeMs / 1000).toFixed(1)} s`)
    // The new process waits for a ground station before it runs.
    await new Promise(r => setTimeout(r, 1000))
    socket.destroy()
    socket = await connectGroundStation()
    throw null  // nothing more to drive
  }
  await until('the EKF using GPS', () => (vehicle.ekfFlags & EKF_POS_HORIZ_ABS) !== 0 && vehicle.gpsFix >= 3 &&
    vehicle.local !== null, 120, every(5000, requestStreams))
  log(`EKF uses GPS at ArduPilot time ${(vehicle.timeMs / 1000).toFixed(1)} s`)
  await until('MANUAL mode and armed', () => vehicle.armed && vehicle.mode === ROVER_MANUAL, 120, every(2000, () => {
    if (vehicle.mode !== ROVER_MANUAL) setMode(ROVER_MANUAL)
    else command(MAV_CMD_COMPONENT_ARM_DISARM, [1])
  }))
  log(`armed in MANUAL at ${(vehicle.timeMs / 1000).toFixed(1)} s`)
  // Straight ahead, stop, a right turn while driving, stop. Overrides are
  // refreshed every 100 ms (ArduPilot drops them after RC_OVERRIDE_TIME).
  await hold(6, () => rcOverride(1500, 1600))
  await hold(4, () => rcOverride(1500, 1500))
  await hold(5, () => rcOverride(1700, 1600))
  await hold(4, () => rcOverride(1500, 1500))
  rcOverride(0, 0)
  // GUIDED: a position target 20 m away, to the north-east of where it stands.
  await until('GUIDED mode', () => vehicle.mode === ROVER_GUIDED, 20, every(1000, () => setMode(ROVER_GUIDED)))
  guidedStartLocal = { ...vehicle.local }
  target = { x: guidedStartLocal.x + 20 * Math.SQRT1_2, y: guidedStartLocal.y + 20 * Math.SQRT1_2 }
  log(`GUIDED from (${guidedStartLocal.x.toFixed(2)}, ${guidedStartLocal.y.toFixed(2)}) to (${target.x.toFixed(2)}, ${target.y.toFixed(2)})`)
  const sendTarget = () => {
    const t = new common.SetPositionTargetLocalNed()
    t.timeBootMs = vehicle.timeMs
    t.targetSystem = 1
    t.targetComponent = 1
    t.coordinateFrame = common.MavFrame.LOCAL_NED
    t.typeMask = 0b0000110111111000  // position only
    Object.assign(t, { x: target.x, y: target.y, z: 0, vx: 0, vy: 0, vz: 0, afx: 0, afy: 0, afz: 0, yaw: 0, yawRate: 0 })
    send(t)
  }
  sendTarget()
  const distance = () => Math.hypot(vehicle.local.x - target.x, vehicle.local.y - target.y)
  const speed = () => Math.hypot(vehicle.local.vx, vehicle.local.vy)
  await until('the GUIDED target', () => distance() < 1.0 && speed() < 0.2, 90, every(2000, sendTarget))
  log(`at the target by ArduPilot's estimate (${distance().toFixed(2)} m) at ${(vehicle.timeMs / 1000).toFixed(1)} s`)
  await hold(2)
  setMode(ROVER_HOLD)
  await hold(1)
} catch (error) {
  if (error !== null) check(false, error.message)
}

// ---- The end: ArduPilot killed; ugv-run ends on the silence, logs kept. After
// a reboot ugv-run ends by itself, and ArduPilot is killed after it.
if (!REBOOT) killArduPilot()
const { code, signal } = await ugvExited
clearInterval(heartbeatTimer)
killArduPilot()
socket.destroy()
clearTimeout(watchdog)
finish(code, signal)

function finish(code, signal) {
  check(code === 4, `ugv-run exit status ${code} (${signal ?? 'no signal'}), expected 4 (ArduPilot ${REBOOT ? 'restarted' : 'silent'})`)
  const reason = REBOOT ? /ended early .*ArduPilot restarted \(frame 0 from a new address/ : /ended early .*ArduPilot sent no servo packet for 3 s/
  check(reason.test(ugvOutput), 'the summary says why the run ended')
  let rows = []
  try {
    const lines = readFileSync(join(runDir, 'display.csv'), 'utf8').trim().split('\n')
    const header = lines[0].split(',')
    rows = lines.slice(1).map(line => Object.fromEntries(line.split(',').map((v, i) => [header[i], Number(v)])))
  } catch (error) {
    check(false, `display.csv: ${error.message}`)
  }
  check(rows.length > 100, `display.csv kept ${rows.length} rows`)
  const summary = REBOOT ? {} : analyse(rows)
  writeFileSync(join(work, 'result.json'), JSON.stringify(summary, null, 2))
  if (failures > 0) {
    console.log('--- ugv-run\n' + ugvOutput + '\n--- ArduPilot (last lines)\n' + apOutput.split('\n').slice(-30).join('\n'))
  }
  // ArduPilot's working folder (parameters, logs, storage) is kept after a failure.
  if (failures === 0) rmSync(apDir, { recursive: true, force: true })
  else console.log(`ArduPilot's working folder: ${apDir}`)
  console.log(failures === 0 ? 'ArduPilot end-to-end: all checks passed' : `ArduPilot end-to-end: ${failures} checks failed`)
  process.exit(failures === 0 ? 0 : 1)
}

// The truth: the drive is read from the display log as segments of motion
// (ground speed or yaw rate) separated by rests.
function analyse(rows) {
  const moving = r => r.ground_speed_m_s > 0.15 || Math.abs(r.yaw_rate_rad_s) > 0.1
  const wrapped = d => d - 2 * Math.PI * Math.round(d / (2 * Math.PI))
  const segments = []
  let current = null
  let still = 0
  for (let i = 0; i < rows.length; i++) {
    const r = rows[i]
    if (current) current.yaw += wrapped(r.yaw_rad - rows[i - 1].yaw_rad)  // heading change, unwrapped
    if (moving(r)) {
      if (!current) current = { first: r, last: r, yaw: 0, yawAtLast: 0 }
      current.last = r
      current.yawAtLast = current.yaw
      still = 0
    } else if (current && (still += 1) > 50) {  // 0.5 s at rest (a row every 10 ms)
      segments.push(current)
      current = null
    }
  }
  if (current) segments.push(current)
  // ArduPilot's start-up output (SERVO1 at 1000 µs for about 20 ms) nudges the
  // vehicle before arming; the drive's segments last seconds.
  const drive = segments.filter(s => s.last.time_s - s.first.time_s > 1.5)
  const turn = s => s.yawAtLast * 180 / Math.PI
  const move = s => Math.hypot(s.last.position_north_m - s.first.position_north_m, s.last.position_east_m - s.first.position_east_m)
  const result = {
    segments: drive.map(s => ({ from_s: s.first.time_s, to_s: s.last.time_s, distance_m: move(s), turn_deg: turn(s) })),
  }
  console.log(JSON.stringify(result.segments))
  check(drive.length >= 3, `${drive.length} segments of driving in the display log, expected 3 (straight, turn, GUIDED)`)
  if (drive.length < 3) return result
  const [straight, turning, guided] = drive
  check(move(straight) > 5 && Math.abs(turn(straight)) < 10,
    `straight: ${move(straight).toFixed(2)} m with ${turn(straight).toFixed(1)} deg of heading change`)
  check(turn(turning) > 30, `turn: ${turn(turning).toFixed(1)} deg to the right (yaw increases) over ${move(turning).toFixed(2)} m`)
  if (target && guidedStartLocal) {
    // The target in the truth frame: the same offset from where GUIDED began.
    const north = guided.first.position_north_m + (target.x - guidedStartLocal.x)
    const east = guided.first.position_east_m + (target.y - guidedStartLocal.y)
    const last = rows[rows.length - 1]
    const miss = Math.hypot(last.position_north_m - north, last.position_east_m - east)
    const travelled = Math.hypot(last.position_north_m - guided.first.position_north_m,
      last.position_east_m - guided.first.position_east_m)
    result.guided = { target_north_m: north, target_east_m: east, final_miss_m: miss, travelled_m: travelled }
    check(miss < 2, `GUIDED: ends ${miss.toFixed(2)} m from the target ${travelled.toFixed(2)} m from its start`)
  } else {
    check(false, 'GUIDED: no target was sent')
  }
  return result
}
