// codec_cross_check.mjs - the library's message codecs against node-mavlink,
// an independent implementation, over UDP on 127.0.0.1: for every message the
// library knows (the echo lists them), node-mavlink encodes it with field
// values of every kind (extension fields set, and again left zero so that the
// payload is truncated), the echo (tests/codec_echo.cpp) decodes it, prints
// its field values and encodes it again. Passes when the printed values are
// node's, the frame that comes back is byte for byte node's own, and node
// decodes it to the same message.
//
//   node codec_cross_check.mjs --echo PATH
import { spawn } from 'node:child_process'
import { createSocket } from 'node:dgram'
import { createInterface } from 'node:readline'

const args = {}
for (let i = 2; i + 1 < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1]

let mavlink
try {
  mavlink = await import('node-mavlink')
} catch (error) {
  console.error(`node-mavlink is not installed (${error.code}): run \`npm ci\` in tools/ugv-run/tests/mavlink`)
  process.exit(1)
}
const { MavLinkProtocolV2, MavLinkPacketSplitter, MavLinkPacketParser, minimal, common, standard, ardupilotmega } = mavlink
const REGISTRY = { ...ardupilotmega.REGISTRY, ...common.REGISTRY, ...standard.REGISTRY, ...minimal.REGISTRY }

let failures = 0
let checks = 0
function check(condition, message) {
  checks++
  if (!condition) {
    failures++
    console.error('FAIL: ' + message)
  }
}

// Deterministic values that every side represents exactly.
let state = 12345
function next() {
  state = (state * 1103515245 + 12345) % 2147483648
  return state
}
function valueOf(type) {
  const r = next()
  switch (type) {
    case 'uint8_t': return 1 + r % 255
    case 'int8_t': return (r % 255) - 127 || 5
    case 'uint16_t': return 1 + r % 65535
    case 'int16_t': return (r % 65535) - 32767 || 7
    case 'uint32_t': return 1 + r * 2 % 4294967295
    case 'int32_t': return (r % 2147483647) - 1073741823 || 9
    case 'uint64_t': return (BigInt(r) << 33n) + BigInt(next()) + 1n
    case 'int64_t': return -((BigInt(r) << 20n) + 3n)
    case 'float': return Math.fround((r % 200001 - 100000) / 64)
    case 'double': return (r % 200001 - 100000) / 64
    case 'char': return String.fromCharCode(65 + r % 26)
    default: throw new Error(`no value for ${type}`)
  }
}
function fill(clazz, extensions) {
  const message = new clazz()
  for (const field of clazz.FIELDS) {
    const element = field.type.replace('[]', '').replace('_mavlink_version', '')
    let value
    if (field.type === 'char[]') {
      value = Array.from({ length: Math.min(field.length, 5 + next() % field.length) }, () => valueOf('char')).join('')
    } else if (field.type.endsWith('[]')) {
      value = Array.from({ length: field.length }, () => valueOf(element))
    } else {
      value = valueOf(element)
    }
    if (field.extension && !extensions) value = field.type === 'char[]' ? '' : Array.isArray(value) ? value.map(() => 0) : typeof value === 'bigint' ? 0n : 0
    message[field.name] = value
  }
  return message
}
// The node message's values in wire order, as the echo prints them.
function expectedValues(clazz, message) {
  const out = []
  for (const field of clazz.FIELDS) {
    const value = message[field.name]
    if (field.type === 'char[]') out.push(`"${value}"`)
    else if (Array.isArray(value)) out.push(...value.map(String))
    else out.push(String(value))
  }
  return out
}
function sameNumbers(printed, expected, field) {
  if (printed.length !== expected.length) return false
  return printed.every((text, i) => text === expected[i] || (!text.startsWith('"') && Number(text) === Number(expected[i])))
}

const echo = spawn(args.echo, ['1000'], { stdio: ['ignore', 'pipe', 'inherit'] })
const lines = createInterface({ input: echo.stdout })
const pending = []
const waiting = []
lines.on('line', line => {
  const value = JSON.parse(line)
  if (waiting.length > 0) waiting.shift()(value)
  else pending.push(value)
})
const nextLine = () => new Promise((resolve, reject) => {
  if (pending.length > 0) { resolve(pending.shift()); return }
  const timer = setTimeout(() => reject(new Error('no answer from the echo within 10 s')), 10000)
  waiting.push(value => { clearTimeout(timer); resolve(value) })
})
const watchdog = setTimeout(() => { console.error('FAIL: no end within 100 s'); echo.kill('SIGKILL'); process.exit(1) }, 100000)

const { port, ids } = await nextLine()
const udp = createSocket('udp4')
await new Promise(resolve => udp.bind(0, '127.0.0.1', resolve))
const frames = []
const frameWaiters = []
udp.on('message', datagram => {
  if (frameWaiters.length > 0) frameWaiters.shift()(datagram)
  else frames.push(datagram)
})
const nextFrame = () => new Promise((resolve, reject) => {
  if (frames.length > 0) { resolve(frames.shift()); return }
  const timer = setTimeout(() => reject(new Error('no frame back within 10 s')), 10000)
  frameWaiters.push(datagram => { clearTimeout(timer); resolve(datagram) })
})
async function parse(bytes) {
  const splitter = new MavLinkPacketSplitter()
  const parser = splitter.pipe(new MavLinkPacketParser())
  const packet = new Promise(resolve => parser.once('data', resolve))
  splitter.end(bytes)
  return packet
}

const protocol = new MavLinkProtocolV2(42, 77)
let sequence = 0
let compared = 0
const notInNode = []
for (const id of ids) {
  const clazz = REGISTRY[id]
  if (!clazz) { notInNode.push(id); continue }
  check(clazz.MSG_ID === id, `node's class for ${id} is ${clazz.MSG_NAME}`)
  for (const extensions of [true, false]) {
    const message = fill(clazz, extensions)
    const sent = protocol.serialize(message, sequence++ & 0xff)
    udp.send(sent, port, '127.0.0.1')
    const printed = await nextLine()
    const back = await nextFrame()
    const what = `${clazz.MSG_NAME}${extensions ? '' : ' without extensions'}`
    check(printed.id === id, `${what}: the echo decoded message ${printed.id}`)
    const expected = expectedValues(clazz, message)
    check(sameNumbers(printed.values, expected), `${what}: decoded values\n  ${printed.values.join(' ')}\nexpected\n  ${expected.join(' ')}`)
    check(Buffer.compare(back, sent) === 0, `${what}: encoded again\n  ${back.toString('hex')}\nnode's\n  ${sent.toString('hex')}`)
    const packet = await parse(back)
    const data = packet.protocol.data(packet.payload, clazz)
    check(JSON.stringify(expectedValues(clazz, data)) === JSON.stringify(expected), `${what}: node decodes the echo's frame to the same message`)
    compared++
  }
}
clearTimeout(watchdog)
udp.close()
echo.kill()
if (notInNode.length > 0) console.log(`not in node-mavlink's definitions (checked by the unit tests only): ${notInNode.join(', ')}`)
console.log(`${compared} messages of ${ids.length - notInNode.length} kinds compared, ${checks} checks`)
console.log(failures === 0 ? 'all codecs agree with node-mavlink' : `${failures} checks failed`)
process.exit(failures === 0 ? 0 : 1)
