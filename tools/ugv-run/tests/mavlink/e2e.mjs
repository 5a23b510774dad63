// e2e.mjs - plays the autopilot against the simulator's MAVLink HIL bridge with
// an independent MAVLink implementation (node-mavlink and its mavlink-mappings
// definitions), then compares every decoded HIL_SENSOR and HIL_GPS with the
// records the simulator logged for the same run.
//
//   node e2e.mjs --work DIR --driver PATH --library PATH        (the bridge's own test host)
//   node e2e.mjs --work DIR --ugv-run PATH --scenario FILE [--library PATH]
//                [--quit-after N --quit close|silent] [--ugv-run-options "OPTION ..."]
//
// A scenario with link faults (ugv-run's faults.csv): no HIL_GPS while the GPS
// messages are dropped, HIL_SENSOR with no field marked new while the sensor
// messages are, and fields_updated that follow the sampling of the delayed
// step while they are delayed; the values always those of the logs.
//
// With --quit the autopilot answers N HIL_SENSOR messages, then closes the
// connection or stays silent: the simulator must end early with exit status 4
// and keep the logs of the steps it ran: N + 1 when the autopilot closes; when
// it falls silent, N + 1 and the steps that ran on with the held controls
// (one per stall, each at most 0.2 s) until the timeout or the bound of the
// controls' age (five control periods) ends it.
//
// The autopilot sends a HEARTBEAT and, as PX4 does, asks for
// HIL_STATE_QUATERNION at 200 Hz; then it answers every HIL_SENSOR with
// HIL_ACTUATOR_CONTROLS stamped with the sensors' time, which drive a short
// route: straight ahead, a right turn on the spot, straight ahead again. The
// simulator locks to that (a control period of one step): from the second
// records on, every step waits for the answer to its own records. Exit status
// 0 when every check passed.
import { spawn } from 'node:child_process'
import { existsSync, mkdirSync, readFileSync, rmSync } from 'node:fs'
import { connect } from 'node:net'
import { join } from 'node:path'

let mavlink
try {
  mavlink = await import('node-mavlink')
} catch (error) {
  console.error(`node-mavlink is not installed (${error.code}): run \`npm ci\` in tools/ugv-run/tests/mavlink`)
  process.exit(1)
}
const { MavLinkPacketSplitter, MavLinkPacketParser, MavLinkProtocolV2, minimal, common } = mavlink

const args = {}
for (let i = 2; i + 1 < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1]
const STEPS = Number(args.steps ?? 3000)  // 3 s of simulated time
const QUIT = args.quit ?? null
const QUIT_AFTER = Number(args['quit-after'] ?? Infinity)
const TIMEOUT_S = QUIT === 'silent' ? 1 : 20
const PATIENCE_S = 0.2  // the lockstep's longest wait before a step runs with held controls
const GPS_RATE = 10
const STATE_RATE = 200  // asked for with MAV_CMD_SET_MESSAGE_INTERVAL
const work = args.work
rmSync(work, { recursive: true, force: true })
mkdirSync(work, { recursive: true })

let failures = 0
let checks = 0
function check(condition, message) {
  checks++
  if (!condition) {
    failures++
    if (failures <= 20) console.error('FAIL: ' + message)
  }
}

// ---- The simulator -------------------------------------------------------------
let command, commandArgs
if (args['ugv-run']) {
  command = args['ugv-run']
  commandArgs = [args.scenario, '--out', work, '--every', '1', '--duration', String(STEPS / 1000),
    '--mavlink-listen', '0', '--mavlink-gps-rate', String(GPS_RATE), '--mavlink-timeout', String(TIMEOUT_S),
    '--no-progress']
  if (args.library) commandArgs.push('--library', args.library)
  // More of ugv-run's options, e.g. the live view watching the run.
  if (args['ugv-run-options']) commandArgs.push(...args['ugv-run-options'].split(' '))
} else {
  command = args.driver
  commandArgs = ['--library', args.library, '--records', work, '--steps', String(STEPS), '--port', '0',
    '--timeout', '20', '--gps-rate', String(GPS_RATE)]
}
const simulator = spawn(command, commandArgs, { stdio: ['ignore', 'pipe', 'pipe'] })
let simulatorOutput = ''
const exited = new Promise(resolve => simulator.on('exit', (code, signal) => resolve({ code, signal })))
const watchdog = setTimeout(() => { console.error('FAIL: no end within 120 s'); simulator.kill('SIGKILL'); process.exit(1) }, 120000)

// The simulator says where it listens, on standard output or standard error.
const port = await new Promise((resolve, reject) => {
  const look = d => {
    simulatorOutput += d
    const m = /listening on [^\s]*:(\d+)/.exec(simulatorOutput)
    if (m) resolve(Number(m[1]))
  }
  simulator.stdout.on('data', look)
  simulator.stderr.on('data', look)
  simulator.on('exit', () => reject(new Error('the simulator ended before listening:\n' + simulatorOutput)))
})

// ---- The autopilot -------------------------------------------------------------
const REGISTRY = { ...minimal.REGISTRY, ...common.REGISTRY }
const protocol = new MavLinkProtocolV2(1, 1)
let sequence = 0
const socket = connect({ host: '127.0.0.1', port })
await new Promise(resolve => socket.on('connect', resolve))
socket.on('error', () => {})
let crcErrors = 0
const reader = socket
  .pipe(new MavLinkPacketSplitter({}, { onCrcError: () => { crcErrors++ } }))
  .pipe(new MavLinkPacketParser())

const heartbeat = new minimal.Heartbeat()
heartbeat.type = minimal.MavType.GENERIC
heartbeat.autopilot = minimal.MavAutopilot.GENERIC
heartbeat.mavlinkVersion = 3
socket.write(protocol.serialize(heartbeat, sequence++ & 0xff))
const interval = new common.CommandLong()
interval.targetSystem = 0
interval.targetComponent = 0
interval.command = common.MavCmd.SET_MESSAGE_INTERVAL
interval._param1 = common.HilStateQuaternion.MSG_ID
interval._param2 = 1e6 / STATE_RATE
for (const p of [3, 4, 5, 6, 7]) interval[`_param${p}`] = 0
interval.confirmation = 0
socket.write(protocol.serialize(interval, sequence++ & 0xff))

// Normalised left and right drive commands (channels 1 and 2) by time.
function route(seconds) {
  if (seconds < 1.0) return [0.06, 0.06]   // about 2 m/s ahead
  if (seconds < 1.8) return [0.08, -0.08]  // turn right on the spot
  return [0.06, 0.06]
}

const sensors = []
const gps = []
const states = []
let heartbeats = 0
const acks = []
reader.on('data', packet => {
  const clazz = REGISTRY[packet.header.msgid]
  if (!clazz) return
  const data = packet.protocol.data(packet.payload, clazz)
  if (clazz === common.HilSensor) {
    sensors.push(data)
    if (sensors.length > QUIT_AFTER) {
      if (QUIT === 'close') socket.destroy()
      return
    }
    const controls = new common.HilActuatorControls()
    controls.timeUsec = data.timeUsec
    controls.controls = new Array(16).fill(0)
    const [left, right] = route(Number(data.timeUsec) / 1e6)
    controls.controls[0] = left
    controls.controls[1] = right
    controls.mode = 0
    controls.flags = 0n
    socket.write(protocol.serialize(controls, sequence++ & 0xff))
  } else if (clazz === common.HilGps) {
    gps.push(data)
  } else if (clazz === common.HilStateQuaternion) {
    states.push(data)
  } else if (clazz === minimal.Heartbeat) {
    heartbeats++
  } else if (clazz === common.CommandAck) {
    acks.push(data)
  }
})

const { code, signal } = await exited
clearTimeout(watchdog)
socket.destroy()
const expectedCode = QUIT ? 4 : 0
check(code === expectedCode, `simulator exit status ${code} (${signal ?? 'no signal'}), expected ${expectedCode}:\n${simulatorOutput}`)
if (QUIT) {
  const reason = QUIT === 'close' ? 'closed the connection' : 'sent no HIL_ACTUATOR_CONTROLS'
  check(simulatorOutput.includes(reason) && simulatorOutput.includes('kept'),
    `no clear message ('${reason}', logs kept):\n${simulatorOutput}`)
}

// ---- Decoded messages against the logged records ---------------------------------
function readCsv(file) {
  const lines = readFileSync(file, 'utf8').trim().split('\n')
  const header = lines[0].split(',')
  return lines.slice(1).map(line => {
    const values = line.split(',')
    return Object.fromEntries(header.map((name, i) => [name, values[i]]))
  })
}
// Steps the simulator ran: all of them, or as its early end says.
const keptMatch = /logs of the (\d+) steps run kept/.exec(simulatorOutput)
const RAN = QUIT ? Number(keptMatch?.[1] ?? NaN) : STEPS
if (QUIT === 'close') check(RAN === QUIT_AFTER + 1, `ran ${RAN} steps, expected ${QUIT_AFTER + 1}`)
if (QUIT === 'silent') {
  const most = QUIT_AFTER + 1 + Math.ceil(TIMEOUT_S / PATIENCE_S)
  check(RAN >= QUIT_AFTER + 1 && RAN <= most, `ran ${RAN} steps, expected ${QUIT_AFTER + 1} to ${most}`)
}
// The link faults' windows from the events file: [first, last] steps and settings.
const linkFaults = []
if (existsSync(join(work, 'faults.csv'))) {
  const starts = new Map()
  for (const line of readFileSync(join(work, 'faults.csv'), 'utf8').trim().split('\n').slice(1)) {
    const [step, , event, fault, kind, settings] = line.split(',')
    if (!kind.startsWith('link_')) continue
    if (event === 'start') starts.set(fault, Number(step))
    else {
      const words = Object.fromEntries(settings.replace(/"/g, '').split(' ').map(w => w.split('=')))
      linkFaults.push({ kind, first: starts.get(fault), last: Number(step), messages: words.messages.split('+'),
        delaySteps: Math.round(Number(words.delay ?? 0) * 1000) })
    }
  }
}
const linkFault = (step, kind, messages) =>
  linkFaults.find(f => f.kind === kind && f.messages.includes(messages) && step >= f.first && step <= f.last)
const sensorRows = readCsv(join(work, 'sensors.csv'))
const gpsRows = readCsv(join(work, 'gps.csv'))
check(sensorRows.length === RAN, `sensors.csv has ${sensorRows.length} rows, expected ${RAN}`)
check(gpsRows.length === RAN, `gps.csv has ${gpsRows.length} rows, expected ${RAN}`)

// The records of every step but the last go out (the last has no step to
// command); after an early end the last step's records went out unanswered.
const expectedSensors = QUIT ? RAN : STEPS - 1
check(sensors.length === expectedSensors, `${sensors.length} HIL_SENSOR received, expected ${expectedSensors}`)
const gpsSteps = []  // the steps whose records went out with a HIL_GPS
for (let step = 1000 / GPS_RATE; step <= expectedSensors; step += 1000 / GPS_RATE) {
  if (!linkFault(step, 'link_drop', 'gps')) gpsSteps.push(step)
}
const expectedGps = gpsSteps.length
check(gps.length === expectedGps, `${gps.length} HIL_GPS received, expected ${expectedGps}`)
check(crcErrors === 0, `${crcErrors} frames with a wrong checksum`)
check(acks.length === 1 && acks[0].command === common.MavCmd.SET_MESSAGE_INTERVAL &&
  acks[0].result === common.MavResult.ACCEPTED, `message interval request acknowledged: ${JSON.stringify(acks)}`)
const expectedStates = Math.floor(expectedSensors * STATE_RATE / 1000)
check(states.length === expectedStates, `${states.length} HIL_STATE_QUATERNION received, expected ${expectedStates} (${STATE_RATE} Hz)`)
check(heartbeats > 0, 'no HEARTBEAT from the simulator')

const sensorFields = [
  ['xacc', 'accel_x_m_s2'], ['yacc', 'accel_y_m_s2'], ['zacc', 'accel_z_m_s2'],
  ['xgyro', 'gyro_x_rad_s'], ['ygyro', 'gyro_y_rad_s'], ['zgyro', 'gyro_z_rad_s'],
  ['xmag', 'mag_x_gauss'], ['ymag', 'mag_y_gauss'], ['zmag', 'mag_z_gauss'],
  ['absPressure', 'abs_pressure_hpa'], ['diffPressure', 'diff_pressure_hpa'],
  ['pressureAlt', 'pressure_altitude_m'], ['temperature', 'temperature_c'],
]
const byStep = new Map(sensorRows.map(r => [Number(r.step), r]))
sensors.forEach((m, i) => {
  const row = byStep.get(i + 1)
  if (!row) { check(false, `no record row for HIL_SENSOR ${i + 1}`); return }
  check(m.timeUsec === BigInt(row.timestamp_us), `HIL_SENSOR ${i + 1}: time_usec ${m.timeUsec} != ${row.timestamp_us}`)
  for (const [field, column] of sensorFields) {
    const expected = Math.fround(Number(row[column]))
    check(Object.is(m[field], expected), `HIL_SENSOR ${i + 1}: ${field} ${m[field]} != ${column} ${expected}`)
  }
  // Only the fields with a new sample: accelerometer, gyroscope and
  // magnetometer every 4 steps (250 Hz), pressures and temperature every 10
  // (100 Hz), from the first step on.
  const step = i + 1
  const delayed = linkFault(step, 'link_delay', 'sensors')
  const sampleStep = delayed ? Math.max(1, step - delayed.delaySteps) : step
  const sampled = linkFault(step, 'link_drop', 'sensors') ? 0
    : ((sampleStep - 1) % 4 === 0 ? 0x01ff : 0) | ((sampleStep - 1) % 10 === 0 ? 0x1e00 : 0)
  check(m.fieldsUpdated === (Number(row.fields_updated) & sampled),
    `HIL_SENSOR ${step}: fields_updated ${m.fieldsUpdated}, expected ${Number(row.fields_updated) & sampled}`)
})

const gpsFields = [
  ['lat', 'latitude_deg_e7'], ['lon', 'longitude_deg_e7'], ['alt', 'altitude_mm'], ['eph', 'eph_cm'],
  ['epv', 'epv_cm'], ['vel', 'ground_speed_cm_s'], ['vn', 'velocity_north_cm_s'], ['ve', 'velocity_east_cm_s'],
  ['vd', 'velocity_down_cm_s'], ['fixType', 'fix_type'], ['satellitesVisible', 'satellites_visible'],
]
const gpsByTime = new Map(gpsRows.map(r => [BigInt(r.timestamp_us), r]))
gps.forEach((m, i) => {
  const row = gpsByTime.get(m.timeUsec)
  if (!row) { check(false, `HIL_GPS ${i + 1}: no record at ${m.timeUsec} us`); return }
  check(Number(row.step) === gpsSteps[i], `HIL_GPS ${i + 1} came with step ${row.step}`)
  for (const [field, column] of gpsFields) {
    check(m[field] === Number(row[column]), `HIL_GPS ${i + 1}: ${field} ${m[field]} != ${column} ${row[column]}`)
  }
  check(m.cog === Number(row.course_cdeg) % 36000, `HIL_GPS ${i + 1}: cog ${m.cog}`)
})

// The true state against ugv-run's display log (the test host keeps none).
const displayFile = join(work, 'display.csv')
if (args['ugv-run']) {
  const displayByStep = new Map(readCsv(displayFile).map(r => [Number(r.step), r]))
  const f = v => Math.fround(Number(v))
  const cm = v => Math.round(f(v) * 100)
  states.forEach((m, i) => {
    const step = Number((m.timeUsec + 500n) / 1000n)  // the record time may fall 1 us short of the step
    const row = displayByStep.get(step)
    if (!row) { check(false, `HIL_STATE_QUATERNION ${i + 1}: no display row for step ${step}`); return }
    const q = [f(row.q0), f(row.q1), f(row.q2), f(row.q3)]
    check(m.attitudeQuaternion.every((v, j) => Object.is(v, q[j])), `state ${step}: quaternion ${m.attitudeQuaternion} != ${q}`)
    check(Object.is(m.rollspeed, f(row.roll_rate_rad_s)) && Object.is(m.pitchspeed, f(row.pitch_rate_rad_s)) &&
      Object.is(m.yawspeed, f(row.yaw_rate_rad_s)), `state ${step}: body rates`)
    check(m.vx === cm(row.velocity_north_m_s) && m.vy === cm(row.velocity_east_m_s) && m.vz === cm(row.velocity_down_m_s),
      `state ${step}: velocity ${m.vx} ${m.vy} ${m.vz}`)
    check(m.xacc === Math.round(f(row.body_accel_x_m_s2) / 9.80665 * 1000), `state ${step}: xacc ${m.xacc} mG`)
    check(Math.abs(m.alt - Math.round(Number(row.true_altitude_m) * 1000)) <= 1, `state ${step}: alt ${m.alt} mm`)
    // The GPS position differs from the truth by its error, well under a metre.
    const fix = gpsRows[step - 1]
    const heldOrDelayed = linkFaults.some(f => f.messages.includes('gps') && step >= f.first && step <= f.last)
    check(heldOrDelayed || Math.abs(m.lat - Number(fix.latitude_deg_e7)) < 100 && Math.abs(m.lon - Number(fix.longitude_deg_e7)) < 100,
      `state ${step}: position ${m.lat} ${m.lon} far from the GPS fix ${fix.latitude_deg_e7} ${fix.longitude_deg_e7}`)
  })
}

// The route was driven: the vehicle moved and turned.
if (gps.length >= 2 && !QUIT) {
  const first = gps[0], last = gps[gps.length - 1]
  const moved = Math.hypot((last.lat - first.lat) * 1.11e-2, (last.lon - first.lon) * 0.85e-2)  // m
  check(moved > 1.0, `the vehicle moved only ${moved.toFixed(2)} m`)
  check(gps.some(m => m.vel > 100), 'the GPS never saw 1 m/s')
}

console.log(`sensor messages ${sensors.length}, GPS messages ${gps.length}, state messages ${states.length}`)
console.log(failures === 0 ? `all ${checks} comparisons equal` : `${failures} of ${checks} comparisons failed`)
process.exit(failures === 0 ? 0 : 1)
