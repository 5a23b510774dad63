// px4_mission.mjs - a real PX4 SITL drives the vehicle through ugv-run's
// MAVLink HIL link; a small ground station of our own (node-mavlink, over
// PX4's UDP link) flies a four-waypoint mission. Checks: the display log (the
// truth) passes every waypoint within 2 m, and PX4's own position estimate
// (GLOBAL_POSITION_INT, from its first valid position on) stays within 0.75 m
// of the truth. Then the ground
// station disarms PX4, and ugv-run runs on to the scenario's end.
//
//   node px4_mission.mjs --ugv-run PATH --library PATH --scenario FILE --work DIR
//                        [--instance N] [--side M] [--duration S]
//
// The PX4 build comes from the environment variable PX4_SITL_DIR (its bin/px4
// and etc/); without it the test is skipped (exit status 77). PX4 runs in a
// fresh folder under --work, in a process group of its own (setsid), and that
// group is killed with SIGKILL at the end, whatever happens. PX4's ports
// follow its instance number N (`px4 -i N`, 0 by default): it connects to the
// simulator on TCP 4560 + N and talks to the ground station from UDP
// 18570 + N (to 14550 until it hears from one); its system id is N + 1. So
// several of these runs can fly at once with different instances (see
// bench/px4_missions.sh). --side sets the square's side (15 m), --duration
// the scenario's duration (its own: 45 s).
import { spawn } from 'node:child_process'
import { createSocket } from 'node:dgram'
import { createWriteStream, existsSync, mkdirSync, readFileSync, readdirSync, rmSync, statSync, symlinkSync } from 'node:fs'
import { join } from 'node:path'
import { PassThrough } from 'node:stream'

const args = {}
for (let i = 2; i + 1 < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1]

const px4Dir = process.env.PX4_SITL_DIR
if (!px4Dir) {
  console.log('PX4_SITL_DIR is not set: PX4 end-to-end test skipped')
  process.exit(77)
}

let mavlink
try {
  mavlink = await import('node-mavlink')
} catch (error) {
  console.error(`node-mavlink is not installed (${error.code}): run \`npm ci\` in tools/ugv-run/tests/mavlink`)
  process.exit(1)
}
const { MavLinkPacketSplitter, MavLinkPacketParser, MavLinkProtocolV2, minimal, common } = mavlink

const INSTANCE = Number(args.instance ?? 0)
const SYSTEM = INSTANCE + 1
const SIDE = Number(args.side ?? 15)
const work = args.work
rmSync(work, { recursive: true, force: true })
mkdirSync(work, { recursive: true })
const runDir = join(work, 'run')
const px4Work = join(work, 'px4')

// ---- Geometry: the scenario's origin and the vehicle's flat-earth frame ------------
const ORIGIN = { lat: 40.1540302, lon: 116.2593683 }  // the scenario's [origin] (the library's default)
const RAD = Math.PI / 180
const e2 = 1 - (1 - 1 / 298.257223563) ** 2
const sinLat = Math.sin(ORIGIN.lat * RAD)
const primeVertical = 6378137.0 / Math.sqrt(1 - e2 * sinLat * sinLat)
const meridian = (1 - e2) * primeVertical / (1 - e2 * sinLat * sinLat)
const toGeodetic = (north, east) => ({
  lat: ORIGIN.lat + Math.atan2(1, meridian) / RAD * north,
  lon: ORIGIN.lon + Math.atan2(1, primeVertical * Math.cos(ORIGIN.lat * RAD)) / RAD * east,
})
const toLocal = (lat, lon) => ({
  north: (lat - ORIGIN.lat) / (Math.atan2(1, meridian) / RAD),
  east: (lon - ORIGIN.lon) / (Math.atan2(1, primeVertical * Math.cos(ORIGIN.lat * RAD)) / RAD),
})

// Four waypoints (north, east in m from the origin): a square back to the start.
const WAYPOINTS = [[SIDE, 0], [SIDE, SIDE], [0, SIDE], [0, 0]]
const REACHED_M = 2.0
// PX4 settles in some runs at a control period of 12 to 16 ms (in its own
// time) instead of 11, and its estimate's worst error then reaches 0.45 to
// 0.53 m (0.29 to 0.45 m at 11 ms).
const ESTIMATE_M = 0.75

let failures = 0
function check(condition, message) {
  if (!condition) failures++
  console.log(`${condition ? 'ok  ' : 'FAIL'} ${message}`)
}

// ---- Processes ---------------------------------------------------------------------
let px4 = null
let simulator = null
function killPx4() {
  if (px4 && px4.exitCode === null && px4.signalCode === null) {
    try { process.kill(-px4.pid, 'SIGKILL') } catch { /* already gone */ }
  }
}
function cleanUp() {
  killPx4()
  if (simulator && simulator.exitCode === null) simulator.kill('SIGKILL')
}
process.on('exit', cleanUp)
for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => { cleanUp(); process.exit(1) })
const watchdog = setTimeout(() => { console.error('FAIL: no end within 300 s'); cleanUp(); process.exit(1) }, 300000)

// ugv-run listens on PX4's simulator port.
const summaryFile = join(work, 'summary.json')
simulator = spawn(args['ugv-run'], [args.scenario, '--library', args.library, '--out', runDir,
  '--every', '1', '--mavlink-listen', String(4560 + INSTANCE), '--mavlink-timeout', '20', '--no-progress',
  '--summary-json', summaryFile, ...(args.duration ? ['--duration', args.duration] : [])],
  { stdio: ['ignore', 'pipe', 'pipe'] })
let simulatorOutput = ''
simulator.stdout.on('data', d => { simulatorOutput += d })
simulator.stderr.on('data', d => { simulatorOutput += d })
const simulatorExit = new Promise(resolve => simulator.on('exit', (code, signal) => resolve({ code, signal })))
await new Promise((resolve, reject) => {
  const look = () => { if (/listening on/.test(simulatorOutput)) resolve() }
  simulator.stderr.on('data', look)
  simulator.on('exit', () => reject(new Error('ugv-run ended before listening:\n' + simulatorOutput)))
})

// PX4 in a fresh folder. The start-up scripts call PX4's module commands
// (px4-param, ...) through PATH: they are links to the px4 binary, which the
// folder's own bin/ provides when the build holds them as plain files.
mkdirSync(join(px4Work, 'bin'), { recursive: true })
symlinkSync(join(px4Dir, 'bin', 'px4'), join(px4Work, 'bin', 'px4'))
for (const name of readdirSync(join(px4Dir, 'bin'))) {
  if (!name.startsWith('px4-')) continue
  const source = join(px4Dir, 'bin', name)
  const isScript = name.endsWith('.sh')
  symlinkSync(isScript || statSync(source).size > 64 ? source : 'px4', join(px4Work, 'bin', name))
}
const PARAMETERS = {
  PWM_MAIN_FUNC1: 102, PWM_MAIN_FUNC2: 101,  // left wheel (motor 2) on controls[0], right (motor 1) on controls[1]
  RO_MAX_THR_SPEED: 33.7, RD_WHEEL_TRACK: 49.6, RO_SPEED_LIM: 3, NAV_ACC_RAD: 1,
}
const px4Env = { ...process.env, PATH: `${join(px4Work, 'bin')}:${process.env.PATH}`,
  PX4_SYS_AUTOSTART: '50000', PX4_SIMULATOR: 'mavlink' }
for (const [name, value] of Object.entries(PARAMETERS)) px4Env[`PX4_PARAM_${name}`] = String(value)
px4 = spawn('setsid', [join(px4Work, 'bin', 'px4'), '-d', '-i', String(INSTANCE), join(px4Dir, 'etc')],
  { cwd: px4Work, env: px4Env, stdio: ['ignore', 'pipe', 'pipe'], detached: false })
const px4Log = createWriteStream(join(work, 'px4.log'))
px4.stdout.pipe(px4Log)
px4.stderr.pipe(px4Log)

// ---- The ground station ----------------------------------------------------------------
const REGISTRY = { ...minimal.REGISTRY, ...common.REGISTRY }
const protocol = new MavLinkProtocolV2(255, 190)
let sequence = 0
const udp = createSocket('udp4')
// Instance 0 takes PX4's default ground-station port; others any free port
// (PX4 answers where the ground station's messages come from).
await new Promise(resolve => udp.bind(INSTANCE === 0 ? 14550 : 0, '127.0.0.1', resolve))
const PX4_GCS = { address: '127.0.0.1', port: 18570 + INSTANCE }
const send = message => udp.send(protocol.serialize(message, sequence++ & 0xff), PX4_GCS.port, PX4_GCS.address)
const input = new PassThrough()
udp.on('message', datagram => input.write(datagram))
const packets = input.pipe(new MavLinkPacketSplitter()).pipe(new MavLinkPacketParser())

const positions = []  // GLOBAL_POSITION_INT from the first valid position on
const statusTexts = []
const reached = new Set()
let lastGlobal = null
let positionValid = false
let gpsFix = 0
const waiters = []
function waitFor(predicate, what, seconds) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no ${what} within ${seconds} s`)), seconds * 1000)
    waiters.push({ predicate, resolve: value => { clearTimeout(timer); resolve(value) } })
  })
}
packets.on('data', packet => {
  const clazz = REGISTRY[packet.header.msgid]
  if (!clazz || packet.header.sysid !== SYSTEM) return
  const data = packet.protocol.data(packet.payload, clazz)
  if (clazz === common.GlobalPositionInt) {
    lastGlobal = data
    if (positionValid) positions.push(data)
  } else if (clazz === common.GpsRawInt) {
    gpsFix = data.fixType
  } else if (clazz === common.MissionItemReached) {
    reached.add(data.seq)
  } else if (clazz === common.StatusText) {
    statusTexts.push(data.text)
  }
  for (let i = waiters.length - 1; i >= 0; i--) {
    const value = waiters[i].predicate(clazz, data)
    if (value) { waiters[i].resolve(value); waiters.splice(i, 1) }
  }
})
const heartbeat = new minimal.Heartbeat()
heartbeat.type = minimal.MavType.GCS
heartbeat.autopilot = minimal.MavAutopilot.INVALID
heartbeat.mavlinkVersion = 3
send(heartbeat)
const heartbeats = setInterval(() => send(heartbeat), 500)

function commandLong(command, params) {
  const c = new common.CommandLong()
  c.targetSystem = SYSTEM
  c.targetComponent = 1
  c.command = command
  c.confirmation = 0
  params.concat([0, 0, 0, 0, 0, 0, 0]).slice(0, 7).forEach((v, i) => { c[`_param${i + 1}`] = v })
  return c
}
// A command, repeated until PX4 accepts it.
async function commandUntilAccepted(command, params, what, seconds) {
  const until = Date.now() + seconds * 1000
  for (;;) {
    send(commandLong(command, params))
    const ack = await waitFor((clazz, d) => clazz === common.CommandAck && d.command === command && d, what, 2)
      .catch(() => null)
    if (ack && ack.result === common.MavResult.ACCEPTED) return
    if (Date.now() > until) throw new Error(`PX4 did not accept ${what} (last result ${ack?.result}); PX4 said: ${statusTexts.slice(-5).join(' | ')}`)
    await new Promise(resolve => setTimeout(resolve, 500))
  }
}

let truthRows = []
try {
  await waitFor(clazz => clazz === minimal.Heartbeat, 'HEARTBEAT from PX4', 60)
  // GLOBAL_POSITION_INT at 20 Hz (of PX4's time, which is the simulator's).
  send(commandLong(common.MavCmd.SET_MESSAGE_INTERVAL, [common.GlobalPositionInt.MSG_ID, 50000]))
  await waitFor(() => gpsFix >= 3 && lastGlobal && lastGlobal.lat !== 0, 'valid position', 90)
  positionValid = true
  console.log('PX4 has a valid position')

  // The mission: MISSION_COUNT, then one MISSION_ITEM_INT per MISSION_REQUEST_INT.
  const count = new common.MissionCount()
  count.targetSystem = SYSTEM
  count.targetComponent = 1
  count.count = WAYPOINTS.length
  count.missionType = common.MavMissionType.MISSION
  const accepted = waitFor((clazz, d) => clazz === common.MissionAck && d, 'MISSION_ACK', 30)
  const requests = new Set()
  const onRequest = (clazz, d) => {
    if (clazz !== common.MissionRequestInt && clazz !== common.MissionRequest) return false
    const [north, east] = WAYPOINTS[d.seq]
    const { lat, lon } = toGeodetic(north, east)
    const item = new common.MissionItemInt()
    item.targetSystem = SYSTEM
    item.targetComponent = 1
    item.seq = d.seq
    item.frame = common.MavFrame.GLOBAL_RELATIVE_ALT_INT
    item.command = common.MavCmd.NAV_WAYPOINT
    item.current = 0
    item.autocontinue = 1
    item.x = Math.round(lat * 1e7)
    item.y = Math.round(lon * 1e7)
    item.z = 0
    item.missionType = common.MavMissionType.MISSION
    send(item)
    requests.add(d.seq)
    return false  // keep serving
  }
  waiters.push({ predicate: onRequest, resolve: () => {} })
  send(count)
  const ack = await accepted
  waiters.splice(waiters.findIndex(w => w.predicate === onRequest), 1)
  check(ack.type === common.MavMissionResult.ACCEPTED && requests.size === WAYPOINTS.length,
    `mission of ${WAYPOINTS.length} waypoints uploaded (ack ${ack.type}, ${requests.size} items requested)`)

  // Arm (PX4 refuses until its pre-arm checks pass), then mission mode
  // (custom mode: main mode AUTO = 4, sub mode MISSION = 4).
  await commandUntilAccepted(common.MavCmd.COMPONENT_ARM_DISARM, [1], 'arming', 90)
  console.log('armed')
  await commandUntilAccepted(common.MavCmd.DO_SET_MODE, [1, 4, 4], 'mission mode', 30)
  console.log('mission mode')
  await waitFor(() => reached.has(WAYPOINTS.length - 1), 'last waypoint reached (MISSION_ITEM_REACHED)', 200)
  console.log(`PX4 reports waypoints ${[...reached].sort().join(', ')} reached`)
  // Disarmed, PX4 sends no more controls: the simulator must go on without
  // waiting for them (to the scenario's end).
  await commandUntilAccepted(common.MavCmd.COMPONENT_ARM_DISARM, [0], 'disarming', 30)
  console.log('disarmed')
} catch (error) {
  check(false, error.message)
} finally {
  clearInterval(heartbeats)
}

// ---- The end: ugv-run stops at the scenario's duration ----------------------------------
const { code } = await simulatorExit
killPx4()
udp.close()
clearTimeout(watchdog)
console.log(simulatorOutput.trim())
check(code === 0, `ugv-run exit status ${code}`)
check(/\(1 disarms\)/.test(simulatorOutput), 'ugv-run saw PX4 disarm and ran on free')
// The lockstep held: the period is PX4's own spacing, no stamp was refused.
const lockstep = /\((\d+) refused for their time stamps\).*control period (\d+) ms \((\d+) to (\d+) ms; longest spacing (\d+) ms\), (\d+) waits, ([\d.]+) s waited, (\d+) stalls, oldest controls used (\d+) ms; ([\d.]+) x real time/.exec(simulatorOutput)
check(lockstep !== null, 'the summary tells the lockstep\'s figures')
if (lockstep) {
  const [, refused, period, shortest, longest, spacing, waits, waited, stalls, oldest, speed] = lockstep.map(Number)
  check(refused === 0, `${refused} controls refused for their time stamps`)
  check(longest <= spacing && oldest <= longest + stalls,
    `control period ${shortest} to ${longest} ms within PX4's longest spacing ${spacing} ms, oldest controls ${oldest} ms`)
  let final = null
  try { final = JSON.parse(readFileSync(summaryFile, 'utf8')) } catch { /* no summary: checked above */ }
  // One line of figures for the benchmark (bench/px4_missions.sh).
  console.log('figures ' + JSON.stringify({ instance: INSTANCE, side: SIDE, period, shortest, longest, spacing, waits,
    waited, stalls, oldest, speed, final_north: final?.final_north_m, final_east: final?.final_east_m,
    wall: final?.wall_s }))
}
if (existsSync(join(runDir, 'display.csv'))) {
  const lines = readFileSync(join(runDir, 'display.csv'), 'utf8').trim().split('\n')
  const header = lines[0].split(',')
  const column = name => header.indexOf(name)
  const [t, n, e] = [column('time_s'), column('position_north_m'), column('position_east_m')]
  truthRows = lines.slice(1).map(line => { const v = line.split(','); return [Number(v[t]), Number(v[n]), Number(v[e])] })
}
check(truthRows.length > 0, `display log of ${truthRows.length} rows`)
if (truthRows.length > 0) {
  WAYPOINTS.forEach(([north, east], i) => {
    const closest = truthRows.reduce((best, [, n, e]) => Math.min(best, Math.hypot(n - north, e - east)), Infinity)
    check(closest <= REACHED_M, `waypoint ${i + 1} (${north}, ${east}) reached: closest ${closest.toFixed(2)} m`)
  })
  // PX4's estimate at its time_boot_ms (PX4's clock is the simulator's) against the truth of that time.
  const truthAt = new Map(truthRows.map(row => [Math.round(row[0] * 1000), row]))
  let worst = 0, sum = 0, compared = 0
  for (const p of positions) {
    const row = truthAt.get(p.timeBootMs)
    if (!row) continue
    const { north, east } = toLocal(p.lat / 1e7, p.lon / 1e7)
    const error = Math.hypot(north - row[1], east - row[2])
    worst = Math.max(worst, error)
    sum += error
    compared++
  }
  check(compared > 100, `${compared} GLOBAL_POSITION_INT compared with the truth`)
  check(worst <= ESTIMATE_M, `PX4's position within ${ESTIMATE_M} m of the truth: worst ${worst.toFixed(3)} m, mean ${(sum / Math.max(compared, 1)).toFixed(3)} m`)
}
if (failures > 0) console.log(`PX4's output: ${join(work, 'px4.log')}`)
console.log(failures === 0 ? 'PX4 mission flown' : `${failures} checks failed`)
process.exit(failures === 0 ? 0 : 1)
