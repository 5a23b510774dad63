/*
 * Converts the vehicle model's values to ROS 2 messages and publishes them on a MessageSink. The
 * to_* functions keep no state and can be used without a TopicWriter. The TopicWriter constructor
 * registers the topics and keeps the channel id the sink gives for each; every write_* call then
 * derives the stamp from the simulated time, converts its sample and passes the message to
 * write(). That template numbers the message, asks the sink whether it wants it, and encodes it
 * into a buffer shared by all topics, so one TopicWriter must not be used from two threads at
 * once.
 */
#include "ugv_mcap/ugv_topics.h"

#include <numbers>

namespace ugv_mcap {

namespace {

constexpr double kTeslaPerGauss = 1e-4;
constexpr double kPascalPerHectopascal = 100.0;

// The position in a name table is the index of the value it labels, so the order must follow the
// model's arrays. Messages hold views of these tables, which is sound because they live as long as
// the program.
const std::string_view kChannelNames[kChannelCount] = {"channel_1", "channel_2", "channel_3", "channel_4",
                                                 "channel_5", "channel_6", "channel_7", "channel_8"};
const std::string_view kCommandNames[kCommandCount] = {
    "command_0", "command_1", "command_2",  "command_3",  "command_4",  "command_5",  "command_6",  "command_7",
    "command_8", "command_9", "command_10", "command_11", "command_12", "command_13", "command_14", "command_15"};
const std::string_view kDataNames[kDataCount] = {
    "data_0",  "data_1",  "data_2",  "data_3",  "data_4",  "data_5",  "data_6",  "data_7",
    "data_8",  "data_9",  "data_10", "data_11", "data_12", "data_13", "data_14", "data_15",
    "data_16", "data_17", "data_18", "data_19", "data_20", "data_21", "data_22", "data_23",
    "data_24", "data_25", "data_26", "data_27", "data_28", "data_29", "data_30", "data_31"};

// Fix types as MAVLink numbers them (GPS_FIX_TYPE), which the record follows.
std::int8_t nav_sat_status(std::uint8_t fix_type) {
    switch (fix_type) {
    case 0:
    case 1:
        return ros::NavSatStatus::kStatusNoFix;
    case 4:
        return ros::NavSatStatus::kStatusSbasFix;  // DGPS: differential corrections
    case 5:
    case 6:
        return ros::NavSatStatus::kStatusGbasFix;  // RTK float, RTK fixed: a ground base station
    // Takes 2-D and 3-D fixes (2 and 3), and also any number above 6.
    default:
        return ros::NavSatStatus::kStatusFix;
    }
}

}  // namespace

// For example 10 m north, 2 m east and 3 m down become x = 2, y = 10, z = -3.
ros::Vector3 enu_from_ned(const double ned[3]) { return {ned[1], ned[0], -ned[2]}; }

// A half turn about the forward axis. Being a proper rotation and no mirroring, it suits angular
// rates as well as forces, fields and velocities.
ros::Vector3 flu_from_frd(const double frd[3]) { return {frd[0], -frd[1], -frd[2]}; }

// q_enu_flu = q(NED to ENU) * q * q(FLU to FRD), with q(NED to ENU) a half turn
// about (1, 1, 0)/sqrt(2) and q(FLU to FRD) a half turn about x; the product
// reduces to sums of components scaled by 1/sqrt(2). With the vehicle level and
// facing north (q = 1) base_link is map turned a quarter turn left about up.
ros::Quaternion enu_flu_from_ned_frd(const double quaternion[4]) {
    const double w = quaternion[0], x = quaternion[1], y = quaternion[2], z = quaternion[3];
    constexpr double s = std::numbers::sqrt2 / 2.0;
    // In the order x, y, z, w. Facing north, (1, 0, 0, 0) gives z = w = 0.707, a quarter turn
    // about up; facing east, (0.707, 0, 0, 0.707) gives w = 1 and no rotation, since east is the x
    // axis of map. The length of the input is kept, so a unit quaternion stays one and nothing is
    // normalised here.
    return {s * (x + y), s * (x - y), s * (w - z), s * (w + z)};
}

ros::Imu to_imu(const ImuSample &sample, ros::Time stamp) {
    ros::Imu imu;
    imu.header = {stamp, kBaseFrame};
    // By the convention of sensor_msgs/Imu, -1 in this element tells readers to disregard the
    // orientation.
    imu.orientation_covariance[0] = -1.0;
    imu.angular_velocity = flu_from_frd(sample.gyro_frd);
    // At rest and level the specific force points up, about -9.81 on the down axis; the conversion
    // makes it +9.81 on z, as ROS expects of an IMU.
    imu.linear_acceleration = flu_from_frd(sample.accel_frd);
    return imu;
}

ros::MagneticField to_magnetic_field(const MagneticSample &sample, ros::Time stamp) {
    ros::MagneticField field;
    field.header = {stamp, kBaseFrame};
    const ros::Vector3 gauss = flu_from_frd(sample.field_frd_gauss);
    // Scaling comes after the axis change: 0.5 gauss becomes 5e-5 tesla.
    field.magnetic_field = {gauss.x * kTeslaPerGauss, gauss.y * kTeslaPerGauss, gauss.z * kTeslaPerGauss};
    return field;
}

ros::FluidPressure to_fluid_pressure(const AirDataSample &sample, ros::Time stamp) {
    ros::FluidPressure pressure;
    pressure.header = {stamp, kBaseFrame};
    // Standard pressure, 1013.25 hPa, becomes 101325 Pa.
    pressure.fluid_pressure = sample.abs_pressure_hpa * kPascalPerHectopascal;
    return pressure;
}

ros::Temperature to_temperature(const AirDataSample &sample, ros::Time stamp) {
    ros::Temperature temperature;
    temperature.header = {stamp, kBaseFrame};
    // Not converted to kelvin, because sensor_msgs/Temperature is defined in degrees Celsius.
    temperature.temperature = sample.temperature_c;
    return temperature;
}

ros::NavSatFix to_nav_sat_fix(const GpsSample &sample, ros::Time stamp) {
    ros::NavSatFix fix;
    fix.header = {stamp, kBaseFrame};
    fix.status = {nav_sat_status(sample.fix_type), ros::NavSatStatus::kServiceGps};
    // Dividing by a double keeps the fraction: 455'000'000 gives 45.5 degrees.
    fix.latitude = sample.latitude_e7 / 1e7;
    fix.longitude = sample.longitude_e7 / 1e7;
    fix.altitude = sample.altitude_mm / 1000.0;
    // Accuracies go to metres before they are squared, as covariances are in m^2: an eph of 150 cm
    // is 1.5 m and gives 2.25 m^2.
    const double horizontal_m = sample.eph_cm / 100.0;
    const double vertical_m = sample.epv_cm / 100.0;
    // Elements 0, 4 and 8 are the diagonal of the row-major 3x3 matrix, in the order east, north,
    // up.
    fix.position_covariance[0] = horizontal_m * horizontal_m;
    fix.position_covariance[4] = horizontal_m * horizontal_m;
    fix.position_covariance[8] = vertical_m * vertical_m;
    fix.position_covariance_type = ros::NavSatFix::kCovarianceTypeDiagonalKnown;
    return fix;
}

ros::TwistStamped to_gps_velocity(const GpsSample &sample, ros::Time stamp) {
    ros::TwistStamped velocity;
    velocity.header = {stamp, kMapFrame};
    // Centimetres to metres per second, still north-east-down; a descent of 50 cm/s ends up as z =
    // -0.5 after the axis change.
    const double ned[3] = {sample.velocity_ned_cm_s[0] / 100.0, sample.velocity_ned_cm_s[1] / 100.0,
                           sample.velocity_ned_cm_s[2] / 100.0};
    // Only the linear part is filled in, as the sample holds no rates.
    velocity.twist.linear = enu_from_ned(ned);
    return velocity;
}

// Odometry gives the pose in the header's frame but the twist in the child frame, so the
// earth-frame velocity must be rotated into the body before it is stored.
ros::Odometry to_odometry(const TruthSample &sample, ros::Time stamp) {
    ros::Odometry odometry;
    odometry.header = {stamp, kMapFrame};
    odometry.child_frame_id = kBaseFrame;
    odometry.pose.position = enu_from_ned(sample.position_ned_m);
    odometry.pose.orientation = enu_flu_from_ned_frd(sample.quaternion);
    // Earth-frame velocity into body axes: the transpose of the body-to-NED rotation.
    const double w = sample.quaternion[0], x = sample.quaternion[1], y = sample.quaternion[2],
                 z = sample.quaternion[3];
    // Rotates body axes into NED. This form is a rotation only for a unit quaternion, which the
    // caller has to supply.
    const double r[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)},
                            {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)},
                            {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)}};
    const double *v = sample.velocity_ned_m_s;
    // Multiplies by the columns of r, which applies the transpose and so the inverse rotation.
    // Facing east, with q = (0.707, 0, 0, 0.707), a velocity of 5 m/s east meets r[1][0] = 1 and
    // comes out as 5 m/s forward.
    const double body_frd[3] = {r[0][0] * v[0] + r[1][0] * v[1] + r[2][0] * v[2],
                                r[0][1] * v[0] + r[1][1] * v[1] + r[2][1] * v[2],
                                r[0][2] * v[0] + r[1][2] * v[1] + r[2][2] * v[2]};
    odometry.twist.linear = flu_from_frd(body_frd);
    odometry.twist.angular = flu_from_frd(sample.body_rates_frd);
    return odometry;
}

ros::TransformStamped to_transform(const TruthSample &sample, ros::Time stamp) {
    ros::TransformStamped transform;
    transform.header = {stamp, kMapFrame};
    transform.child_frame_id = kBaseFrame;
    // Uses the same conversions as to_odometry(), so /tf and /odom show the same pose for the same
    // sample.
    transform.transform.translation = enu_from_ned(sample.position_ned_m);
    transform.transform.rotation = enu_flu_from_ned_frd(sample.quaternion);
    return transform;
}

ros::NavSatFix to_origin_fix(const GeodeticOrigin &origin, ros::Time stamp) {
    ros::NavSatFix fix;
    fix.header = {stamp, kMapFrame};
    fix.status = {ros::NavSatStatus::kStatusFix, ros::NavSatStatus::kServiceGps};
    fix.latitude = origin.latitude_deg;
    fix.longitude = origin.longitude_deg;
    fix.altitude = origin.altitude_m;
    // The origin comes without an accuracy; this type keeps readers from taking the covariance for
    // a measured one.
    fix.position_covariance_type = ros::NavSatFix::kCovarianceTypeUnknown;
    return fix;
}

std::span<const std::string_view> channel_names() { return kChannelNames; }
std::span<const std::string_view> command_names() { return kCommandNames; }
std::span<const std::string_view> data_names() { return kDataNames; }

void channel_speeds_rad_s(std::span<const double, kChannelCount> rpm, std::span<double, kChannelCount> rad_s) {
    for (std::size_t i = 0; i < kChannelCount; ++i) {
        // 2 pi / 60 written shorter: 3000 rpm is about 314.16 rad/s.
        rad_s[i] = rpm[i] * (std::numbers::pi / 30.0);
    }
}

// Keeps a reference to the sink, which must therefore outlive the TopicWriter.
TopicWriter::TopicWriter(MessageSink &sink) : sink_(sink) {
    struct TopicInfo {
        Topic topic;
        std::string_view name;
        std::string_view type;
    };
    // Each Topic needs a row: without one its channel_ entry would stay 0, which may be the id of
    // another topic. The order of the rows sets the order of registration, but need not follow the
    // enum.
    static constexpr TopicInfo kTopics[] = {
        {kClock, "/clock", ros::Clock::kType},
        {kImu, "/imu", ros::Imu::kType},
        {kMag, "/imu/mag", ros::MagneticField::kType},
        {kBaro, "/baro/pressure", ros::FluidPressure::kType},
        {kTemperature, "/baro/temperature", ros::Temperature::kType},
        {kGpsFix, "/gps/fix", ros::NavSatFix::kType},
        {kGpsVel, "/gps/vel", ros::TwistStamped::kType},
        {kOdom, "/odom", ros::Odometry::kType},
        {kTf, "/tf", ros::TFMessage::kType},
        {kJointStates, "/joint_states", ros::JointState::kType},
        {kCommands, "/commands", ros::JointState::kType},
        {kData, "/data", ros::JointState::kType},
        {kOrigin, "/origin", ros::NavSatFix::kType},
    };
    // One schema per type, shared by the topics of that type.
    std::array<std::string_view, kTopicCount> types{};
    // Runs parallel to `types`, with the first type_count entries in use. There cannot be more
    // types than topics, so kTopicCount entries are enough.
    std::array<std::uint16_t, kTopicCount> schemas{};
    std::size_t type_count = 0;
    for (const TopicInfo &info : kTopics) {
        std::size_t i = 0;
        // Stops at the type's earlier entry or at type_count if it is new. /commands finds the
        // JointState that /joint_states added at index 9 and reuses its schema; the 13 topics need
        // 10 schemas in all.
        while (i < type_count && types[i] != info.type) {
            ++i;
        }
        if (i == type_count) {
            types[i] = info.type;
            schemas[i] = sink_.add_schema(info.type, "ros2msg", ros::schema_text(info.type));
            ++type_count;
        }
        // An empty QoS list: rosbag2 then applies its defaults.
        channel_[info.topic] = sink_.add_channel(schemas[i], info.name, "cdr", {{"offered_qos_profiles", ""}});
    }
}

template <typename Message>
void TopicWriter::write(Topic topic, std::uint64_t time_ns, const Message &message) {
    // Counted before the sink is asked, so a message's number does not depend on which messages
    // the sink wants.
    const std::uint32_t sequence = sequence_[topic]++;
    // Asked anew for each message, so a sink may change its answer during a run. The conversion
    // has been done by now; what is saved is the encoding.
    if (!sink_.wants(channel_[topic])) {
        return;
    }
    ros::serialize(cdr_, message);
    // The bytes lie in cdr_, which the next message overwrites, so a sink must copy whatever it
    // keeps beyond this call.
    sink_.write_message(channel_[topic], time_ns, time_ns, cdr_.data(), sequence);
}

void TopicWriter::write_clock(std::uint64_t time_ns) { write(kClock, time_ns, ros::Clock{ros::time_from_ns(time_ns)}); }

void TopicWriter::write_imu(std::uint64_t time_ns, const ImuSample &sample) {
    write(kImu, time_ns, to_imu(sample, ros::time_from_ns(time_ns)));
}

void TopicWriter::write_magnetic_field(std::uint64_t time_ns, const MagneticSample &sample) {
    write(kMag, time_ns, to_magnetic_field(sample, ros::time_from_ns(time_ns)));
}

void TopicWriter::write_air_data(std::uint64_t time_ns, const AirDataSample &sample) {
    // One stamp for both messages, so that readers can match pressure and temperature exactly; the
    // GPS and truth topics do likewise.
    const ros::Time stamp = ros::time_from_ns(time_ns);
    write(kBaro, time_ns, to_fluid_pressure(sample, stamp));
    write(kTemperature, time_ns, to_temperature(sample, stamp));
}

void TopicWriter::write_gps(std::uint64_t time_ns, const GpsSample &sample) {
    const ros::Time stamp = ros::time_from_ns(time_ns);
    write(kGpsFix, time_ns, to_nav_sat_fix(sample, stamp));
    // Sent whatever the fix type; a reader has to look at the status in /gps/fix with the same
    // stamp.
    write(kGpsVel, time_ns, to_gps_velocity(sample, stamp));
}

void TopicWriter::write_truth(std::uint64_t time_ns, const TruthSample &sample,
                              std::span<const double, kChannelCount> channel_rpm) {
    const ros::Time stamp = ros::time_from_ns(time_ns);
    write(kOdom, time_ns, to_odometry(sample, stamp));
    // A named local because TFMessage only views it through a span: it has to live until write()
    // returns.
    const ros::TransformStamped transform = to_transform(sample, stamp);
    write(kTf, time_ns, ros::TFMessage{std::span(&transform, 1)});
    double speeds[kChannelCount];
    channel_speeds_rad_s(channel_rpm, speeds);
    // Position and effort are left empty, which JointState allows for quantities that are not
    // given.
    ros::JointState joints;
    joints.header = {stamp, kBaseFrame};
    joints.name = channel_names();
    // Views the local array above, which is enough because write() encodes the message before
    // returning.
    joints.velocity = speeds;
    write(kJointStates, time_ns, joints);
}

void TopicWriter::write_inputs(std::uint64_t time_ns, std::span<const double, kCommandCount> commands,
                               std::span<const double, kDataCount> data) {
    const ros::Time stamp = ros::time_from_ns(time_ns);
    ros::JointState inputs;
    inputs.header = {stamp, kBaseFrame};
    inputs.name = command_names();
    inputs.position = commands;
    write(kCommands, time_ns, inputs);
    // The message is reused for /data. Names and values must be replaced together, since
    // JointState pairs them by index and the counts differ, 16 against 32.
    inputs.name = data_names();
    inputs.position = data;
    write(kData, time_ns, inputs);
}

// The constructor only registers /origin; the topic stays empty until this is called.
void TopicWriter::write_origin(std::uint64_t time_ns, const GeodeticOrigin &origin) {
    write(kOrigin, time_ns, to_origin_fix(origin, ros::time_from_ns(time_ns)));
}

}  // namespace ugv_mcap
