// The mapping of the model's records to ROS 2 messages: frames (NED/FRD to
// ENU/FLU), units, fix status and covariance.
#include "ugv_mcap/ugv_topics.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

using namespace ugv_mcap;

// v rotated by the unit quaternion (w, x, y, z).
std::array<double, 3> rotate(double w, double x, double y, double z, std::array<double, 3> v) {
    // The rotation matrix of the quaternion, written out here so that the tests do not lean on the
    // code they check. For a quarter turn about z, w and z are both about 0.7071, so r[0][0] is 0
    // and r[1][0] is 1: the x axis goes to the y axis.
    const double r[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)},
                            {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)},
                            {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)}};
    return {r[0][0] * v[0] + r[0][1] * v[1] + r[0][2] * v[2], r[1][0] * v[0] + r[1][1] * v[1] + r[1][2] * v[2],
            r[2][0] * v[0] + r[2][1] * v[1] + r[2][2] * v[2]};
}

TEST(Frames, AttitudeOfBaseLinkInMap) {
    // Any body vector: rotated into ENU by the converted quaternion equals the
    // FRD vector rotated into NED by the model's quaternion, then taken to ENU.
    std::mt19937 random(3);
    // Four normal numbers scaled to length one give attitudes spread evenly over all directions.
    // The fixed seed repeats the same ones in each run.
    std::normal_distribution<double> normal;
    for (int i = 0; i < 100; ++i) {
        double q[4] = {normal(random), normal(random), normal(random), normal(random)};
        const double norm = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
        for (double &c : q) {
            c /= norm;
        }
        const double frd[3] = {normal(random), normal(random), normal(random)};
        const ros::Quaternion enu = enu_flu_from_ned_frd(q);
        const ros::Vector3 flu = flu_from_frd(frd);
        // Rotated vectors are compared, not quaternion components, because a quaternion and its
        // negative are the same rotation and either would be a right answer.
        const auto in_map = rotate(enu.w, enu.x, enu.y, enu.z, {flu.x, flu.y, flu.z});
        const auto ned = rotate(q[0], q[1], q[2], q[3], {frd[0], frd[1], frd[2]});
        const ros::Vector3 expected = enu_from_ned(ned.data());
        EXPECT_NEAR(in_map[0], expected.x, 1e-12);
        EXPECT_NEAR(in_map[1], expected.y, 1e-12);
        EXPECT_NEAR(in_map[2], expected.z, 1e-12);
        // rotate() assumes unit length, so the length of the converted quaternion is checked as
        // well.
        EXPECT_NEAR(enu.x * enu.x + enu.y * enu.y + enu.z * enu.z + enu.w * enu.w, 1.0, 1e-12);
    }
}

TEST(Frames, HeadingsInRosConvention) {
    // Yaw in the model runs from north towards east; in ROS from east towards
    // north (counter-clockwise about up).
    for (const double yaw_ned_deg : {0.0, 90.0, -45.0, 180.0}) {
        // Degrees to half the angle in radians: 90 degrees give pi / 4.
        const double half = yaw_ned_deg * std::numbers::pi / 360.0;
        const double q[4] = {std::cos(half), 0.0, 0.0, std::sin(half)};
        const ros::Quaternion enu = enu_flu_from_ned_frd(q);
        EXPECT_NEAR(enu.x, 0.0, 1e-15);
        EXPECT_NEAR(enu.y, 0.0, 1e-15);
        const double yaw_enu_deg = 2.0 * std::atan2(enu.z, enu.w) * 180.0 / std::numbers::pi;
        // The ROS yaw is 90 degrees minus the model's: 0 gives 90, 90 gives 0, -45 gives 135 and
        // 180 gives -90. The remainder takes out full turns, so 270 and -90 count as equal,
        // whichever sign the quaternion has.
        EXPECT_NEAR(std::remainder(yaw_enu_deg - (90.0 - yaw_ned_deg), 360.0), 0.0, 1e-12) << yaw_ned_deg;
    }
}

TEST(Mapping, SensorsInSiUnitsAndForwardLeftUp) {
    const ros::Time stamp{12, 5};
    ImuSample imu;
    imu.accel_frd[2] = -9.81;  // at rest: the specific force points up
    imu.gyro_frd[0] = 0.1;
    imu.gyro_frd[1] = 0.2;
    imu.gyro_frd[2] = 0.3;
    // From forward-right-down to forward-left-up, x stays while y and z change sign. That is exact
    // in floating point, so these values are compared with EXPECT_EQ.
    const ros::Imu ros_imu = to_imu(imu, stamp);
    EXPECT_EQ(ros_imu.header.frame_id, "base_link");
    EXPECT_EQ(ros_imu.header.stamp.sec, 12);
    EXPECT_EQ(ros_imu.linear_acceleration.z, 9.81);
    EXPECT_EQ(ros_imu.angular_velocity.x, 0.1);
    EXPECT_EQ(ros_imu.angular_velocity.y, -0.2);
    EXPECT_EQ(ros_imu.angular_velocity.z, -0.3);
    EXPECT_EQ(ros_imu.orientation_covariance[0], -1.0);  // no orientation estimate
    EXPECT_EQ(ros_imu.orientation.w, 1.0);

    MagneticSample mag;
    mag.field_frd_gauss[0] = 0.25;
    mag.field_frd_gauss[2] = 0.5;
    const ros::MagneticField field = to_magnetic_field(mag, stamp);
    // One gauss is 1e-4 tesla, so 0.25 gauss is 25e-6 T. The z value also changes sign with the
    // axis.
    EXPECT_DOUBLE_EQ(field.magnetic_field.x, 25e-6);
    EXPECT_DOUBLE_EQ(field.magnetic_field.z, -50e-6);

    // Pressure comes in hectopascals and is multiplied by 100; the temperature is passed on
    // unchanged.
    const AirDataSample air{1013.25, 15.5};
    EXPECT_DOUBLE_EQ(to_fluid_pressure(air, stamp).fluid_pressure, 101325.0);
    EXPECT_EQ(to_temperature(air, stamp).temperature, 15.5);
}

TEST(Mapping, GpsFixAndVelocity) {
    GpsSample gps;
    gps.latitude_e7 = 401540302;
    gps.longitude_e7 = -1162593683;
    gps.altitude_mm = 50123;
    gps.eph_cm = 30;
    gps.epv_cm = 40;
    gps.velocity_ned_cm_s[0] = 150;
    gps.velocity_ned_cm_s[1] = -20;
    gps.velocity_ned_cm_s[2] = 5;
    gps.fix_type = 3;
    const ros::NavSatFix fix = to_nav_sat_fix(gps, {});
    // Exact on purpose: an integer divided by 1e7 rounds to the same double as the decimal
    // literal, while multiplying by 1e-7 can miss it by the last bit.
    EXPECT_EQ(fix.latitude, 40.1540302);
    EXPECT_EQ(fix.longitude, -116.2593683);
    EXPECT_EQ(fix.altitude, 50.123);
    EXPECT_EQ(fix.status.status, ros::NavSatStatus::kStatusFix);
    EXPECT_EQ(fix.status.service, ros::NavSatStatus::kServiceGps);
    EXPECT_EQ(fix.position_covariance_type, ros::NavSatFix::kCovarianceTypeDiagonalKnown);
    // The diagonal holds variances in square metres: 30 cm is 0.3 m, squared 0.09 for both
    // horizontal axes, and 40 cm gives 0.16. The long literal is what 0.4 * 0.4 yields in doubles.
    const ros::Covariance3 covariance{0.09, 0, 0, 0, 0.09, 0, 0, 0, 0.16000000000000003};
    EXPECT_EQ(fix.position_covariance, covariance);

    // Each pair is a fix type and the ROS status expected for it. Types 0 and 1 are no fix, 2 and
    // 3 a plain one, and 8 is also taken as a plain fix although 4 to 6 rank higher.
    const std::pair<std::uint8_t, std::int8_t> statuses[] = {{0, -1}, {1, -1}, {2, 0}, {3, 0}, {4, 1}, {5, 2}, {6, 2}, {8, 0}};
    for (const auto &[fix_type, status] : statuses) {
        gps.fix_type = fix_type;
        EXPECT_EQ(to_nav_sat_fix(gps, {}).status.status, status) << int(fix_type);
    }

    // Centimetres per second in NED become metres per second in ENU: north 150 goes to y as 1.5,
    // east -20 to x as -0.2, and down 5 to z as -0.05. The fix type is still 8 from the loop
    // above.
    const ros::TwistStamped velocity = to_gps_velocity(gps, {});
    EXPECT_EQ(velocity.header.frame_id, "map");
    EXPECT_EQ(velocity.twist.linear.x, -0.2);
    EXPECT_EQ(velocity.twist.linear.y, 1.5);
    EXPECT_EQ(velocity.twist.linear.z, -0.05);
}

TEST(Mapping, TruthAsOdometryAndTransform) {
    // Facing east (yaw 90 degrees in NED), driving forward at 2 m/s and
    // turning right at 0.5 rad/s.
    TruthSample truth;
    truth.position_ned_m[0] = 1.0;
    truth.position_ned_m[1] = 2.0;
    truth.position_ned_m[2] = -3.0;
    truth.velocity_ned_m_s[1] = 2.0;
    truth.quaternion[0] = std::cos(std::numbers::pi / 4);
    truth.quaternion[3] = std::sin(std::numbers::pi / 4);
    truth.body_rates_frd[2] = 0.5;
    const ros::Odometry odometry = to_odometry(truth, {});
    EXPECT_EQ(odometry.header.frame_id, "map");
    EXPECT_EQ(odometry.child_frame_id, "base_link");
    // North 1, east 2, down -3 becomes east 2, north 1, up 3.
    EXPECT_EQ(odometry.pose.position.x, 2.0);
    EXPECT_EQ(odometry.pose.position.y, 1.0);
    EXPECT_EQ(odometry.pose.position.z, 3.0);
    // The twist is given in the child frame: the velocity is 2 m/s east on the map, which is
    // straight ahead for a vehicle facing east. It passes through the rotation, so a rounding
    // error is allowed.
    EXPECT_NEAR(odometry.twist.linear.x, 2.0, 1e-15);
    EXPECT_NEAR(odometry.twist.linear.y, 0.0, 1e-15);
    // A right turn is positive about down and therefore negative about up.
    EXPECT_EQ(odometry.twist.angular.z, -0.5);
    // Heading east is ROS yaw 0.
    EXPECT_NEAR(odometry.pose.orientation.w, 1.0, 1e-15);

    const ros::TransformStamped transform = to_transform(truth, {});
    EXPECT_EQ(transform.header.frame_id, "map");
    EXPECT_EQ(transform.child_frame_id, "base_link");
    EXPECT_EQ(transform.transform.translation.x, 2.0);
    // Compared exactly, as odometry and transform have to carry the same attitude.
    EXPECT_EQ(transform.transform.rotation.w, odometry.pose.orientation.w);

    // One turn a minute is 2 pi / 60 rad/s, so 60 rpm gives 2 pi, -30 gives -pi with its sign
    // kept, and 600 gives 20 pi.
    const double rpm[kChannelCount] = {60, -30, 0, 0, 0, 0, 0, 600};
    double rad_s[kChannelCount];
    channel_speeds_rad_s(rpm, rad_s);
    EXPECT_DOUBLE_EQ(rad_s[0], 2 * std::numbers::pi);
    EXPECT_DOUBLE_EQ(rad_s[1], -std::numbers::pi);
    EXPECT_DOUBLE_EQ(rad_s[7], 20 * std::numbers::pi);
    // Channel names count from 1, so the entry at index 0 is channel_1.
    EXPECT_EQ(channel_names().front(), "channel_1");
    EXPECT_EQ(command_names().size(), kCommandCount);
    EXPECT_EQ(data_names().back(), "data_31");
}

TEST(Mapping, OriginIsAFixOfTheMapFrame) {
    const ros::NavSatFix origin = to_origin_fix({40.1540302, 116.2593683, 50.0}, {});
    EXPECT_EQ(origin.header.frame_id, "map");
    EXPECT_EQ(origin.latitude, 40.1540302);
    EXPECT_EQ(origin.altitude, 50.0);
    // An origin comes with no accuracy figures, so its covariance has to be marked as unknown, not
    // as zero error.
    EXPECT_EQ(origin.position_covariance_type, ros::NavSatFix::kCovarianceTypeUnknown);
}


// Registrations and messages as a sink gets them.
class RecordingSink final : public MessageSink {
public:
    // An empty list means that every topic is wanted.
    explicit RecordingSink(std::vector<std::string> wanted = {}) : wanted_(std::move(wanted)) {}

    // Ids start at 1, because MCAP keeps schema id 0 for channels without a schema.
    std::uint16_t add_schema(std::string_view name, std::string_view, std::string_view) override {
        schemas.emplace_back(name);
        return static_cast<std::uint16_t>(schemas.size());
    }
    // Ids start at 0 and are the index into topics, which wants() and write_message() use to get
    // back from an id to a name.
    std::uint16_t add_channel(std::uint16_t, std::string_view topic, std::string_view, const Metadata &) override {
        topics.emplace_back(topic);
        return static_cast<std::uint16_t>(topics.size() - 1);
    }
    bool wants(std::uint16_t channel) const override {
        return wanted_.empty() || std::find(wanted_.begin(), wanted_.end(), topics[channel]) != wanted_.end();
    }
    void write_message(std::uint16_t channel, std::uint64_t log_time_ns, std::uint64_t publish_time_ns,
                       std::span<const std::uint8_t> data, std::uint32_t sequence) override {
        EXPECT_EQ(log_time_ns, publish_time_ns);
        // The bytes are copied, since the span only views memory of the caller.
        messages.push_back({topics[channel], log_time_ns, sequence, {data.begin(), data.end()}});
    }

    struct Message {
        std::string topic;
        std::uint64_t time_ns;
        std::uint32_t sequence;
        std::vector<std::uint8_t> bytes;
        // Lets whole message lists be compared with EXPECT_EQ, including sequence numbers and
        // payload bytes.
        bool operator==(const Message &) const = default;
    };
    std::vector<std::string> schemas, topics;
    std::vector<Message> messages;

private:
    std::vector<std::string> wanted_;
};

// Two steps are needed so that each topic written here has a second message and its sequence
// number can be seen to rise. The IMU is written before the truth, so in each step /imu comes
// ahead of /tf.
void write_two_steps(TopicWriter &topics) {
    for (std::uint64_t step = 1; step <= 2; ++step) {
        const std::uint64_t ns = step * 1'000'000;
        topics.write_clock(ns);
        topics.write_imu(ns, {{0.1, 0.2, -9.8}, {0.01, 0.02, 0.03}});
        topics.write_gps(ns, {});
        const double rpm[kChannelCount] = {10, 20, 30, 40, 0, 0, 0, 0};
        topics.write_truth(ns, {}, rpm);
    }
}

TEST(Sinks, ASinkThatWantsSomeTopicsGetsTheirMessagesAsOneThatWantsAll) {
    RecordingSink all;
    RecordingSink some({"/imu", "/tf"});
    TopicWriter to_all(all), to_some(some);
    write_two_steps(to_all);
    write_two_steps(to_some);
    // All 13 topics are registered although write_two_steps() never writes the origin, the inputs,
    // the magnetic field or the air data.
    EXPECT_EQ(all.topics.size(), 13u);
    // Topics that the sink does not want are registered too, so the channel ids are the same for
    // both sinks.
    EXPECT_EQ(all.topics, some.topics);
    // The 13 topics share 10 types: /origin and /gps/fix are both NavSatFix, and /joint_states,
    // /commands and /data are all JointState.
    EXPECT_EQ(all.schemas.size(), 10u) << "one schema per message type";
    std::vector<RecordingSink::Message> expected;
    std::copy_if(all.messages.begin(), all.messages.end(), std::back_inserter(expected),
                 [](const auto &m) { return m.topic == "/imu" || m.topic == "/tf"; });
    // Two topics in two steps. This has to stop the test on failure, because expected[2] is read
    // below.
    ASSERT_EQ(expected.size(), 4u);
    EXPECT_EQ(some.messages, expected) << "the same bytes and sequence numbers";
    // The order is /imu, /tf, /imu, /tf, so index 2 is the second /imu message, and counting
    // starts at 0.
    EXPECT_EQ(expected[2].sequence, 1u);
}

}  // namespace
