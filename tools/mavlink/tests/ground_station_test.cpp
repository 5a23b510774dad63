// A ground station's messages against their published wire layouts, and its
// link over real sockets on 127.0.0.1.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "ugv_mavlink/ground_station.h"

namespace {

using namespace ugv_mavlink;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Copies instead of casting the pointer, since fields such as the 32-bit one at offset 39 are not
// aligned. It does no bounds check: offset plus the size of T must lie within the payload. The
// value is read in host order, which matches the wire on a little-endian host.
template <class T>
T at(const Bytes &payload, std::size_t offset) {
    T value{};
    std::memcpy(&value, payload.data() + offset, sizeof value);
    return value;
}

// Fields set far from zero land at the byte offsets of the wire layout (the
// ground station's fact sheet), the payload has the full length when the
// last field is set, and decoding gives the message back.
struct LayoutCase {
    // Used as the generated test's suffix, so it must be unique and may hold letters, digits and
    // underscores.
    const char *name;
    std::function<Bytes()> encode;
    // Runs after the length has been confirmed, so it may index up to length - 1 without checking.
    std::function<void(const Bytes &)> check;
    // The full wire length. A case reaches it by setting the last byte of its layout to something
    // other than zero; otherwise the encoder would cut the payload shorter.
    std::size_t length;
};

class WireLayouts : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(WireLayouts, FieldsAtTheirOffsets) {
    const Bytes payload = GetParam().encode();
    // Stops the test on a wrong length, because the check that follows reads at fixed offsets.
    ASSERT_EQ(payload.size(), GetParam().length);
    GetParam().check(payload);
}

INSTANTIATE_TEST_SUITE_P(
    GroundStation, WireLayouts,
    ::testing::Values(
        LayoutCase{"mission_item_int",
                   [] {
                       MissionItemInt m;
                       m.param4 = 90.0f;
                       m.x = 401540302;
                       // Negative, so that the sign has to survive both the raw read at offset 20
                       // and the decoding.
                       m.y = -1162593683;
                       m.z = 2.5f;
                       m.seq = 3;
                       m.command = kMavCmdNavWaypoint;
                       m.target_system = 6;
                       m.frame = 6;  // MAV_FRAME_GLOBAL_RELATIVE_ALT_INT
                       m.autocontinue = 1;
                       // Sits in the last byte, 37, and so keeps the payload at 38 bytes.
                       m.mission_type = 2;
                       const Bytes p = encode_payload(m);
                       EXPECT_EQ(decode_payload<MissionItemInt>(p).y, m.y);
                       return p;
                   },
                   [](const Bytes &p) {
                       EXPECT_EQ(at<float>(p, 12), 90.0f);
                       EXPECT_EQ(at<std::int32_t>(p, 16), 401540302);
                       EXPECT_EQ(at<std::int32_t>(p, 20), -1162593683);
                       EXPECT_EQ(at<float>(p, 24), 2.5f);
                       EXPECT_EQ(at<std::uint16_t>(p, 28), 3);
                       EXPECT_EQ(at<std::uint16_t>(p, 30), 16);
                       EXPECT_EQ(p[32], 6);
                       EXPECT_EQ(p[34], 6);
                       EXPECT_EQ(p[36], 1);
                       EXPECT_EQ(p[37], 2);
                   },
                   38},
        LayoutCase{"statustext",
                   [] {
                       StatusText m;
                       m.severity = 6;
                       // The trailing tab is deliberate: text_of has to drop it, as the comparison
                       // below shows.
                       set_text(m.text, "Mission finished, loitering\t");
                       m.id = 4;
                       m.chunk_seq = 1;
                       const Bytes p = encode_payload(m);
                       EXPECT_EQ(text_of(decode_payload<StatusText>(p).text), "Mission finished, loitering");
                       return p;
                   },
                   [](const Bytes &p) {
                       EXPECT_EQ(p[0], 6);
                       EXPECT_EQ(std::string(reinterpret_cast<const char *>(p.data() + 1), 7), "Mission");
                       // The id follows one severity byte and 50 characters, hence the odd offset
                       // 1 + 50 = 51.
                       EXPECT_EQ(at<std::uint16_t>(p, 51), 4);
                       EXPECT_EQ(p[53], 1);
                   },
                   54},
        LayoutCase{"param_error",  // not in node-mavlink's definitions
                   [] {
                       ParamError m;
                       m.param_index = -1;
                       m.target_system = 255;
                       m.target_component = 190;
                       set_text(m.param_id, "NO_SUCH_PARAM");
                       m.error = 1;  // MAV_PARAM_ERROR_DOES_NOT_EXIST
                       return encode_payload(m);
                   },
                   [](const Bytes &p) {
                       EXPECT_EQ(at<std::int16_t>(p, 0), -1);
                       EXPECT_EQ(p[2], 255);
                       EXPECT_EQ(p[3], 190);
                       // Reads up to the first NUL, which works because the name has 13 characters
                       // in a 16-byte field. A name of 16 would run on into the error byte at 20.
                       EXPECT_EQ(std::string(reinterpret_cast<const char *>(p.data() + 4)), "NO_SUCH_PARAM");
                       EXPECT_EQ(p[20], 1);
                       EXPECT_EQ(text_of(decode_payload<ParamError>(p).param_id), "NO_SUCH_PARAM");
                   },
                   21},
        LayoutCase{"mission_current",
                   [] {
                       MissionCurrent m;
                       m.seq = 3;
                       m.total = 4;
                       m.mission_state = 5;  // complete
                       m.mission_mode = 2;
                       // Four different bytes, so a swapped or shifted byte changes the value that
                       // is read back at offset 6.
                       m.mission_id = 0xA1B2C3D4;
                       m.rally_points_id = 0x0A000009;  // a high byte set: nothing truncated
                       return encode_payload(m);
                   },
                   [](const Bytes &p) {
                       EXPECT_EQ(at<std::uint16_t>(p, 2), 4);
                       EXPECT_EQ(p[4], 5);
                       EXPECT_EQ(p[5], 2);
                       EXPECT_EQ(at<std::uint32_t>(p, 6), 0xA1B2C3D4u);
                       EXPECT_EQ(at<std::uint32_t>(p, 14), 0x0A000009u);
                   },
                   18},
        LayoutCase{"sys_status",
                   [] {
                       SysStatus m;
                       // The three bitmasks come first on the wire, so this third one is found at
                       // offset 8.
                       m.onboard_control_sensors_health = 0x10000000;  // pre-arm checks passed
                       m.battery_remaining = -1;
                       // Bits in both the lowest and the highest byte: the highest, 0x03, is byte
                       // 42 and keeps the full 43 bytes.
                       m.onboard_control_sensors_health_extended = 0x03000003;
                       return encode_payload(m);
                   },
                   [](const Bytes &p) {
                       EXPECT_EQ(at<std::uint32_t>(p, 8), 0x10000000u);
                       // The payload holds unsigned bytes, so without the cast 0xFF would compare
                       // as 255 and not as -1.
                       EXPECT_EQ(static_cast<std::int8_t>(p[30]), -1);
                       EXPECT_EQ(at<std::uint32_t>(p, 39), 0x03000003u);
                   },
                   43}),
    [](const auto &case_info) { return std::string(case_info.param.name); });

// CRC_EXTRA from the message's definition, as the dialect defines it: the
// name, then every base field's type and name (and an array's length as a
// byte), in wire order; the two bytes of the checksum folded into one.
std::uint8_t crc_extra_from(const std::string &name, const std::vector<std::pair<std::string, int>> &fields) {
    Crc16 crc;
    const auto add = [&crc](const std::string &text) {
        crc.add(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t *>(text.data()), text.size()));
    };
    add(name + " ");
    for (const auto &[field, length] : fields) {
        add(field + " ");
        if (length > 0) {
            // The length goes in as one raw byte, 16 as 0x10, and not as the digits "16"; no space
            // follows it.
            crc.add(static_cast<std::uint8_t>(length));
        }
    }
    return static_cast<std::uint8_t>((crc.value() & 0xFF) ^ (crc.value() >> 8));
}

TEST(GroundStation, CrcExtraFromTheDefinitions) {
    EXPECT_EQ(crc_extra_from("PARAM_ERROR", {{"int16_t param_index", 0}, {"uint8_t target_system", 0},
                                             {"uint8_t target_component", 0}, {"char param_id", 16},
                                             {"uint8_t error", 0}}),
              ParamError::kCrcExtra);
    EXPECT_EQ(crc_extra_from("MISSION_ITEM_REACHED", {{"uint16_t seq", 0}}), MissionItemReached::kCrcExtra);
    // Extension fields stay out of this value, so the id and chunk_seq that StatusText also
    // carries are not listed. Adding them would give a different checksum from that of other
    // implementations.
    EXPECT_EQ(crc_extra_from("STATUSTEXT", {{"uint8_t severity", 0}, {"char text", 50}}), StatusText::kCrcExtra);
    EXPECT_EQ(crc_extra_from("MISSION_COUNT", {{"uint16_t count", 0}, {"uint8_t target_system", 0},
                                               {"uint8_t target_component", 0}}),
              MissionCount::kCrcExtra);
}

TEST(GroundStation, ModesParametersAndTexts) {
    // PX4's packed custom modes as its HEARTBEAT shows them.
    EXPECT_EQ(px4_custom_mode(4, 4), 67371008u);  // AUTO.MISSION
    EXPECT_EQ(px4_custom_mode(4, 3), 50593792u);  // AUTO.LOITER (Hold)
    EXPECT_EQ(px4_custom_mode(1, 0), 65536u);     // MANUAL
    // PX4 sends SYS_FAILURE_EN = 1 (INT32) byte-wise: the float 1.4e-45.
    const float px4 = param_field_of(1.0, kMavParamTypeInt32, true);
    std::uint32_t bits = 0;
    // Compares the bits and not the float, because the integer was placed in the field unconverted
    // and the number it reads as has no meaning of its own.
    std::memcpy(&bits, &px4, sizeof bits);
    EXPECT_EQ(bits, 1u);
    EXPECT_EQ(param_value_of(px4, kMavParamTypeInt32, true), 1.0);
    // A negative value of a type narrower than the field: reading it back has to restore the sign.
    EXPECT_EQ(param_value_of(param_field_of(-7.0, 2, true), 2, true), -7.0);  // INT8
    // ArduPilot sends the value as a float (FS_ACTION 2, INT8: 2.0).
    EXPECT_EQ(param_field_of(2.0, 2, false), 2.0f);
    // For a float parameter the byte-wise form and the value form are the same, so the flag makes
    // no difference.
    EXPECT_EQ(param_value_of(0.25f, kMavParamTypeReal32, true), 0.25);
    // A text that fills all 16 bytes has no NUL.
    ParamSet set;
    // The 19 letters are cut to the field's 16, so the result ends at P. text_of then has to stop
    // at the end of the array, as no NUL is there to end it.
    set_text(set.param_id, "ABCDEFGHIJKLMNOPQRS");
    EXPECT_EQ(text_of(set.param_id), "ABCDEFGHIJKLMNOP");
}

TEST(GroundStation, InstancePorts) {
    EXPECT_EQ(px4_simulator_port(0), 4560);
    // The instance is added to PX4's base port, 18570 + 5.
    EXPECT_EQ(px4_mavlink_port(5), 18575);
    // System ids start at 1, so instance 5 has id 6.
    EXPECT_EQ(px4_system_id(5), 6);
    // ArduPilot's instances lie ten ports apart: 5760 + 2 * 10 = 5780.
    EXPECT_EQ(ardupilot_mavlink_port(2), 5780);
}

// PX4's side: a UDP socket that sends from its own port. The ground station
// answers whoever spoke last, unless its peer is set.
TEST(GroundStationLink, UdpAnswersTheSenderAndHoldsItsDeadline) {
    // Port 0 lets the system choose a free one, so parallel test runs do not collide; port() then
    // tells the other side where to send.
    GroundStationLink station = GroundStationLink::udp("127.0.0.1", 0);
    EXPECT_FALSE(station.send_bytes(encode_message(ground_station_heartbeat(), 0, 255, 190)));  // no peer yet
    GroundStationOptions autopilot_ids;
    autopilot_ids.system_id = 6;
    autopilot_ids.component_id = 1;
    GroundStationLink autopilot = GroundStationLink::udp("127.0.0.1", 0, autopilot_ids);
    autopilot.set_peer("127.0.0.1", station.port());
    Heartbeat px4;
    px4.autopilot = 12;
    px4.type = 10;
    autopilot.send(px4);
    // This receive has to come before the station sends anything: the sender's address becomes its
    // peer here.
    std::optional<Frame> frame = station.receive_until(ugv_link::deadline_after(2.0));
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->system_id, 6);
    EXPECT_EQ(decode_payload<Heartbeat>(frame->payload).autopilot, 12);
    EXPECT_TRUE(station.has_peer());

    MissionCount count;
    count.count = 4;
    count.target_system = 6;
    count.target_component = 1;
    station.send(count);
    frame = autopilot.receive_until(ugv_link::deadline_after(2.0));
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->system_id, 255);
    EXPECT_EQ(frame->component_id, 190);
    EXPECT_EQ(decode_payload<MissionCount>(frame->payload).count, 4);

    // Datagrams of junk keep coming: the wait still ends at its deadline.
    std::thread junk([&autopilot] {
        for (int i = 0; i < 60; ++i) {
            // 0x55 is not a start byte, so these datagrams never form a frame. Sixty of them with
            // pauses of 5 ms last at least 300 ms, well past the deadline below.
            autopilot.send_bytes(Bytes(32, 0x55));
            std::this_thread::sleep_for(5ms);
        }
    });
    const auto start = std::chrono::steady_clock::now();
    // EXPECT rather than ASSERT between starting the thread and joining it: returning early would
    // destroy a joinable std::thread, which ends the process.
    EXPECT_FALSE(station.receive_until(ugv_link::deadline_after(0.1)));
    // The limit lies under the 300 ms of junk, so a wait that began anew with each datagram would
    // go over it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 250ms);
    junk.join();
    // Shows that the junk did arrive, so the wait above ended in spite of traffic and not in
    // silence.
    EXPECT_GT(station.parser_stats().garbage_bytes, 0u);
}

// ArduPilot's side: a TCP server; the ground station connects as a client.
TEST(GroundStationLink, TcpToAServerAndItsEnd) {
    // Bound before the client starts, so server.port is already known when the link connects.
    const ugv_link::BoundSocket server = ugv_link::bind_numeric("127.0.0.1", 0, SOCK_STREAM);
    ASSERT_GE(server.fd, 0) << server.error;
    std::thread ardupilot([fd = server.fd] {
        int peer = -1;
        // Retries for about a second, 200 times 5 ms, while accept has no connection to give.
        // Giving up afterwards lets the join below return even if the client never comes.
        for (int i = 0; i < 200 && peer < 0; ++i) {
            peer = accept(fd, nullptr, nullptr);
            if (peer < 0) {
                std::this_thread::sleep_for(5ms);
            }
        }
        if (peer < 0) {
            return;
        }
        Heartbeat rover;
        rover.autopilot = 3;
        rover.custom_mode = 10;  // AUTO
        const Bytes frame = encode_message(rover, 0, 1, 1);
        // Taken as a start, this byte makes the parser read the next one, 253, as a length and
        // expect 265 bytes. Only the 21 of the HEARTBEAT follow, so the parser must find the real
        // start without waiting for more.
        const Bytes stray = {kMagicV2};  // a stray start byte first
        ::send(peer, stray.data(), stray.size(), MSG_NOSIGNAL);
        ::send(peer, frame.data(), frame.size(), MSG_NOSIGNAL);
        // Waiting for the client's message keeps the connection open until the client has sent it;
        // closing sooner could make that send fail instead of the later receive.
        std::uint8_t buffer[256];
        (void)recv(peer, buffer, sizeof buffer, 0);  // the ground station's HEARTBEAT
        ::close(peer);
    });
    GroundStationLink link = GroundStationLink::tcp("127.0.0.1", server.port, 2.0);
    const std::optional<Frame> frame = link.receive_until(ugv_link::deadline_after(2.0));
    ASSERT_TRUE(frame);
    EXPECT_EQ(decode_payload<Heartbeat>(frame->payload).custom_mode, 10u);
    // Releases the server thread from its recv, after which it closes the connection.
    link.send(ground_station_heartbeat());
    // Tells the two endings apart: a timeout returns an empty optional, which would leave the loop
    // without an exception and fail the test, while a closed connection has to throw.
    EXPECT_THROW(
        {
            while (link.receive_until(ugv_link::deadline_after(2.0))) {
            }
        },
        LinkError);
    // Joined before the listening socket is closed, because the thread uses that descriptor in
    // accept.
    ardupilot.join();
    ::close(server.fd);
    EXPECT_THROW(GroundStationLink::tcp("localhost", 5760, 0.1), LinkError);  // numeric addresses only
}

}  // namespace
