// ugv_mcap/ros_messages.h - the ROS 2 messages the writer records, their CDR
// encoders and their ros2msg schemas.
//
// The structs mirror the .msg definitions field for field (field order = wire
// order). Strings and variable-length arrays are views: the caller keeps the
// data alive while serialize() runs, so that encoding allocates nothing.
//
//   ugv_mcap::CdrWriter cdr;
//   ugv_mcap::ros::serialize(cdr, imu);                     // cdr.data(): the Message data
//   ugv_mcap::ros::schema_text(ugv_mcap::ros::Imu::kType);  // the Schema data
#ifndef UGV_MCAP_ROS_MESSAGES_H
#define UGV_MCAP_ROS_MESSAGES_H

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "ugv_mcap/cdr.h"

namespace ugv_mcap::ros {

// builtin_interfaces/msg/Time: nanosec in [0, 1e9).
struct Time {
    std::int32_t sec = 0;
    std::uint32_t nanosec = 0;
};
// Nanoseconds (as MCAP log times count them) to a stamp.
Time time_from_ns(std::uint64_t ns);

struct Header {
    Time stamp;
    std::string_view frame_id;
};

struct Vector3 {
    double x = 0.0, y = 0.0, z = 0.0;
};
using Point = Vector3;  // geometry_msgs/Point has the same fields

struct Quaternion {
    double x = 0.0, y = 0.0, z = 0.0, w = 1.0;
};

using Covariance3 = std::array<double, 9>;   // row-major 3x3
using Covariance6 = std::array<double, 36>;  // row-major 6x6: x, y, z, rotation about x, y, z

struct Pose {
    Point position;
    Quaternion orientation;
};
struct Twist {
    Vector3 linear;
    Vector3 angular;
};
struct Transform {
    Vector3 translation;
    Quaternion rotation;
};

struct Imu {
    static constexpr std::string_view kType = "sensor_msgs/msg/Imu";
    Header header;
    Quaternion orientation;
    Covariance3 orientation_covariance{};
    Vector3 angular_velocity;
    Covariance3 angular_velocity_covariance{};
    Vector3 linear_acceleration;
    Covariance3 linear_acceleration_covariance{};
};

struct MagneticField {
    static constexpr std::string_view kType = "sensor_msgs/msg/MagneticField";
    Header header;
    Vector3 magnetic_field;
    Covariance3 magnetic_field_covariance{};
};

struct FluidPressure {
    static constexpr std::string_view kType = "sensor_msgs/msg/FluidPressure";
    Header header;
    double fluid_pressure = 0.0;
    double variance = 0.0;
};

struct Temperature {
    static constexpr std::string_view kType = "sensor_msgs/msg/Temperature";
    Header header;
    double temperature = 0.0;
    double variance = 0.0;
};

struct NavSatStatus {
    static constexpr std::int8_t kStatusNoFix = -1;
    static constexpr std::int8_t kStatusFix = 0;
    static constexpr std::int8_t kStatusSbasFix = 1;
    static constexpr std::int8_t kStatusGbasFix = 2;
    static constexpr std::uint16_t kServiceGps = 1;
    std::int8_t status = kStatusNoFix;
    std::uint16_t service = 0;
};

struct NavSatFix {
    static constexpr std::string_view kType = "sensor_msgs/msg/NavSatFix";
    static constexpr std::uint8_t kCovarianceTypeUnknown = 0;
    static constexpr std::uint8_t kCovarianceTypeApproximated = 1;
    static constexpr std::uint8_t kCovarianceTypeDiagonalKnown = 2;
    static constexpr std::uint8_t kCovarianceTypeKnown = 3;
    Header header;
    NavSatStatus status;
    double latitude = 0.0;   // degrees, + north
    double longitude = 0.0;  // degrees, + east
    double altitude = 0.0;   // m
    Covariance3 position_covariance{};  // m^2, east-north-up
    std::uint8_t position_covariance_type = kCovarianceTypeUnknown;
};

struct TwistStamped {
    static constexpr std::string_view kType = "geometry_msgs/msg/TwistStamped";
    Header header;
    Twist twist;
};

struct Odometry {
    static constexpr std::string_view kType = "nav_msgs/msg/Odometry";
    Header header;
    std::string_view child_frame_id;
    Pose pose;  // in header.frame_id
    Covariance6 pose_covariance{};
    Twist twist;  // in child_frame_id
    Covariance6 twist_covariance{};
};

struct TransformStamped {
    Header header;
    std::string_view child_frame_id;
    Transform transform;
};

struct TFMessage {
    static constexpr std::string_view kType = "tf2_msgs/msg/TFMessage";
    std::span<const TransformStamped> transforms;
};

struct JointState {
    static constexpr std::string_view kType = "sensor_msgs/msg/JointState";
    Header header;
    std::span<const std::string_view> name;
    std::span<const double> position;
    std::span<const double> velocity;
    std::span<const double> effort;
};

struct Clock {
    static constexpr std::string_view kType = "rosgraph_msgs/msg/Clock";
    Time clock;
};

// Each starts a new message in `cdr` (encapsulation header included).
void serialize(CdrWriter &cdr, const Imu &message);
void serialize(CdrWriter &cdr, const MagneticField &message);
void serialize(CdrWriter &cdr, const FluidPressure &message);
void serialize(CdrWriter &cdr, const Temperature &message);
void serialize(CdrWriter &cdr, const NavSatFix &message);
void serialize(CdrWriter &cdr, const TwistStamped &message);
void serialize(CdrWriter &cdr, const Odometry &message);
void serialize(CdrWriter &cdr, const TFMessage &message);
void serialize(CdrWriter &cdr, const JointState &message);
void serialize(CdrWriter &cdr, const Clock &message);

// The ros2msg schema of a message type named `pkg/msg/Type` (one of the kType
// names above): its definition, then every definition it depends on, each
// after a line of 80 '=' and a "MSG: pkg/Type" line, depth first with the
// dependencies of each definition in name order, as rosbag2 writes them.
// Comments are left out. Throws std::invalid_argument for other names.
std::string schema_text(std::string_view type_name);

}  // namespace ugv_mcap::ros

#endif
