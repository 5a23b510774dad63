// read_back.mjs - reads the MCAP writer's files with the official TypeScript
// reader (@mcap/core, CRC checks on) and decodes every message with Foxglove's
// ROS 2 deserialiser against the file's own ros2msg schema.
//
//   node read_back.mjs --writer PATH/mcap_sample_writer --work DIR
//
// 1. Complete files (zstd, lz4, uncompressed chunks), McapIndexedReader:
//    header, every channel and schema, the statistics, every message's log
//    time, sequence and decoded value against the writer's topics.json.
// 2. The zstd file through McapStreamReader, whole and cut at every chunk
//    boundary and inside every chunk: a cut file yields exactly the messages of
//    its complete chunks, without an error.
// 3. A writer killed with SIGKILL after three chunks: its file is a prefix of
//    the complete one and the stream reader recovers the three chunks.
// 4. A writer ended by SIGINT closes its file: the indexed reader opens it.
// Exit status 0 when every check passed.
import { spawn } from 'node:child_process'
import { mkdirSync, readFileSync, rmSync } from 'node:fs'
import { open } from 'node:fs/promises'
import { createInterface } from 'node:readline'
import { join } from 'node:path'

let mcap, rosmsg, serialization, zstd, lz4
try {
  mcap = await import('@mcap/core')
  rosmsg = await import('@foxglove/rosmsg')
  serialization = await import('@foxglove/rosmsg2-serialization')
  zstd = (await import('@foxglove/wasm-zstd')).default
  lz4 = (await import('@foxglove/wasm-lz4')).default
} catch (error) {
  console.error(`the reader packages are not installed (${error.code}): run \`npm ci\` in tools/mcap/tests`)
  process.exit(1)
}
await zstd.isLoaded
await lz4.isLoaded
const decompressHandlers = {
  zstd: (buffer, size) => zstd.decompress(buffer, Number(size)),
  lz4: (buffer, size) => lz4(buffer, Number(size)),
}

const args = {}
for (let i = 2; i + 1 < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1]
const work = args.work
rmSync(work, { recursive: true, force: true })
mkdirSync(work, { recursive: true })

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

// ---- The writer ----------------------------------------------------------------

function run(argv) {
  return new Promise((resolve, reject) => {
    const child = spawn(args.writer, argv, { stdio: ['ignore', 'pipe', 'inherit'] })
    let out = ''
    child.stdout.on('data', (data) => { out += data })
    child.on('error', reject)
    child.on('exit', (code, signal) => resolve({ code, signal, out }))
  })
}

// Starts the writer, waits for a stdout line matching `ready`, then sends `signal`.
function runUntil(argv, ready, signal) {
  return new Promise((resolve, reject) => {
    const child = spawn(args.writer, argv, { stdio: ['ignore', 'pipe', 'inherit'] })
    let readyLine = null
    const timer = setTimeout(() => child.kill('SIGKILL'), 60_000)
    createInterface({ input: child.stdout }).on('line', (line) => {
      if (readyLine === null && ready.test(line)) {
        readyLine = line
        child.kill(signal)
      }
    })
    child.on('error', reject)
    child.on('exit', (code, exitSignal) => {
      clearTimeout(timer)
      resolve({ code, signal: exitSignal, readyLine })
    })
  })
}

const written = await run(['--out', work])
if (!check(written.code === 0, `sample_writer --out exited with ${written.code} ${written.signal}`)) process.exit(1)
process.stdout.write(written.out)
const expected = JSON.parse(readFileSync(join(work, 'topics.json'), 'utf8'))

const kTypes = {
  '/clock': 'rosgraph_msgs/msg/Clock',
  '/imu': 'sensor_msgs/msg/Imu',
  '/imu/mag': 'sensor_msgs/msg/MagneticField',
  '/baro/pressure': 'sensor_msgs/msg/FluidPressure',
  '/baro/temperature': 'sensor_msgs/msg/Temperature',
  '/gps/fix': 'sensor_msgs/msg/NavSatFix',
  '/gps/vel': 'geometry_msgs/msg/TwistStamped',
  '/odom': 'nav_msgs/msg/Odometry',
  '/tf': 'tf2_msgs/msg/TFMessage',
  '/joint_states': 'sensor_msgs/msg/JointState',
  '/commands': 'sensor_msgs/msg/JointState',
  '/data': 'sensor_msgs/msg/JointState',
  '/origin': 'sensor_msgs/msg/NavSatFix',
}
const expectedByTopic = new Map()
for (const entry of expected) {
  if (!expectedByTopic.has(entry.topic)) expectedByTopic.set(entry.topic, [])
  expectedByTopic.get(entry.topic).push(entry)
}
check(expectedByTopic.size === Object.keys(kTypes).length, `topics.json has ${expectedByTopic.size} topics`)

// ---- Comparing decoded messages -----------------------------------------------

// Exact equality: typed arrays as arrays, numbers by Object.is (so -0 != 0).
function differences(actual, wanted, path, out) {
  if (ArrayBuffer.isView(actual)) actual = Array.from(actual)
  if (typeof wanted === 'number') {
    if (!Object.is(Number(actual), wanted) || (typeof actual !== 'number' && typeof actual !== 'bigint')) {
      out.push(`${path}: ${String(actual)} instead of ${wanted}`)
    }
  } else if (Array.isArray(wanted)) {
    if (!Array.isArray(actual) || actual.length !== wanted.length) {
      out.push(`${path}: length ${actual?.length} instead of ${wanted.length}`)
    } else {
      wanted.forEach((value, i) => differences(actual[i], value, `${path}[${i}]`, out))
    }
  } else if (wanted !== null && typeof wanted === 'object') {
    const keys = Object.keys(wanted)
    const actualKeys = actual !== null && typeof actual === 'object' ? Object.keys(actual) : []
    if (actualKeys.join() !== keys.join()) out.push(`${path}: fields ${actualKeys} instead of ${keys}`)
    for (const key of keys) differences(actual?.[key], wanted[key], `${path}.${key}`, out)
  } else if (actual !== wanted) {
    out.push(`${path}: ${actual} instead of ${wanted}`)
  }
  return out
}

function readersOf(channels, schemas) {
  const readers = new Map()
  for (const [id, channel] of channels) {
    const schema = schemas.get(channel.schemaId)
    const definitions = rosmsg.parse(new TextDecoder().decode(schema.data), { ros2: true })
    readers.set(id, new serialization.MessageReader(definitions))
  }
  return readers
}

// Checks messages (in file or log-time order) against topics.json by topic
// and sequence; `limit` skips messages past the expected ones (the SIGINT run).
function checkMessages(label, messages, channels, readers, { limit = Infinity } = {}) {
  const seen = new Map()
  let compared = 0
  for (const message of messages) {
    const channel = channels.get(message.channelId)
    const topic = channel.topic
    const list = expectedByTopic.get(topic) ?? []
    const count = seen.get(topic) ?? 0
    seen.set(topic, count + 1)
    if (!check(message.sequence === count, `${label} ${topic}: sequence ${message.sequence} where ${count} was next`)) continue
    if (count >= list.length || message.logTime >= limit) continue
    const want = list[count]
    check(message.logTime === BigInt(want.log_time) && message.publishTime === message.logTime,
      `${label} ${topic}#${count}: log time ${message.logTime}, publish time ${message.publishTime}, not ${want.log_time}`)
    const reader = readers.get(message.channelId)
    const decoded = reader.readMessage(message.data)
    check(!reader.lastReadHadTrailingBytes(), `${label} ${topic}#${count}: trailing bytes after the message`)
    const diff = differences(decoded, want.message, `${label} ${topic}#${count}`, [])
    check(diff.length === 0, diff.slice(0, 3).join('; '))
    compared++
  }
  return { seen, compared }
}

// ---- 1. Complete files, indexed reader ------------------------------------------

function fileReadable(handle) {
  return {
    size: async () => BigInt((await handle.stat()).size),
    read: async (offset, size) => {
      const buffer = new Uint8Array(Number(size))
      await handle.read(buffer, 0, buffer.length, Number(offset))
      return buffer
    },
  }
}

async function readIndexed(path) {
  const handle = await open(path, 'r')
  try {
    const reader = await mcap.McapIndexedReader.Initialize({ readable: fileReadable(handle), decompressHandlers })
    const messages = []
    for await (const message of reader.readMessages({ validateCrcs: true })) messages.push(message)
    return { reader, messages }
  } finally {
    await handle.close()
  }
}

const countsByTopic = Object.fromEntries([...expectedByTopic].map(([topic, list]) => [topic, list.length]))
for (const compression of ['zstd', 'lz4', 'none']) {
  const label = `topics-${compression}`
  const { reader, messages } = await readIndexed(join(work, `${label}.mcap`))
  check(reader.header.profile === 'ros2' && reader.header.library === 'ugv_mcap sample_writer',
    `${label}: header ${JSON.stringify(reader.header)}`)
  const topics = [...reader.channelsById.values()].map((c) => c.topic).sort()
  check(topics.join() === Object.keys(kTypes).sort().join(), `${label}: channels ${topics}`)
  for (const channel of reader.channelsById.values()) {
    const schema = reader.schemasById.get(channel.schemaId)
    check(channel.messageEncoding === 'cdr' && schema?.encoding === 'ros2msg' && schema?.name === kTypes[channel.topic],
      `${label} ${channel.topic}: ${channel.messageEncoding} ${schema?.encoding} ${schema?.name}`)
    check(channel.metadata.size === 1 && channel.metadata.get('offered_qos_profiles') === '',
      `${label} ${channel.topic}: metadata ${[...channel.metadata]}`)
  }
  check(reader.schemasById.size === new Set(Object.values(kTypes)).size, `${label}: ${reader.schemasById.size} schemas`)
  const statistics = reader.statistics
  check(statistics.messageCount === BigInt(expected.length), `${label}: ${statistics.messageCount} messages in the statistics`)
  check(statistics.chunkCount === reader.chunkIndexes.length && statistics.chunkCount > 10,
    `${label}: ${statistics.chunkCount} chunks, ${reader.chunkIndexes.length} chunk indexes`)
  for (const [id, count] of statistics.channelMessageCounts) {
    const topic = reader.channelsById.get(id).topic
    check(count === BigInt(countsByTopic[topic]), `${label} ${topic}: ${count} messages in the statistics`)
  }
  check(reader.chunkIndexes.every((chunk) => chunk.compression === (compression === 'none' ? '' : compression)),
    `${label}: chunk compressions ${[...new Set(reader.chunkIndexes.map((c) => c.compression))]}`)
  check(messages.length === expected.length, `${label}: ${messages.length} messages read`)
  const { compared } = checkMessages(label, messages, reader.channelsById, readersOf(reader.channelsById, reader.schemasById))
  check(compared === expected.length, `${label}: ${compared} messages compared`)
  console.log(`${label}: ${messages.length} messages in ${reader.chunkIndexes.length} chunks read and compared`)
}

// ---- 2. Streaming reader, whole and cut ------------------------------------------

// Every record of `bytes`; `chunkOf` numbers each message by its chunk.
function stream(bytes) {
  const reader = new mcap.McapStreamReader({ includeChunks: true, decompressHandlers, validateCrcs: true })
  reader.append(bytes)
  const channels = new Map()
  const schemas = new Map()
  const messages = []
  let chunk = -1
  for (let record; (record = reader.nextRecord());) {
    if (record.type === 'Chunk') chunk++
    else if (record.type === 'Channel') channels.set(record.id, record)
    else if (record.type === 'Schema') schemas.set(record.id, record)
    else if (record.type === 'Message') messages.push({ ...record, chunk })
  }
  return { reader, channels, schemas, messages }
}

const fullBytes = readFileSync(join(work, 'topics-zstd.mcap'))
const full = stream(fullBytes)
check(full.reader.done() && full.reader.bytesRemaining() === 0, 'stream of the complete file: not done')
check(full.messages.length === expected.length, `stream: ${full.messages.length} messages`)
checkMessages('stream', full.messages, full.channels, readersOf(full.channels, full.schemas))

const { reader: indexed } = await readIndexed(join(work, 'topics-zstd.mcap'))
const chunkIndexes = [...indexed.chunkIndexes].sort((a, b) => Number(a.chunkStartOffset - b.chunkStartOffset))
let cuts = 0
chunkIndexes.forEach((chunk, i) => {
  const start = Number(chunk.chunkStartOffset)
  const end = start + Number(chunk.chunkLength)
  const afterIndexes = end + Number(chunk.messageIndexLength)
  const before = full.messages.filter((m) => m.chunk < i).length
  const through = full.messages.filter((m) => m.chunk <= i).length
  for (const [cut, count, where] of [[start + Math.floor(Number(chunk.chunkLength) / 2), before, 'inside'],
    [end, through, 'right after'], [afterIndexes, through, 'after the message indexes of']]) {
    let result
    try {
      result = stream(fullBytes.subarray(0, cut))
    } catch (error) {
      check(false, `cut ${where} chunk ${i} (at ${cut}): ${error.message}`)
      continue
    }
    check(result.messages.length === count, `cut ${where} chunk ${i}: ${result.messages.length} messages, not ${count}`)
    check(!result.reader.done(), `cut ${where} chunk ${i}: reader done`)
    check(result.messages.every((m, k) => Buffer.compare(m.data, full.messages[k].data) === 0 &&
      m.logTime === full.messages[k].logTime), `cut ${where} chunk ${i}: messages differ`)
    cuts++
  }
})
console.log(`stream: the complete file and ${cuts} cuts at and inside ${chunkIndexes.length} chunks`)

// ---- 3. Killed with SIGKILL ------------------------------------------------------

const killedPath = join(work, 'killed.mcap')
const killed = await runUntil(['--stop-after-chunks', '3', killedPath], /^chunks 3 messages \d+$/, 'SIGKILL')
check(killed.signal === 'SIGKILL' && killed.readyLine !== null, `killed writer: ${killed.code} ${killed.signal}`)
const onDisk = Number(killed.readyLine?.split(' ')[3])
const killedBytes = readFileSync(killedPath)
check(killedBytes.length < fullBytes.length && Buffer.compare(killedBytes, fullBytes.subarray(0, killedBytes.length)) === 0,
  `killed file (${killedBytes.length} bytes) is not a prefix of the complete one`)
const recovered = stream(killedBytes)
check(recovered.reader.bytesRemaining() === 0, `killed file: ${recovered.reader.bytesRemaining()} bytes of a partial record`)
check(recovered.messages.length === onDisk && new Set(recovered.messages.map((m) => m.chunk)).size === 3,
  `killed file: ${recovered.messages.length} messages in ${new Set(recovered.messages.map((m) => m.chunk)).size} chunks, ${onDisk} on disk at the kill`)
checkMessages('killed', recovered.messages, recovered.channels, readersOf(recovered.channels, recovered.schemas))
let indexedError = null
try {
  await readIndexed(killedPath)
} catch (error) {
  indexedError = error
}
check(indexedError !== null, 'killed file: the indexed reader opened a file without footer')
console.log(`killed: ${recovered.messages.length} messages of 3 complete chunks recovered by the stream reader`)

// ---- 4. Ended by SIGINT ----------------------------------------------------------

const interruptedPath = join(work, 'interrupted.mcap')
const interrupted = await runUntil(['--until-interrupt', interruptedPath], /^running$/, 'SIGINT')
check(interrupted.code === 0 && interrupted.readyLine !== null, `interrupted writer: ${interrupted.code} ${interrupted.signal}`)
try {
  const { reader, messages } = await readIndexed(interruptedPath)
  check(messages.length > 0 && BigInt(messages.length) === reader.statistics.messageCount,
    `interrupted: ${messages.length} messages read, ${reader.statistics.messageCount} in the statistics`)
  const { compared } = checkMessages('interrupted', messages, reader.channelsById,
    readersOf(reader.channelsById, reader.schemasById), { limit: BigInt(expected.at(-1).log_time) + 1n })
  console.log(`interrupted: complete, ${messages.length} messages in ${reader.chunkIndexes.length} chunks (${compared} compared)`)
} catch (error) {
  check(false, `interrupted: ${error.message}`)
}

console.log(`${checks - failures} passed, ${failures} failed`)
process.exit(failures === 0 ? 0 : 1)
