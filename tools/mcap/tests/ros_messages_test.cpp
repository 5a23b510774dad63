// CDR encodings of the ROS 2 messages against published byte layouts, and
// their ros2msg schemas.
#include "ugv_mcap/ros_messages.h"

#include <limits>

#include "test_util.h"

namespace {

using namespace ugv_mcap_test;
using namespace ugv_mcap::ros;
using ugv_mcap::CdrWriter;

// The stamp of the published vectors: 1700000000.123456789 s.
const Time kStamp = time_from_ns(1'700'000'000'123'456'789ull);

// Returns the whole encoding, including the 4-byte encapsulation header, as a copy that outlives
// the local writer. Positions in the result are therefore payload offsets plus 4.
std::vector<std::uint8_t> encoded(const auto &message) {
    CdrWriter cdr;
    serialize(cdr, message);
    return {cdr.data().begin(), cdr.data().end()};
}

TEST(Cdr, StampFromNanoseconds) {
    EXPECT_EQ(kStamp.sec, 1'700'000'000);
    EXPECT_EQ(kStamp.nanosec, 123'456'789u);
    // One nanosecond short of a full second must stay in nanosec, which checks that the split
    // truncates and does not round.
    EXPECT_EQ(time_from_ns(999'999'999).sec, 0);
    EXPECT_EQ(time_from_ns(999'999'999).nanosec, 999'999'999u);
}

TEST(Cdr, ClockAndImuBytes) {
    // After the encapsulation header come two little-endian words: 1700000000 is 0x6553F100,
    // stored as 00 F1 53 65, and 123456789 is 0x075BCD15, stored as 15 CD 5B 07.
    EXPECT_EQ(encoded(Clock{kStamp}), hex("00 01 00 00 00 F1 53 65 15 CD 5B 07"));

    Imu imu;
    imu.header = {kStamp, "imu_link"};
    imu.orientation_covariance[0] = -1.0;
    imu.angular_velocity = {0.1, 0.2, 0.3};
    imu.linear_acceleration = {0.0, 0.0, 9.80665};
    const auto bytes = encoded(imu);
    // Header 4, padded message header 24, then 37 doubles (orientation 4, two vectors of 3, three
    // covariances of 9) at 296 bytes: 324 in total.
    ASSERT_EQ(bytes.size(), 324u);
    // The header, then three bytes of padding: orientation starts at payload offset 24.
    EXPECT_EQ(slice(bytes, 0, 28), hex("00 01 00 00 00 F1 53 65 15 CD 5B 07 09 00 00 00 69 6D 75 5F 6C 69 6E 6B 00 00 00 00"));
    // The test does not set w, so this also checks that a default quaternion is the identity. It
    // lies at 4 + 24 + 3 * 8 = 52.
    EXPECT_EQ(slice(bytes, 52, 8), hex("00 00 00 00 00 00 F0 3F"));   // orientation.w = 1
    EXPECT_EQ(slice(bytes, 60, 8), hex("00 00 00 00 00 00 F0 BF"));   // orientation_covariance[0] = -1
    // The covariance starts at 60 and takes 9 * 8 = 72 bytes, which puts the angular velocity at
    // 132.
    EXPECT_EQ(slice(bytes, 132, 8), hex("9A 99 99 99 99 99 B9 3F"));  // angular_velocity.x = 0.1
    EXPECT_EQ(slice(bytes, 244, 8), hex("05 A3 92 3A 01 9D 23 40"));  // linear_acceleration.z = 9.80665
}

TEST(Cdr, JointStateBytes) {
    const std::string_view names[] = {"fl", "fr"};
    const double positions[] = {1.5, -2.0};
    JointState joints;
    // An empty string still encodes as length 1 and a terminating zero byte. That ends at payload
    // offset 13, so three bytes of padding precede the name count at 16.
    joints.header = {kStamp, ""};
    // Each name takes a length of 3, two letters, a zero byte and one byte of padding. The
    // position count then ends at payload offset 40, already a multiple of 8, so the doubles
    // follow directly.
    joints.name = names;
    joints.position = positions;
    // Empty sequences of float64 take no padding for their absent elements.
    EXPECT_EQ(encoded(joints), hex("00 01 00 00 00 F1 53 65 15 CD 5B 07 01 00 00 00"
                                   "00 00 00 00 02 00 00 00 03 00 00 00 66 6C 00 00"
                                   "03 00 00 00 66 72 00 00 02 00 00 00 00 00 00 00"
                                   "00 00 F8 3F 00 00 00 00 00 00 00 C0 00 00 00 00"
                                   "00 00 00 00"));
}

TEST(Cdr, FloatsAreCopiedBitForBit) {
    // Signalling-NaN payloads, negative zero and subnormals survive.
    const double values[] = {-0.0, std::numeric_limits<double>::denorm_min(), std::bit_cast<double>(0x7FF4000000000001ull),
                             -std::numeric_limits<double>::infinity()};
    for (double value : values) {
        const auto bytes = encoded(FluidPressure{{kStamp, "baro"}, value, 0.0});
        // Bit patterns are compared because a NaN is unequal to itself and -0.0 equals 0.0, so
        // comparing doubles would miss changes. The value sits at payload offset 24: stamp 8,
        // string length 4, "baro" with its zero byte 5, padding 7.
        EXPECT_EQ(load<std::uint64_t>(bytes, 4 + 24), std::bit_cast<std::uint64_t>(value));
    }
}

// Sizes and field positions (payload offsets, i.e. after the 4-byte
// encapsulation header) of the published layouts.
struct Probe {
    // Counted without the encapsulation header, because CDR alignment is measured from the start
    // of the payload.
    std::size_t payload_offset;
    std::vector<std::uint8_t> bytes;
};
struct LayoutCase {
    const char *name;
    std::vector<std::uint8_t> message;
    // Total length including the 4-byte encapsulation header, unlike the probe offsets.
    std::size_t size;
    std::vector<Probe> probes;
};

// Gives the double's bytes in host order, which matches the encoding on a little-endian machine.
std::vector<std::uint8_t> f64(double value) {
    std::vector<std::uint8_t> bytes(8);
    std::memcpy(bytes.data(), &value, 8);
    return bytes;
}

// Fields a probe reads get distinctive values, often the last element of an array, so a shift in
// anything before them shows up. The sizes also check that no padding follows the last field.
std::vector<LayoutCase> layout_cases() {
    static const TransformStamped transform{{kStamp, "odom"}, "base_link", {{1.0, 2.0, 3.0}, {0.0, 0.0, 0.0, 1.0}}};
    NavSatFix fix;
    fix.header = {kStamp, "gps"};
    // The two bytes of 0x0102 differ, so the probe at 16 shows both the byte order (02 01) and the
    // padding byte that aligns this 16-bit field after the one-byte status.
    fix.status = {NavSatStatus::kStatusSbasFix, 0x0102};
    fix.latitude = 40.5;
    fix.longitude = 116.25;
    fix.altitude = 50.0;
    fix.position_covariance[8] = 4.0;
    fix.position_covariance_type = NavSatFix::kCovarianceTypeDiagonalKnown;
    Odometry odometry;
    odometry.header = {kStamp, "odom"};
    odometry.child_frame_id = "base_link";
    odometry.pose.position = {1.0, 2.0, 3.0};
    // The last of 36 elements: the pose covariance starts at payload offset 96, so this one lies
    // at 96 + 35 * 8 = 376, directly before the twist at 384.
    odometry.pose_covariance[35] = 7.0;
    odometry.twist.linear = {4.0, 0.0, 0.0};
    odometry.twist_covariance[35] = 8.0;
    MagneticField field;
    field.header = {kStamp, "imu_link"};
    field.magnetic_field = {2e-5, 0.0, 0.0};
    field.magnetic_field_covariance[0] = 3.0;
    TwistStamped twist;
    twist.header = {kStamp, "base_link"};
    twist.twist.linear.x = 1.0;
    twist.twist.angular.x = 2.0;
    return {
        {"magnetic_field", encoded(field), 124, {{24, f64(2e-5)}, {48, f64(3.0)}}},
        {"fluid_pressure", encoded(FluidPressure{{kStamp, "baro"}, 101325.0, 0.5}), 44, {{24, f64(101325.0)}, {32, f64(0.5)}}},
        {"temperature", encoded(Temperature{{kStamp, "baro"}, 15.0, 0.25}), 44, {{24, f64(15.0)}, {32, f64(0.25)}}},
        {"nav_sat_fix", encoded(fix), 125,
         {{16, hex("01 00 02 01")}, {24, f64(40.5)}, {32, f64(116.25)}, {40, f64(50.0)}, {112, f64(4.0)}, {120, hex("02")}}},
        {"twist_stamped", encoded(twist), 76, {{24, f64(1.0)}, {48, f64(2.0)}}},
        {"tf_message", encoded(TFMessage{std::span(&transform, 1)}), 100,
         {{0, hex("01 00 00 00")}, {12, hex("05 00 00 00 6F 64 6F 6D 00")}, {24, hex("0A 00 00 00")}, {40, f64(1.0)}, {88, f64(1.0)}}},
        {"odometry", encoded(odometry), 724,
         {{20, hex("0A 00 00 00")}, {40, f64(1.0)}, {88, f64(1.0)}, {376, f64(7.0)}, {384, f64(4.0)}, {712, f64(8.0)}}},
    };
}

TEST(Cdr, PublishedLayouts) {
    for (const LayoutCase &c : layout_cases()) {
        EXPECT_EQ(c.message.size(), c.size) << c.name;
        EXPECT_EQ(slice(c.message, 0, 4), hex("00 01 00 00")) << c.name;
        for (const Probe &probe : c.probes) {
            // Adding 4 turns the payload offset into an index in the encoded bytes.
            EXPECT_EQ(slice(c.message, 4 + probe.payload_offset, probe.bytes.size()), probe.bytes)
                << c.name << " at payload offset " << probe.payload_offset;
        }
    }
}

TEST(Schema, ImuAndClockTexts) {
    // The text before it already ends in a newline, so the leading one here produces an empty line
    // above the 80 equals signs.
    const std::string separator = "\n" + std::string(80, '=') + "\n";
    EXPECT_EQ(schema_text(Clock::kType),
              "builtin_interfaces/Time clock\n" + separator + "MSG: builtin_interfaces/Time\nint32 sec\nuint32 nanosec\n");
    const std::string imu = schema_text(Imu::kType);
    EXPECT_EQ(imu.size(), 840u);
    // Vector3 is used by two fields but its definition appears once. The quaternion's default
    // values are part of the expected text too.
    EXPECT_EQ(imu,
              "std_msgs/Header header\n"
              "geometry_msgs/Quaternion orientation\n"
              "float64[9] orientation_covariance\n"
              "geometry_msgs/Vector3 angular_velocity\n"
              "float64[9] angular_velocity_covariance\n"
              "geometry_msgs/Vector3 linear_acceleration\n"
              "float64[9] linear_acceleration_covariance\n" +
                  separator +
                  "MSG: geometry_msgs/Quaternion\nfloat64 x 0\nfloat64 y 0\nfloat64 z 0\nfloat64 w 1\n" + separator +
                  "MSG: geometry_msgs/Vector3\nfloat64 x\nfloat64 y\nfloat64 z\n" + separator +
                  "MSG: std_msgs/Header\nbuiltin_interfaces/Time stamp\nstring frame_id\n" + separator +
                  "MSG: builtin_interfaces/Time\nint32 sec\nuint32 nanosec\n");
    // A type without a known schema must raise an error rather than yield an empty text.
    EXPECT_THROW(schema_text("std_msgs/msg/String"), std::invalid_argument);
}

// The dependency blocks, in rosbag2's order (depth first, names sorted).
TEST(Schema, DependencyOrder) {
    struct Case {
        std::string_view type;
        std::vector<std::string> blocks;
    };
    // Sorting by name, not field order, puts NavSatStatus before Header. Time comes after Header
    // because it is reached through it, and a type needed twice, such as Vector3 in TwistStamped,
    // is listed once.
    const Case cases[] = {
        {MagneticField::kType, {"geometry_msgs/Vector3", "std_msgs/Header", "builtin_interfaces/Time"}},
        {FluidPressure::kType, {"std_msgs/Header", "builtin_interfaces/Time"}},
        {Temperature::kType, {"std_msgs/Header", "builtin_interfaces/Time"}},
        {NavSatFix::kType, {"sensor_msgs/NavSatStatus", "std_msgs/Header", "builtin_interfaces/Time"}},
        {JointState::kType, {"std_msgs/Header", "builtin_interfaces/Time"}},
        {TwistStamped::kType,
         {"geometry_msgs/Twist", "geometry_msgs/Vector3", "std_msgs/Header", "builtin_interfaces/Time"}},
        {Odometry::kType,
         {"geometry_msgs/PoseWithCovariance", "geometry_msgs/Pose", "geometry_msgs/Point", "geometry_msgs/Quaternion",
          "geometry_msgs/TwistWithCovariance", "geometry_msgs/Twist", "geometry_msgs/Vector3", "std_msgs/Header",
          "builtin_interfaces/Time"}},
        {TFMessage::kType,
         {"geometry_msgs/TransformStamped", "geometry_msgs/Transform", "geometry_msgs/Quaternion",
          "geometry_msgs/Vector3", "std_msgs/Header", "builtin_interfaces/Time"}},
    };
    for (const Case &c : cases) {
        const std::string text = schema_text(c.type);
        std::vector<std::string> blocks;
        // The leading newline restricts matches to line starts. The marker is 6 characters long,
        // so the name runs from at + 6 to the next newline: for "\nMSG: std_msgs/Header\n" at 0
        // that is 21 - 0 - 6 = 15 characters.
        for (std::size_t at = text.find("\nMSG: "); at != std::string::npos; at = text.find("\nMSG: ", at + 1)) {
            blocks.push_back(text.substr(at + 6, text.find('\n', at + 6) - at - 6));
        }
        EXPECT_EQ(blocks, c.blocks) << c.type;
    }
}

}  // namespace
