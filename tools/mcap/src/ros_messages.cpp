/*
 * Encodes ROS 2 messages as CDR bytes and supplies the ros2msg text that tells a reader how to
 * decode them. The serialize() overloads start the caller's CdrWriter afresh and write the fields
 * one by one, sharing the put() helpers for nested types. schema_text() looks a type up in a table
 * of definitions and appends the text of the types it depends on, directly or through others.
 * Nothing ties the two halves together but the field order: change a definition and its
 * serialize() or put() together, or readers will misread the bytes.
 */
#include "ugv_mcap/ros_messages.h"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <vector>

namespace ugv_mcap::ros {

// Splits by quotient and remainder, so nanosec stays below 1'000'000'000: 1'500'000'000 ns gives
// sec 1, nanosec 500'000'000. The seconds have to fit an int32, which holds up to about 68 years.
Time time_from_ns(std::uint64_t ns) {
    return {static_cast<std::int32_t>(ns / 1'000'000'000u), static_cast<std::uint32_t>(ns % 1'000'000'000u)};
}

namespace {

// The put() overloads append to a message already begun and do not reset the writer, so they can
// be nested at will.
void put(CdrWriter &cdr, const Time &time) {
    cdr.i32(time.sec);
    cdr.u32(time.nanosec);
}
void put(CdrWriter &cdr, const Header &header) {
    put(cdr, header.stamp);
    cdr.string(header.frame_id);
}
// Also serves for a pose's position: geometry_msgs/Point has the same three float64 on the wire.
void put(CdrWriter &cdr, const Vector3 &vector) {
    cdr.f64(vector.x);
    cdr.f64(vector.y);
    cdr.f64(vector.z);
}
// Scalar last, as in geometry_msgs/Quaternion, whereas the vehicle model keeps the scalar first.
void put(CdrWriter &cdr, const Quaternion &quaternion) {
    cdr.f64(quaternion.x);
    cdr.f64(quaternion.y);
    cdr.f64(quaternion.z);
    cdr.f64(quaternion.w);
}
void put(CdrWriter &cdr, const Twist &twist) {
    put(cdr, twist.linear);
    put(cdr, twist.angular);
}
// A put() and not a serialize(), because it is an element of TFMessage: a reset here would drop
// the sequence length and the elements already written.
void put(CdrWriter &cdr, const TransformStamped &transform) {
    put(cdr, transform.header);
    cdr.string(transform.child_frame_id);
    put(cdr, transform.transform.translation);
    put(cdr, transform.transform.rotation);
}

// The .msg files without their comments; field order is wire order. Names as
// written in the files: a bare type name belongs to the file's own package.
struct Definition {
    std::string_view name;  // pkg/Type, as MSG: lines and fully qualified fields write it
    // One field or constant per line, each ended by a newline; dependencies() relies on this
    // layout.
    std::string_view text;
};

// Each non-primitive type that a field names needs an entry of its own, otherwise building the
// schema throws. The order of the entries does not matter, since they are found by name.
constexpr Definition kDefinitions[] = {
    {"builtin_interfaces/Time", "int32 sec\nuint32 nanosec\n"},
    {"std_msgs/Header", "builtin_interfaces/Time stamp\nstring frame_id\n"},
    {"geometry_msgs/Vector3", "float64 x\nfloat64 y\nfloat64 z\n"},
    {"geometry_msgs/Point", "float64 x\nfloat64 y\nfloat64 z\n"},
    {"geometry_msgs/Quaternion", "float64 x 0\nfloat64 y 0\nfloat64 z 0\nfloat64 w 1\n"},
    {"geometry_msgs/Pose", "Point position\nQuaternion orientation\n"},
    {"geometry_msgs/PoseWithCovariance", "Pose pose\nfloat64[36] covariance\n"},
    {"geometry_msgs/Twist", "Vector3 linear\nVector3 angular\n"},
    {"geometry_msgs/TwistWithCovariance", "Twist twist\nfloat64[36] covariance\n"},
    {"geometry_msgs/TwistStamped", "std_msgs/Header header\nTwist twist\n"},
    {"geometry_msgs/Transform", "Vector3 translation\nQuaternion rotation\n"},
    {"geometry_msgs/TransformStamped",
     "std_msgs/Header header\nstring child_frame_id\nTransform transform\n"},
    {"sensor_msgs/Imu",
     "std_msgs/Header header\n"
     "geometry_msgs/Quaternion orientation\n"
     "float64[9] orientation_covariance\n"
     "geometry_msgs/Vector3 angular_velocity\n"
     "float64[9] angular_velocity_covariance\n"
     "geometry_msgs/Vector3 linear_acceleration\n"
     "float64[9] linear_acceleration_covariance\n"},
    {"sensor_msgs/MagneticField",
     "std_msgs/Header header\ngeometry_msgs/Vector3 magnetic_field\nfloat64[9] magnetic_field_covariance\n"},
    {"sensor_msgs/FluidPressure", "std_msgs/Header header\nfloat64 fluid_pressure\nfloat64 variance\n"},
    {"sensor_msgs/Temperature", "std_msgs/Header header\nfloat64 temperature\nfloat64 variance\n"},
    {"sensor_msgs/NavSatStatus",
     "int8 STATUS_UNKNOWN = -2\n"
     "int8 STATUS_NO_FIX = -1\n"
     "int8 STATUS_FIX = 0\n"
     "int8 STATUS_SBAS_FIX = 1\n"
     "int8 STATUS_GBAS_FIX = 2\n"
     "int8 status -2\n"
     "uint16 SERVICE_UNKNOWN = 0\n"
     "uint16 SERVICE_GPS = 1\n"
     "uint16 SERVICE_GLONASS = 2\n"
     "uint16 SERVICE_COMPASS = 4\n"
     "uint16 SERVICE_GALILEO = 8\n"
     "uint16 service\n"},
    {"sensor_msgs/NavSatFix",
     "std_msgs/Header header\n"
     "NavSatStatus status\n"
     "float64 latitude\n"
     "float64 longitude\n"
     "float64 altitude\n"
     "float64[9] position_covariance\n"
     "uint8 COVARIANCE_TYPE_UNKNOWN = 0\n"
     "uint8 COVARIANCE_TYPE_APPROXIMATED = 1\n"
     "uint8 COVARIANCE_TYPE_DIAGONAL_KNOWN = 2\n"
     "uint8 COVARIANCE_TYPE_KNOWN = 3\n"
     "uint8 position_covariance_type\n"},
    {"sensor_msgs/JointState",
     "std_msgs/Header header\nstring[] name\nfloat64[] position\nfloat64[] velocity\nfloat64[] effort\n"},
    {"nav_msgs/Odometry",
     "std_msgs/Header header\n"
     "string child_frame_id\n"
     "geometry_msgs/PoseWithCovariance pose\n"
     "geometry_msgs/TwistWithCovariance twist\n"},
    {"tf2_msgs/TFMessage", "geometry_msgs/TransformStamped[] transforms\n"},
    {"rosgraph_msgs/Clock", "builtin_interfaces/Time clock\n"},
};

// Returns null for an unknown name; the callers turn that into different exceptions.
const Definition *find_definition(std::string_view name) {
    for (const Definition &definition : kDefinitions) {
        if (definition.name == name) {
            return &definition;
        }
    }
    return nullptr;
}

// Expects the type without its array suffix: "float64" is found, "float64[9]" would not be.
bool is_primitive(std::string_view type) {
    static constexpr std::string_view kPrimitives[] = {"bool",   "byte",   "char",  "float32", "float64",
                                                       "int8",   "uint8",  "int16", "uint16",  "int32",
                                                       "uint32", "int64",  "uint64", "string", "wstring"};
    return std::find(std::begin(kPrimitives), std::end(kPrimitives), type) != std::end(kPrimitives);
}

// The message types a definition's fields name, qualified as rosbag2 does.
std::set<std::string> dependencies(const Definition &definition) {
    // The part before the slash, used to qualify bare names: in sensor_msgs/NavSatFix the field
    // type NavSatStatus becomes sensor_msgs/NavSatStatus.
    const std::string_view package = definition.name.substr(0, definition.name.find('/'));
    std::set<std::string> names;
    std::string_view text = definition.text;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        // Without a final newline the line above took all the rest, so the text is emptied here to
        // end the loop.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // Cuts at the space, then at the bracket: "geometry_msgs/TransformStamped[] transforms"
        // leaves "geometry_msgs/TransformStamped".
        std::string_view type = line.substr(0, line.find(' '));
        type = type.substr(0, type.find('['));
        // Blank lines, primitive fields and constants (the lines with '=') name no other message.
        if (type.empty() || is_primitive(type) || line.find('=') != std::string_view::npos) {
            continue;
        }
        // The set drops repeats: Twist names Vector3 twice but yields it once. It also sorts the
        // names, which makes the schema text the same on every run.
        names.insert(type.find('/') == std::string_view::npos ? std::string(package) + "/" + std::string(type)
                                                              : std::string(type));
    }
    return names;
}

// Goes depth first: for Odometry, PoseWithCovariance is followed by Pose, Point and Quaternion
// before TwistWithCovariance has its turn. `emitted` is shared by the whole recursion, so a type
// reached by several paths is written once.
void append_dependencies(const Definition &definition, std::set<std::string> &emitted, std::string &out) {
    for (const std::string &name : dependencies(definition)) {
        // The name is marked before descending, so even definitions that named each other could
        // not recurse forever.
        if (!emitted.insert(name).second) {
            continue;
        }
        const Definition *dependency = find_definition(name);
        if (dependency == nullptr) {
            // A logic_error, since the gap is in the table itself and not in what the caller asked
            // for.
            throw std::logic_error("no definition of " + name);
        }
        // The previous text ends with a newline, so this one leaves a blank line before the
        // separator of 80 '=' that the concatenated ros2msg format uses.
        out += '\n';
        out.append(80, '=');
        out += "\nMSG: ";
        out += name;
        out += '\n';
        out += dependency->text;
        append_dependencies(*dependency, emitted, out);
    }
}

}  // namespace

std::string schema_text(std::string_view type_name) {
    // The table's keys lack the "/msg/" part: "sensor_msgs/msg/Imu" is looked up as
    // "sensor_msgs/Imu". A name without "/msg/" is refused like an unknown one, with
    // invalid_argument.
    const std::size_t slash = type_name.find("/msg/");
    const Definition *definition =
        slash == std::string_view::npos
            ? nullptr
            : find_definition(std::string(type_name.substr(0, slash)) + "/" + std::string(type_name.substr(slash + 5)));
    if (definition == nullptr) {
        throw std::invalid_argument("no ros2msg definition of " + std::string(type_name));
    }
    // The requested type comes first and without a separator or MSG line; only its dependencies
    // get those.
    std::string out(definition->text);
    std::set<std::string> emitted;
    append_dependencies(*definition, emitted, out);
    return out;
}

void serialize(CdrWriter &cdr, const Imu &message) {
    cdr.reset();
    put(cdr, message.header);
    put(cdr, message.orientation);
    // Fixed-size arrays such as float64[9] carry no length in CDR, unlike the sequences of
    // JointState; the reader takes the count from the schema.
    cdr.f64_array(message.orientation_covariance);
    put(cdr, message.angular_velocity);
    cdr.f64_array(message.angular_velocity_covariance);
    put(cdr, message.linear_acceleration);
    cdr.f64_array(message.linear_acceleration_covariance);
}

void serialize(CdrWriter &cdr, const MagneticField &message) {
    cdr.reset();
    put(cdr, message.header);
    put(cdr, message.magnetic_field);
    cdr.f64_array(message.magnetic_field_covariance);
}

void serialize(CdrWriter &cdr, const FluidPressure &message) {
    cdr.reset();
    put(cdr, message.header);
    cdr.f64(message.fluid_pressure);
    cdr.f64(message.variance);
}

void serialize(CdrWriter &cdr, const Temperature &message) {
    cdr.reset();
    put(cdr, message.header);
    cdr.f64(message.temperature);
    cdr.f64(message.variance);
}

void serialize(CdrWriter &cdr, const NavSatFix &message) {
    cdr.reset();
    put(cdr, message.header);
    // The nested NavSatStatus is written in place, as CDR does not mark where a nested struct
    // begins. The constants in the definitions take no bytes.
    cdr.i8(message.status.status);
    cdr.u16(message.status.service);
    cdr.f64(message.latitude);
    cdr.f64(message.longitude);
    cdr.f64(message.altitude);
    cdr.f64_array(message.position_covariance);
    cdr.u8(message.position_covariance_type);
}

void serialize(CdrWriter &cdr, const TwistStamped &message) {
    cdr.reset();
    put(cdr, message.header);
    put(cdr, message.twist);
}

void serialize(CdrWriter &cdr, const Odometry &message) {
    cdr.reset();
    put(cdr, message.header);
    cdr.string(message.child_frame_id);
    // Pose and covariance together form PoseWithCovariance; the twist and its covariance below do
    // the same for TwistWithCovariance.
    put(cdr, message.pose.position);
    put(cdr, message.pose.orientation);
    cdr.f64_array(message.pose_covariance);
    put(cdr, message.twist);
    cdr.f64_array(message.twist_covariance);
}

void serialize(CdrWriter &cdr, const TFMessage &message) {
    cdr.reset();
    // An unbounded sequence starts with its element count, which has to match the number of
    // transforms that follow.
    cdr.sequence_length(message.transforms.size());
    for (const TransformStamped &transform : message.transforms) {
        put(cdr, transform);
    }
}

void serialize(CdrWriter &cdr, const JointState &message) {
    cdr.reset();
    put(cdr, message.header);
    // All four sequences are written even when empty: an empty one still takes up its zero length,
    // without which the reader would misplace those after it.
    cdr.string_sequence(message.name);
    cdr.f64_sequence(message.position);
    cdr.f64_sequence(message.velocity);
    cdr.f64_sequence(message.effort);
}

void serialize(CdrWriter &cdr, const Clock &message) {
    cdr.reset();
    put(cdr, message.clock);
}

}  // namespace ugv_mcap::ros
