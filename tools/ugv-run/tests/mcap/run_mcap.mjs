// run_mcap.mjs - ugv-run's run.mcap read back with the official MCAP reader
// (@mcap/core, CRC checks on) and every message decoded with Foxglove's ROS 2
// deserialiser against the file's own schema, then compared with the CSV logs
// of the same run at the same step. The packages are those of tools/mcap/tests
// (its package.json and lock file; `npm ci` there installs them).
//
//   node run_mcap.mjs --ugv-run PATH --examples DIR --modules tools/mcap/tests --work DIR
//
// 1. A complete run with --every 1: channels, schemas, statistics and the
//    message count of every topic at its rate; every message equal to the
//    CSV values (exactly: the CSV carries every value in full precision).
//    With --every 3 the truth goes every 12th step, a log row each.
// 2. A run stopped by SIGINT: exit status 130 and a complete file (indexed
//    reader) of the steps run, equal to the CSV logs kept.
// 3. A run killed with SIGKILL: its run.mcap, in the staging folder, is a
//    prefix of the complete run's file, and the streaming reader reads every
//    complete chunk of it.
// Exit status 0 when every check passed.
import { spawn } from 'node:child_process'
import { existsSync, mkdirSync, readFileSync, rmSync } from 'node:fs'
import { open } from 'node:fs/promises'
import { createRequire } from 'node:module'
import { join, resolve } from 'node:path'

const args = {}
for (let i = 2; i + 1 < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1]

let mcap, rosmsg, serialization, zstd
try {
  const require = createRequire(join(resolve(args.modules), 'package.json'))
  mcap = require('@mcap/core')
  rosmsg = require('@foxglove/rosmsg')
  serialization = require('@foxglove/rosmsg2-serialization')
  const zstdModule = require('@foxglove/wasm-zstd')
  zstd = zstdModule.default ?? zstdModule
} catch (error) {
  console.error(`the reader packages are not installed (${error.code}): run \`npm ci\` in ${args.modules}`)
  process.exit(1)
}
await zstd.isLoaded
const decompressHandlers = { zstd: (buffer, size) => zstd.decompress(buffer, Number(size)) }

const work = resolve(args.work)
rmSync(work, { recursive: true, force: true })
mkdirSync(work, { recursive: true })
const square = join(args.examples, 'square.toml')

let failures = 0
let checks = 0
function check(condition, message) {
  checks++
  if (!condition) {
    failures++
    if (failures <= 30) console.error('FAIL: ' + message)
  }
  return condition
}

// ---- ugv-run ---------------------------------------------------------------------

function ugvRun(argv) {
  return spawn(args['ugv-run'], argv, { stdio: ['ignore', 'ignore', 'pipe'] })
}

function exited(child) {
  return new Promise((resolveExit) => {
    let stderr = ''
    child.stderr.on('data', (data) => { stderr += data })
    child.on('exit', (code, signal) => resolveExit({ code, signal, stderr }))
  })
}

const sleep = (ms) => new Promise((resolveSleep) => setTimeout(resolveSleep, ms))

// A real-time run, sent `signal` once its staging folder has run.mcap and
// `ms` more milliseconds have passed.
async function runUntil(out, signal, ms) {
  const child = ugvRun([square, '--out', out, '--every', '1', '--realtime', '--no-progress'])
  const done = exited(child)
  const staging = join(out, '..', `.${out.split('/').at(-1)}.partial-${child.pid}`)
  for (let waited = 0; !existsSync(join(staging, 'run.mcap')) && waited < 30_000; waited += 20) await sleep(20)
  await sleep(ms)
  child.kill(signal)
  return { ...(await done), staging }
}

// ---- The CSV logs ----------------------------------------------------------------

// The columns of the records' single-precision fields: written in the shortest
// form that reads back to the same float, so read back as a float.
const kFloatColumns = new Set([
  'velocity_north_m_s', 'velocity_east_m_s', 'velocity_down_m_s', 'position_north_f32_m', 'position_east_f32_m',
  'position_down_f32_m', 'roll_rad', 'pitch_rad', 'yaw_rad', 'q0', 'q1', 'q2', 'q3',
  ...Array.from({ length: 8 }, (_, k) => `channel${k + 1}_rpm`), 'body_accel_x_m_s2', 'body_accel_y_m_s2',
  'body_accel_z_m_s2', 'roll_rate_rad_s', 'pitch_rate_rad_s', 'yaw_rate_rad_s', 'accel_x_m_s2', 'accel_y_m_s2',
  'accel_z_m_s2', 'gyro_x_rad_s', 'gyro_y_rad_s', 'gyro_z_rad_s', 'mag_x_gauss', 'mag_y_gauss', 'mag_z_gauss',
  'abs_pressure_hpa', 'diff_pressure_hpa', 'pressure_altitude_m', 'temperature_c',
])

// name -> Map(step -> row object of numbers)
function readLogs(folder) {
  const logs = {}
  for (const name of ['display', 'sensors', 'gps', 'inputs']) {
    const [header, ...lines] = readFileSync(join(folder, `${name}.csv`), 'utf8').trimEnd().split('\n')
    const columns = header.split(',')
    // display.csv and sensors.csv share names only for double columns (step, time_s, terrain_down_m).
    const parse = columns.map((column) => (kFloatColumns.has(column) ? (t) => Math.fround(Number(t)) : Number))
    const rows = new Map()
    for (const line of lines) {
      const row = {}
      line.split(',').forEach((text, i) => { row[columns[i]] = parse[i](text) })
      rows.set(row.step, row)
    }
    logs[name] = rows
  }
  return logs
}

// ---- What each message must hold, from the CSV row of its step ----------------

const s = Math.SQRT2 / 2
const stampOf = (ns) => ({ sec: Math.floor(ns / 1e9), nanosec: ns % 1e9 })
const flu = (x, y, z) => ({ x, y: -y, z: -z })
const enu = (n, e, d) => ({ x: e, y: n, z: -d })
const zeros = (n) => Array(n).fill(0)

function orientation(d) {
  const [w, x, y, z] = [d.q0, d.q1, d.q2, d.q3]
  return { x: s * (x + y), y: s * (x - y), z: s * (w - z), w: s * (w + z) }
}

// The earth-frame velocity in body axes (the transpose of the body-to-NED
// rotation), as the mapping computes it.
function bodyVelocity(d) {
  const [w, x, y, z] = [d.q0, d.q1, d.q2, d.q3]
  const r = [[1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)],
    [2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)],
    [2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)]]
  const v = [d.velocity_north_m_s, d.velocity_east_m_s, d.velocity_down_m_s]
  return flu(r[0][0] * v[0] + r[1][0] * v[1] + r[2][0] * v[2], r[0][1] * v[0] + r[1][1] * v[1] + r[2][1] * v[2],
    r[0][2] * v[0] + r[1][2] * v[1] + r[2][2] * v[2])
}

function gpsStatus(fixType) {
  if (fixType <= 1) return -1
  if (fixType === 4) return 1
  if (fixType === 5 || fixType === 6) return 2
  return 0
}

const kOrigin = { latitude: 40.1540302, longitude: 116.2593683, altitude: 50.0 }  // square.toml

function expected(topic, ns, logs) {
  const step = ns / 1e6
  const d = logs.display.get(step)
  const m = logs.sensors.get(step)
  const g = logs.gps.get(step)
  const i = logs.inputs.get(step)
  const header = (frame) => ({ stamp: stampOf(ns), frame_id: frame })
  switch (topic) {
    case '/clock': return { clock: stampOf(ns) }
    case '/imu': return {
      header: header('base_link'), orientation: { x: 0, y: 0, z: 0, w: 1 }, orientation_covariance: [-1, ...zeros(8)],
      angular_velocity: flu(m.gyro_x_rad_s, m.gyro_y_rad_s, m.gyro_z_rad_s), angular_velocity_covariance: zeros(9),
      linear_acceleration: flu(m.accel_x_m_s2, m.accel_y_m_s2, m.accel_z_m_s2), linear_acceleration_covariance: zeros(9),
    }
    case '/imu/mag': {
      const gauss = flu(m.mag_x_gauss, m.mag_y_gauss, m.mag_z_gauss)
      return { header: header('base_link'), magnetic_field: { x: gauss.x * 1e-4, y: gauss.y * 1e-4, z: gauss.z * 1e-4 },
        magnetic_field_covariance: zeros(9) }
    }
    case '/baro/pressure': return { header: header('base_link'), fluid_pressure: m.abs_pressure_hpa * 100, variance: 0 }
    case '/baro/temperature': return { header: header('base_link'), temperature: m.temperature_c, variance: 0 }
    case '/gps/fix': {
      const h = g.eph_cm / 100
      const v = g.epv_cm / 100
      return { header: header('base_link'), status: { status: gpsStatus(g.fix_type), service: 1 },
        latitude: g.latitude_deg_e7 / 1e7, longitude: g.longitude_deg_e7 / 1e7, altitude: g.altitude_mm / 1000,
        position_covariance: [h * h, 0, 0, 0, h * h, 0, 0, 0, v * v], position_covariance_type: 2 }
    }
    case '/gps/vel': return { header: header('map'), twist: {
      linear: enu(g.velocity_north_cm_s / 100, g.velocity_east_cm_s / 100, g.velocity_down_cm_s / 100),
      angular: { x: 0, y: 0, z: 0 } } }
    case '/odom': return { header: header('map'), child_frame_id: 'base_link',
      pose: { pose: { position: enu(d.position_north_m, d.position_east_m, d.position_down_m), orientation: orientation(d) },
        covariance: zeros(36) },
      twist: { twist: { linear: bodyVelocity(d), angular: flu(d.roll_rate_rad_s, d.pitch_rate_rad_s, d.yaw_rate_rad_s) },
        covariance: zeros(36) } }
    case '/tf': return { transforms: [{ header: header('map'), child_frame_id: 'base_link', transform: {
      translation: enu(d.position_north_m, d.position_east_m, d.position_down_m), rotation: orientation(d) } }] }
    case '/joint_states': return { header: header('base_link'),
      name: Array.from({ length: 8 }, (_, k) => `channel_${k + 1}`), position: [],
      velocity: Array.from({ length: 8 }, (_, k) => d[`channel${k + 1}_rpm`] * (Math.PI / 30)), effort: [] }
    case '/commands': return { header: header('base_link'), name: Array.from({ length: 16 }, (_, k) => `command_${k}`),
      position: Array.from({ length: 16 }, (_, k) => i[`command_${k}`]), velocity: [], effort: [] }
    case '/data': return { header: header('base_link'), name: Array.from({ length: 32 }, (_, k) => `data_${k}`),
      position: Array.from({ length: 32 }, (_, k) => i[`data_${k}`]), velocity: [], effort: [] }
    case '/origin': return { header: header('map'), status: { status: 0, service: 1 }, ...kOrigin,
      position_covariance: zeros(9), position_covariance_type: 0 }
  }
  throw new Error(`no expectation for ${topic}`)
}

// Exact equality: typed arrays as arrays, numbers by Object.is (so -0 != 0).
function differences(actual, wanted, path, out) {
  if (ArrayBuffer.isView(actual)) actual = Array.from(actual)
  if (typeof wanted === 'number') {
    if (!Object.is(Number(actual), wanted)) out.push(`${path}: ${String(actual)} instead of ${wanted}`)
  } else if (Array.isArray(wanted)) {
    if (!Array.isArray(actual) || actual.length !== wanted.length) {
      out.push(`${path}: length ${actual?.length} instead of ${wanted.length}`)
    } else {
      wanted.forEach((value, k) => differences(actual[k], value, `${path}[${k}]`, out))
    }
  } else if (wanted !== null && typeof wanted === 'object') {
    const keys = Object.keys(wanted).sort()
    const actualKeys = actual !== null && typeof actual === 'object' ? Object.keys(actual).sort() : []
    if (actualKeys.join() !== keys.join()) out.push(`${path}: fields ${actualKeys} instead of ${keys}`)
    for (const key of keys) differences(actual?.[key], wanted[key], `${path}.${key}`, out)
  } else if (actual !== wanted) {
    out.push(`${path}: ${actual} instead of ${wanted}`)
  }
  return out
}

// ---- Reading ----------------------------------------------------------------------

const kTypes = {
  '/clock': 'rosgraph_msgs/msg/Clock', '/imu': 'sensor_msgs/msg/Imu', '/imu/mag': 'sensor_msgs/msg/MagneticField',
  '/baro/pressure': 'sensor_msgs/msg/FluidPressure', '/baro/temperature': 'sensor_msgs/msg/Temperature',
  '/gps/fix': 'sensor_msgs/msg/NavSatFix', '/gps/vel': 'geometry_msgs/msg/TwistStamped', '/odom': 'nav_msgs/msg/Odometry',
  '/tf': 'tf2_msgs/msg/TFMessage', '/joint_states': 'sensor_msgs/msg/JointState', '/commands': 'sensor_msgs/msg/JointState',
  '/data': 'sensor_msgs/msg/JointState', '/origin': 'sensor_msgs/msg/NavSatFix',
}
const kTruthTopics = ['/clock', '/odom', '/tf', '/joint_states', '/commands', '/data']

// Messages per topic in a run of `steps` steps whose truth goes every `truthPeriod` steps.
function expectedCounts(steps, truthPeriod) {
  const counts = { '/origin': 1 }
  for (const topic of ['/imu', '/imu/mag']) counts[topic] = Math.floor((steps - 1) / 4) + 1
  for (const topic of ['/baro/pressure', '/baro/temperature']) counts[topic] = Math.floor((steps - 1) / 10) + 1
  for (const topic of ['/gps/fix', '/gps/vel']) counts[topic] = Math.floor((steps - 1) / 200) + 1
  for (const topic of kTruthTopics) counts[topic] = Math.floor(steps / truthPeriod)
  return counts
}

function readersOf(channels, schemas) {
  const readers = new Map()
  for (const [id, channel] of channels) {
    const schema = schemas.get(channel.schemaId)
    readers.set(id, new serialization.MessageReader(rosmsg.parse(new TextDecoder().decode(schema.data), { ros2: true })))
  }
  return readers
}

async function readIndexed(path) {
  const handle = await open(path, 'r')
  try {
    const readable = {
      size: async () => BigInt((await handle.stat()).size),
      read: async (offset, size) => {
        const buffer = new Uint8Array(Number(size))
        await handle.read(buffer, 0, buffer.length, Number(offset))
        return buffer
      },
    }
    const reader = await mcap.McapIndexedReader.Initialize({ readable, decompressHandlers })
    const messages = []
    for await (const message of reader.readMessages({ validateCrcs: true })) messages.push(message)
    return { reader, messages }
  } finally {
    await handle.close()
  }
}

// Checks the file's channels and schemas, and each message against the CSV
// logs (when given); returns the count of messages per topic.
function checkMessages(label, messages, channels, schemas, logs) {
  const topics = [...channels.values()].map((c) => c.topic).sort()
  check(topics.join() === Object.keys(kTypes).sort().join(), `${label}: channels ${topics}`)
  for (const channel of channels.values()) {
    const schema = schemas.get(channel.schemaId)
    check(channel.messageEncoding === 'cdr' && schema?.encoding === 'ros2msg' && schema?.name === kTypes[channel.topic],
      `${label} ${channel.topic}: ${channel.messageEncoding} ${schema?.encoding} ${schema?.name}`)
  }
  const readers = readersOf(channels, schemas)
  const counts = {}
  let compared = 0
  for (const message of messages) {
    const topic = channels.get(message.channelId).topic
    const count = counts[topic] ?? 0
    counts[topic] = count + 1
    check(message.sequence === count && message.publishTime === message.logTime,
      `${label} ${topic}#${count}: sequence ${message.sequence}, publish time ${message.publishTime}`)
    if (!logs) continue
    const ns = Number(message.logTime)
    if (topic !== '/origin' && !logs.display.has(ns / 1e6)) {
      // Only the sensors go at steps without a log row; the truth always has one.
      check(!kTruthTopics.includes(topic), `${label} ${topic} at ${ns} ns: no log row of that step`)
      continue
    }
    const decoded = readers.get(message.channelId).readMessage(message.data)
    const diff = differences(decoded, expected(topic, ns, logs), `${label} ${topic} at ${ns} ns`, [])
    check(diff.length === 0, diff.slice(0, 3).join('; '))
    compared++
  }
  return { counts, compared }
}

function checkCounts(label, counts, steps, truthPeriod) {
  const wanted = expectedCounts(steps, truthPeriod)
  for (const topic of Object.keys(kTypes)) {
    check(counts[topic] === wanted[topic], `${label} ${topic}: ${counts[topic]} messages, not ${wanted[topic]}`)
  }
}

// ---- 1. Complete runs -----------------------------------------------------------

const kSteps = 12000
const full = join(work, 'full')
for (const [every, truthPeriod, out] of [[1, 10, full], [3, 12, join(work, 'every-3')]]) {
  const result = await exited(ugvRun([square, '--duration', String(kSteps / 1000), '--every', String(every),
    '--out', out, '--quiet']))
  if (!check(result.code === 0, `--every ${every}: exit ${result.code} ${result.signal}: ${result.stderr}`)) process.exit(1)
  const label = `--every ${every}`
  const { reader, messages } = await readIndexed(join(out, 'run.mcap'))
  check(reader.header.profile === 'ros2' && reader.header.library === 'ugv-run (ugv_mcap)',
    `${label}: header ${JSON.stringify(reader.header)}`)
  check(reader.schemasById.size === new Set(Object.values(kTypes)).size, `${label}: ${reader.schemasById.size} schemas`)
  const { counts, compared } = checkMessages(label, messages, reader.channelsById, reader.schemasById, readLogs(out))
  checkCounts(label, counts, kSteps, truthPeriod)
  check(every !== 1 || compared === messages.length, `${label}: ${compared} of ${messages.length} messages compared`)
  check(reader.statistics.messageCount === BigInt(messages.length), `${label}: statistics ${reader.statistics.messageCount}`)
  for (const [id, count] of reader.statistics.channelMessageCounts) {
    const topic = reader.channelsById.get(id).topic
    check(count === BigInt(counts[topic]), `${label} ${topic}: ${count} messages in the statistics`)
  }
  console.log(`${label}: ${messages.length} messages in ${reader.chunkIndexes.length} chunks, ${compared} compared ` +
    'with the CSV rows of their steps')
}

// ---- 2. Ctrl-C ----------------------------------------------------------------------

{
  const out = join(work, 'interrupted')
  const result = await runUntil(out, 'SIGINT', 1500)
  check(result.code === 130, `SIGINT: exit ${result.code} ${result.signal}: ${result.stderr}`)
  const steps = Number(/after (\d+) steps/.exec(result.stderr)?.[1] ?? /logs of the (\d+) steps/.exec(result.stderr)?.[1])
  check(steps > 1000 && steps < 60000, `SIGINT: ${steps} steps run`)
  try {
    const { reader, messages } = await readIndexed(join(out, 'run.mcap'))
    const { counts, compared } = checkMessages('SIGINT', messages, reader.channelsById, reader.schemasById, readLogs(out))
    checkCounts('SIGINT', counts, steps, 10)
    check(compared === messages.length, `SIGINT: ${compared} of ${messages.length} messages compared`)
    console.log(`SIGINT after ${steps} steps: complete, ${messages.length} messages, each equal to the CSV logs`)
  } catch (error) {
    check(false, `SIGINT: ${error.message}`)
  }
}

// ---- 3. SIGKILL -------------------------------------------------------------------

{
  const out = join(work, 'killed')
  const result = await runUntil(out, 'SIGKILL', 3000)
  check(result.signal === 'SIGKILL', `SIGKILL: exit ${result.code} ${result.signal}`)
  check(!existsSync(out), 'SIGKILL: the run folder was put in place')
  const killedBytes = readFileSync(join(result.staging, 'run.mcap'))
  const fullBytes = readFileSync(join(full, 'run.mcap'))
  check(killedBytes.length < fullBytes.length && Buffer.compare(killedBytes, fullBytes.subarray(0, killedBytes.length)) === 0,
    `SIGKILL: the file (${killedBytes.length} bytes) is not a prefix of the complete run's`)
  const reader = new mcap.McapStreamReader({ includeChunks: true, decompressHandlers, validateCrcs: true })
  reader.append(killedBytes)
  const channels = new Map()
  const schemas = new Map()
  const messages = []
  let chunks = 0
  try {
    for (let record; (record = reader.nextRecord());) {
      if (record.type === 'Chunk') chunks++
      else if (record.type === 'Channel') channels.set(record.id, record)
      else if (record.type === 'Schema') schemas.set(record.id, record)
      else if (record.type === 'Message') messages.push(record)
    }
  } catch (error) {
    check(false, `SIGKILL: the stream reader failed: ${error.message}`)
  }
  check(chunks >= 2 && messages.length > 0, `SIGKILL: ${chunks} chunks, ${messages.length} messages`)
  check(!reader.done(), 'SIGKILL: a file without a footer read as complete')
  // Every message of the complete chunks, as in the complete run (whose logs are at every step too).
  const { counts, compared } = checkMessages('SIGKILL', messages, channels, schemas, readLogs(full))
  check(compared === messages.length, `SIGKILL: ${compared} of ${messages.length} messages compared`)
  console.log(`SIGKILL: ${messages.length} messages of ${chunks} complete chunks read from the staging folder ` +
    `(${counts['/imu']} IMU samples)`)
}

console.log(`${checks - failures} passed, ${failures} failed`)
process.exit(failures === 0 ? 0 : 1)
