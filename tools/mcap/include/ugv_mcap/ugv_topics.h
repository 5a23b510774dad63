// ugv_mcap/ugv_topics.h - the vehicle model's records as ROS 2 topics.
//
// The inputs are plain values in the model's own conventions and units (earth
// frame north-east-down with its origin at the geodetic origin, body frame
// forward-right-down, quaternions scalar first rotating body axes into earth
// axes, magnetic field in gauss, pressure in hPa, speeds in rpm). The to_*
// functions map them to ROS 2 messages in ROS conventions (REP 103/105): frame
// "map" east-north-up at the origin, frame "base_link" forward-left-up, SI
// units. TopicWriter registers the topics on a sink (an MCAP Writer, a live
// feed: message_sink.h) and writes each sample, so that every sink gets the
// same bytes; how often is the caller's choice (each message costs a few
// hundred ns, see docs/speed.md). A message no sink wants is not encoded (its
// sequence number is used all the same).
//
//   topic              type                             frame_id (child)
//   /clock             rosgraph_msgs/msg/Clock
//   /imu               sensor_msgs/msg/Imu              base_link
//   /imu/mag           sensor_msgs/msg/MagneticField    base_link
//   /baro/pressure     sensor_msgs/msg/FluidPressure    base_link
//   /baro/temperature  sensor_msgs/msg/Temperature      base_link
//   /gps/fix           sensor_msgs/msg/NavSatFix        base_link
//   /gps/vel           geometry_msgs/msg/TwistStamped   map
//   /odom              nav_msgs/msg/Odometry            map (base_link)
//   /tf                tf2_msgs/msg/TFMessage           map (base_link)
//   /joint_states      sensor_msgs/msg/JointState       base_link
//   /commands          sensor_msgs/msg/JointState       base_link
//   /data              sensor_msgs/msg/JointState       base_link
//   /origin            sensor_msgs/msg/NavSatFix        map
#ifndef UGV_MCAP_UGV_TOPICS_H
#define UGV_MCAP_UGV_TOPICS_H

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "ugv_mcap/cdr.h"
#include "ugv_mcap/message_sink.h"
#include "ugv_mcap/ros_messages.h"
#include "ugv_mcap/writer.h"

namespace ugv_mcap {

inline constexpr std::string_view kMapFrame = "map";
inline constexpr std::string_view kBaseFrame = "base_link";

// ---- Model values (the fields of the sensor, GPS and display records) -------

struct ImuSample {
    double accel_frd[3] = {};  // specific force, m/s^2
    double gyro_frd[3] = {};   // body rates, rad/s
};

struct MagneticSample {
    double field_frd_gauss[3] = {};
};

struct AirDataSample {
    double abs_pressure_hpa = 0.0;
    double temperature_c = 0.0;
};

struct GpsSample {
    std::int32_t latitude_e7 = 0;   // degrees x 1e7
    std::int32_t longitude_e7 = 0;  // degrees x 1e7
    std::int32_t altitude_mm = 0;   // positive up
    std::uint16_t eph_cm = 0;       // horizontal accuracy
    std::uint16_t epv_cm = 0;       // vertical accuracy
    std::int16_t velocity_ned_cm_s[3] = {};
    std::uint8_t fix_type = 0;      // 0, 1: no fix; 2: 2-D; 3: 3-D; 4: DGPS; 5, 6: RTK
};

struct TruthSample {
    double position_ned_m[3] = {};
    double velocity_ned_m_s[3] = {};
    double quaternion[4] = {1.0, 0.0, 0.0, 0.0};  // scalar first, body (FRD) to earth (NED)
    double body_rates_frd[3] = {};                // p, q, r, rad/s
};

struct GeodeticOrigin {
    double latitude_deg = 0.0;
    double longitude_deg = 0.0;
    double altitude_m = 0.0;  // positive up
};

inline constexpr std::size_t kChannelCount = 8;
inline constexpr std::size_t kCommandCount = 16;
inline constexpr std::size_t kDataCount = 32;

// ---- The mapping ---------------------------------------------------------------

// Axis conversions: NED to ENU swaps north and east and negates down; FRD to
// FLU negates right and down.
ros::Vector3 enu_from_ned(const double ned[3]);
ros::Vector3 flu_from_frd(const double frd[3]);
// The attitude of base_link (FLU) in map (ENU) from the model's body-to-NED
// quaternion (scalar first).
ros::Quaternion enu_flu_from_ned_frd(const double quaternion[4]);

// The orientation is not measured: orientation_covariance[0] = -1.
ros::Imu to_imu(const ImuSample &sample, ros::Time stamp);
ros::MagneticField to_magnetic_field(const MagneticSample &sample, ros::Time stamp);  // tesla
ros::FluidPressure to_fluid_pressure(const AirDataSample &sample, ros::Time stamp);   // Pa
ros::Temperature to_temperature(const AirDataSample &sample, ros::Time stamp);
// Status from the fix type; covariance diagonal from the accuracies (east and
// north eph^2, up epv^2).
ros::NavSatFix to_nav_sat_fix(const GpsSample &sample, ros::Time stamp);
// The GPS velocity, east-north-up, in frame map.
ros::TwistStamped to_gps_velocity(const GpsSample &sample, ros::Time stamp);
// The true pose in map, the true velocity and body rates in base_link;
// covariances zero (the truth has no estimate).
ros::Odometry to_odometry(const TruthSample &sample, ros::Time stamp);
ros::TransformStamped to_transform(const TruthSample &sample, ros::Time stamp);
// The origin as a fix of frame map.
ros::NavSatFix to_origin_fix(const GeodeticOrigin &origin, ros::Time stamp);

// Joint names of /joint_states ("channel_1" to "channel_8"), /commands
// ("command_0" to "command_15") and /data ("data_0" to "data_31").
std::span<const std::string_view> channel_names();
std::span<const std::string_view> command_names();
std::span<const std::string_view> data_names();
// Channel speeds in rad/s (velocity) from rpm.
void channel_speeds_rad_s(std::span<const double, kChannelCount> rpm, std::span<double, kChannelCount> rad_s);

// ---- Writing -------------------------------------------------------------------

class TopicWriter {
public:
    // Registers every topic on `sink` (in an MCAP file, all schemas and
    // channels go into the first chunk). Times are simulated time in ns; they
    // stamp the headers and are the messages' log and publish times.
    explicit TopicWriter(MessageSink &sink);

    void write_clock(std::uint64_t time_ns);
    void write_imu(std::uint64_t time_ns, const ImuSample &sample);
    void write_magnetic_field(std::uint64_t time_ns, const MagneticSample &sample);
    void write_air_data(std::uint64_t time_ns, const AirDataSample &sample);  // /baro/pressure, /baro/temperature
    void write_gps(std::uint64_t time_ns, const GpsSample &sample);           // /gps/fix and /gps/vel
    // /odom, /tf and /joint_states.
    void write_truth(std::uint64_t time_ns, const TruthSample &sample,
                     std::span<const double, kChannelCount> channel_rpm);
    // /commands and /data, the inputs of the step (position = the values).
    void write_inputs(std::uint64_t time_ns, std::span<const double, kCommandCount> commands,
                      std::span<const double, kDataCount> data);
    void write_origin(std::uint64_t time_ns, const GeodeticOrigin &origin);

private:
    enum Topic { kClock, kImu, kMag, kBaro, kTemperature, kGpsFix, kGpsVel, kOdom, kTf, kJointStates,
                 kCommands, kData, kOrigin, kTopicCount };

    template <typename Message>
    void write(Topic topic, std::uint64_t time_ns, const Message &message);

    MessageSink &sink_;
    CdrWriter cdr_;
    std::array<std::uint16_t, kTopicCount> channel_{};
    std::array<std::uint32_t, kTopicCount> sequence_{};
};

}  // namespace ugv_mcap

#endif
