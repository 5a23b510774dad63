#!/usr/bin/python3
"""An autopilot's own clock over MAVLink, in simulated seconds per wall second.

Connects to ArduPilot SITL's TCP port (it starts only once a client is there),
asks for SYSTEM_TIME, and reads time_boot_ms (ArduPilot's clock, which in
lockstep is the physics' time). Measures two windows of simulated time: idle
(from --start to --start + --idle) and then driving (force-armed in MANUAL, RC
overrides: throttle and a steady turn) for --drive. Prints one JSON line:
{"idle_x": ..., "drive_x": ..., "idle_wall_s": ..., "drive_wall_s": ...}.

  bench/autopilot_clock.py --port 5760 [--start 5] [--idle 120] [--drive 60] [--timeout 600]
"""
import argparse
import json
import socket
import struct
import sys
import time

CRC_EXTRA = {0: 50, 2: 137, 30: 39, 66: 148, 70: 124, 76: 152}
HEARTBEAT, SYSTEM_TIME, ATTITUDE, REQUEST_DATA_STREAM, RC_CHANNELS_OVERRIDE, COMMAND_LONG = 0, 2, 30, 66, 70, 76


def x25(data, crc=0xFFFF):
    for byte in data:
        tmp = byte ^ (crc & 0xFF)
        tmp = (tmp ^ (tmp << 4)) & 0xFF
        crc = ((crc >> 8) ^ (tmp << 8) ^ (tmp << 3) ^ (tmp >> 4)) & 0xFFFF
    return crc


class Link:
    def __init__(self, port, timeout_s):
        until = time.monotonic() + timeout_s
        while True:
            try:
                self.sock = socket.create_connection(("127.0.0.1", port), timeout=1)
                break
            except OSError:
                if time.monotonic() > until:
                    sys.exit(f"no autopilot on TCP {port}")
                time.sleep(0.05)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock.settimeout(timeout_s)
        self.buffer = b""
        self.sequence = 0

    def send(self, msgid, payload):
        header = bytes([0xFD, len(payload), 0, 0, self.sequence & 0xFF, 255, 190]) + struct.pack("<I", msgid)[:3]
        self.sequence += 1
        crc = x25(header[1:] + payload)
        crc = x25(bytes([CRC_EXTRA[msgid]]), crc)
        self.sock.sendall(header + payload + struct.pack("<H", crc))

    def frames(self):
        """Yields (msgid, payload) of every complete frame received."""
        while True:
            data = self.sock.recv(65536)
            if not data:
                raise EOFError("the autopilot closed the link")
            self.buffer += data
            while True:
                start = min([i for i in (self.buffer.find(b"\xfd"), self.buffer.find(b"\xfe")) if i >= 0],
                            default=-1)
                if start < 0:
                    self.buffer = b""
                    break
                buf = self.buffer[start:]
                if buf[0] == 0xFD:
                    if len(buf) < 10:
                        break
                    length = buf[1] + 12 + (13 if buf[2] & 1 else 0)
                    if len(buf) < length:
                        break
                    msgid = buf[7] | buf[8] << 8 | buf[9] << 16
                    payload = buf[10:10 + buf[1]]
                else:
                    if len(buf) < 6:
                        break
                    length = buf[1] + 8
                    if len(buf) < length:
                        break
                    msgid = buf[5]
                    payload = buf[6:6 + buf[1]]
                self.buffer = buf[length:]
                yield msgid, payload


def boot_ms(msgid, payload):
    payload = payload + bytes(64)  # MAVLink 2 drops trailing zero bytes
    if msgid == SYSTEM_TIME:
        return struct.unpack_from("<I", payload, 8)[0]
    if msgid == ATTITUDE:
        return struct.unpack_from("<I", payload, 0)[0]
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=5760)
    parser.add_argument("--start", type=float, default=5.0)
    parser.add_argument("--idle", type=float, default=120.0)
    parser.add_argument("--drive", type=float, default=60.0)
    parser.add_argument("--timeout", type=float, default=600.0)
    args = parser.parse_args()
    link = Link(args.port, args.timeout)
    link.send(HEARTBEAT, struct.pack("<IBBBBB", 0, 6, 8, 0, 0, 3))
    # SYSTEM_TIME is in the EXTRA3 group (stream 12) of ArduPilot; all streams at 10 Hz of its own time.
    for stream in (0, 12):
        link.send(REQUEST_DATA_STREAM, struct.pack("<HBBBB", 10, 1, 1, stream, 1))
    marks = [args.start * 1000, (args.start + args.idle) * 1000, (args.start + args.idle + args.drive) * 1000]
    wall = []
    driving = False
    last_override = 0.0
    last_heartbeat = time.monotonic()
    deadline = time.monotonic() + args.timeout
    for msgid, payload in link.frames():
        now = time.monotonic()
        if now > deadline:
            sys.exit("the autopilot's clock did not reach the end of the windows in time")
        if now - last_heartbeat > 0.5:
            link.send(HEARTBEAT, struct.pack("<IBBBBB", 0, 6, 8, 0, 0, 3))
            last_heartbeat = now
        if driving and now - last_override > 0.002:
            # Steering (1) 1600 us, throttle (3) 1700 us.
            link.send(RC_CHANNELS_OVERRIDE, struct.pack("<8HBB", 1600, 0, 1700, 0, 0, 0, 0, 0, 1, 1))
            last_override = now
        t = boot_ms(msgid, payload)
        if t is None:
            continue
        while len(wall) < len(marks) and t >= marks[len(wall)]:
            wall.append((now, t))
            if len(wall) == 2 and args.drive > 0:
                # Force-arm (21196) in MANUAL.
                link.send(COMMAND_LONG, struct.pack("<7fHBBB", 1, 21196, 0, 0, 0, 0, 0, 400, 1, 1, 0))
                driving = True
        if len(wall) == len(marks) or (len(wall) == 2 and args.drive <= 0):
            break
    speed = lambda a, b: (b[1] - a[1]) * 1e-3 / (b[0] - a[0])
    result = {"idle_x": round(speed(wall[0], wall[1]), 2), "idle_wall_s": round(wall[1][0] - wall[0][0], 3)}
    if args.drive > 0:
        result.update({"drive_x": round(speed(wall[1], wall[2]), 2), "drive_wall_s": round(wall[2][0] - wall[1][0], 3)})
    print(json.dumps(result), flush=True)


if __name__ == "__main__":
    main()
