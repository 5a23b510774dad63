import { MavLinkProtocolV2, common, minimal } from 'node-mavlink'
const p = new MavLinkProtocolV2(7, 200)
const hb = new minimal.Heartbeat(); hb.type = 10; hb.autopilot = 8; hb.systemStatus = 4; hb.mavlinkVersion = 3; hb.customMode = 0x01020304
console.log('hb', p.serialize(hb, 5).toString('hex'))
const c = new common.HilActuatorControls(); c.timeUsec = 123456789n; c.flags = 1n; c.mode = 0
c.controls = [0.25, -0.5, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0.125]
console.log('ctl', p.serialize(c, 6).toString('hex'))
const g = new common.HilGps(); g.timeUsec = 1000000n; g.lat = 401540302; g.lon = 1162593683; g.alt = 50000; g.eph = 30; g.epv = 40; g.vel = 141; g.vn = -100; g.ve = -100; g.vd = 3; g.cog = 22500; g.fixType = 3; g.satellitesVisible = 10
console.log('gps', p.serialize(g, 7).toString('hex'))
const cl = new common.CommandLong(); cl.targetSystem = 1; cl.targetComponent = 1; cl.command = 511; cl.confirmation = 0
cl._param1 = 115; cl._param2 = 5000; cl._param3 = 0; cl._param4 = 0; cl._param5 = 0; cl._param6 = 0; cl._param7 = 0
console.log('cmd', p.serialize(cl, 8).toString('hex'))
const ack = new common.CommandAck(); ack.command = 511; ack.result = 0; ack.progress = 0; ack.resultParam2 = -2; ack.targetSystem = 1; ack.targetComponent = 1
console.log('ack', p.serialize(ack, 9).toString('hex'))
