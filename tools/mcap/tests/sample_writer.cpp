// sample_writer - writes MCAP files of every topic with known values for the
// node test (read_back.mjs), which reads them with the official reader.
//
//   sample_writer --out DIR
//       DIR/topics-zstd.mcap, topics-lz4.mcap, topics-none.mcap: the same
//       messages; DIR/topics.json: every message, in writing order, as
//       {"topic", "log_time", "sequence", "message"}.
//   sample_writer --stop-after-chunks N FILE
//       the zstd file's messages until N chunks are on disk, then "chunks N
//       messages M" on stdout, a few more messages (less than a chunk), and a
//       wait for SIGKILL.
//   sample_writer --until-interrupt FILE
//       the same messages (and on, past the end) until SIGINT, then close()
//       and exit 0.
#include <array>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>

#include "ugv_mcap/ugv_topics.h"

namespace {

using namespace ugv_mcap;

// ---- JSON of the messages, numbers in their shortest exact form -----------------

class Json {
public:
    // Public because main() and record() append raw newlines to it. Such appends leave the comma
    // state alone, so a line break can stand between two elements.
    std::string text;

    // std::to_chars without a precision gives the fewest digits that read back as the same double:
    // 0.3 stays "0.3", 1e300 becomes "1e+300", negative zero "-0". The value has to be finite, as
    // JSON has no number for infinity or NaN.
    void number(double value) {
        // The longest shortest-form double has 24 characters, such as -2.2250738585072014e-308.
        // to_chars adds no terminator, so the text ends at result.ptr.
        char buffer[32];
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
        text.append(buffer, result.ptr);
    }
    void integer(long long value) { text += std::to_string(value); }
    void string(std::string_view value) {
        text += '"';
        text += value;  // names and frames only: nothing to escape
        text += '"';
    }
    // Pays the comma owed to the member before, then sets first_ again so that the value after the
    // colon gets none. Key x, value 1, key y, value 2 gives "x":1,"y":2.
    void key(std::string_view name) {
        comma();
        string(name);
        text += ':';
        first_ = true;
    }
    // The bracket is itself an element of the enclosing container and may need a comma before it;
    // the first element inside must not have one.
    void open(char bracket) {
        comma();
        text += bracket;
        first_ = true;
    }
    // A closed container counts as a finished element of its parent, even when it is empty, so the
    // next sibling starts with a comma.
    void close(char bracket) {
        text += bracket;
        first_ = false;
    }
    void value(double v) { comma(), number(v), first_ = false; }
    void value_int(long long v) { comma(), integer(v), first_ = false; }
    void value_string(std::string_view v) { comma(), string(v), first_ = false; }

private:
    void comma() {
        if (!first_) {
            text += ',';
        }
        first_ = false;
    }
    // One flag is enough for any depth of nesting: after close() the parent has at least one
    // element, so its state needs no stack.
    bool first_ = true;
};

void put(Json &j, std::string_view name, double v) { j.key(name), j.value(v); }
// Integers have a function of their own because put() would turn them into doubles, which lose
// exactness above 2^53 and may print as 1e+09 instead of plain digits.
void put_int(Json &j, std::string_view name, long long v) { j.key(name), j.value_int(v); }
void put(Json &j, std::string_view name, std::string_view v) { j.key(name), j.value_string(v); }
template <typename Range>
void put_array(Json &j, std::string_view name, const Range &values) {
    // Elements of any numeric type are read as double. An empty range gives [], which is how the
    // unused arrays of a joint state come out.
    j.key(name);
    j.open('[');
    for (double v : values) {
        j.value(v);
    }
    j.close(']');
}
void put(Json &j, std::string_view name, const ros::Time &t) {
    j.key(name), j.open('{');
    put_int(j, "sec", t.sec);
    put_int(j, "nanosec", t.nanosec);
    j.close('}');
}
void put(Json &j, std::string_view name, const ros::Header &h) {
    j.key(name), j.open('{');
    put(j, "stamp", h.stamp);
    put(j, "frame_id", h.frame_id);
    j.close('}');
}
void put(Json &j, std::string_view name, const ros::Vector3 &v) {
    j.key(name), j.open('{');
    put(j, "x", v.x), put(j, "y", v.y), put(j, "z", v.z);
    j.close('}');
}
void put(Json &j, std::string_view name, const ros::Quaternion &q) {
    j.key(name), j.open('{');
    put(j, "x", q.x), put(j, "y", q.y), put(j, "z", q.z), put(j, "w", q.w);
    j.close('}');
}
void put(Json &j, std::string_view name, const ros::Twist &t) {
    j.key(name), j.open('{');
    put(j, "linear", t.linear), put(j, "angular", t.angular);
    j.close('}');
}

// The body() overloads write only the members of a message; record() puts the braces around them
// and picks the overload by the message's type. Keys follow the nesting of the ROS message, also
// where the C++ struct is flatter.
void body(Json &j, const ros::Clock &m) { put(j, "clock", m.clock); }
void body(Json &j, const ros::Imu &m) {
    put(j, "header", m.header);
    put(j, "orientation", m.orientation);
    put_array(j, "orientation_covariance", m.orientation_covariance);
    put(j, "angular_velocity", m.angular_velocity);
    put_array(j, "angular_velocity_covariance", m.angular_velocity_covariance);
    put(j, "linear_acceleration", m.linear_acceleration);
    put_array(j, "linear_acceleration_covariance", m.linear_acceleration_covariance);
}
void body(Json &j, const ros::MagneticField &m) {
    put(j, "header", m.header);
    put(j, "magnetic_field", m.magnetic_field);
    put_array(j, "magnetic_field_covariance", m.magnetic_field_covariance);
}
void body(Json &j, const ros::FluidPressure &m) {
    put(j, "header", m.header), put(j, "fluid_pressure", m.fluid_pressure), put(j, "variance", m.variance);
}
void body(Json &j, const ros::Temperature &m) {
    put(j, "header", m.header), put(j, "temperature", m.temperature), put(j, "variance", m.variance);
}
void body(Json &j, const ros::NavSatFix &m) {
    put(j, "header", m.header);
    j.key("status"), j.open('{');
    put_int(j, "status", m.status.status);
    put_int(j, "service", m.status.service);
    j.close('}');
    put(j, "latitude", m.latitude), put(j, "longitude", m.longitude), put(j, "altitude", m.altitude);
    put_array(j, "position_covariance", m.position_covariance);
    put_int(j, "position_covariance_type", m.position_covariance_type);
}
void body(Json &j, const ros::TwistStamped &m) { put(j, "header", m.header), put(j, "twist", m.twist); }
void body(Json &j, const ros::Odometry &m) {
    put(j, "header", m.header);
    put(j, "child_frame_id", m.child_frame_id);
    // The outer "pose" holds a pose and its covariance, the inner one the position and
    // orientation. The struct keeps pose_covariance beside pose, so the extra level is made by
    // hand here, and likewise for "twist" below.
    j.key("pose"), j.open('{');
    j.key("pose"), j.open('{');
    put(j, "position", m.pose.position), put(j, "orientation", m.pose.orientation);
    j.close('}');
    put_array(j, "covariance", m.pose_covariance);
    j.close('}');
    j.key("twist"), j.open('{');
    put(j, "twist", m.twist);
    put_array(j, "covariance", m.twist_covariance);
    j.close('}');
}
void body(Json &j, const ros::TFMessage &m) {
    j.key("transforms"), j.open('[');
    for (const ros::TransformStamped &t : m.transforms) {
        // An array element has no key, so open() itself supplies the comma between two transforms.
        j.open('{');
        put(j, "header", t.header);
        put(j, "child_frame_id", t.child_frame_id);
        j.key("transform"), j.open('{');
        put(j, "translation", t.transform.translation), put(j, "rotation", t.transform.rotation);
        j.close('}');
        j.close('}');
    }
    j.close(']');
}
void body(Json &j, const ros::JointState &m) {
    put(j, "header", m.header);
    j.key("name"), j.open('[');
    // Names are strings, and put_array() would read its elements as doubles, so this array is
    // written out by hand.
    for (std::string_view name : m.name) {
        j.value_string(name);
    }
    j.close(']');
    put_array(j, "position", m.position);
    put_array(j, "velocity", m.velocity);
    put_array(j, "effort", m.effort);
}

// ---- The messages: a deterministic drive over 1.2 s of simulated time ---------

constexpr std::uint64_t kSteps = 1200;
// A step is one millisecond in nanoseconds: step 700 has the log time 700'000'000.
constexpr std::uint64_t kStepNs = 1'000'000;

WriterOptions sample_options(Compression compression) {
    WriterOptions options;
    options.library = "ugv_mcap sample_writer";
    options.compression = compression;
    options.chunk_size = 128 * 1024;  // about fifty steps: many chunks
    return options;
}

// Writes the messages of step `step` through `topics`, and their JSON to
// `json` when given. The values come as the records give them (floats and
// scaled integers), with a few that test exactness: negative zero, a
// subnormal, large and tiny magnitudes.
class Sample {
public:
    // The JSON object is held by pointer and has to outlive the Sample; null turns recording off.
    // Sequence counters belong to the Sample, so every file needs a new one.
    Sample(Writer &writer, Json *json) : topics_(writer), json_(json) {}

    // Everything here depends on the step number alone, so every run writes the same messages.
    // Each block writes through topics_ and then records the message built from the same input by
    // the conversion functions. The record() calls must stay in the order in which the topics are
    // written, because the JSON lists messages in writing order.
    void step(std::uint64_t step) {
        const std::uint64_t t = step * kStepNs;
        const double s = static_cast<double>(step);
        const ros::Time stamp = ros::time_from_ns(t);
        // The origin is sent twice, the second time 0.001 degrees further north and with an
        // altitude of negative zero, so a reader meets a changed origin in the middle of the file.
        if (step == 0 || step == 700) {
            const GeodeticOrigin origin{40.1540302 + (step == 0 ? 0.0 : 0.001), 116.2593683, step == 0 ? 50.0 : -0.0};
            topics_.write_origin(t, origin);
            record("/origin", t, to_origin_fix(origin, stamp));
        }
        topics_.write_clock(t);
        record("/clock", t, ros::Clock{stamp});

        TruthSample truth;
        truth.position_ned_m[0] = 0.001 * s;
        truth.position_ned_m[1] = std::sin(s * 0.01);
        // Step 3 alone has the smallest positive subnormal double; every other step has negative
        // zero here.
        truth.position_ned_m[2] = step == 3 ? 4.9406564584124654e-324 : -0.0;
        // Narrowing to float and widening again leaves a value with a long decimal form: at step
        // 1, 1.001 becomes about 1.0010000467. The JSON has to carry those digits for an exact
        // comparison.
        truth.velocity_ned_m_s[0] = static_cast<float>(1.0 + 0.001 * s);
        truth.velocity_ned_m_s[1] = static_cast<float>(std::cos(s * 0.01) * 0.01);
        truth.velocity_ned_m_s[2] = 0.0;
        // A quaternion holds half the angle, so the yaw itself grows by 0.001 rad a step and
        // reaches 1 rad at step 1000. Only the w and z components are set, which makes it a turn
        // about the down axis.
        const double half_yaw = 0.0005 * s;
        truth.quaternion[0] = static_cast<float>(std::cos(half_yaw));
        truth.quaternion[3] = static_cast<float>(std::sin(half_yaw));
        truth.body_rates_frd[2] = static_cast<float>(0.001);
        std::array<double, kChannelCount> rpm{};
        for (std::size_t i = 0; i < kChannelCount; ++i) {
            // Within a step each channel has its own speed, so swapped channels would show: at
            // step 5 the first has 105 rpm and the second 205.
            rpm[i] = static_cast<float>(100.0 * static_cast<double>(i + 1) + s);
        }
        // This one call stands for three recorded messages: /odom, /tf and /joint_states, in that
        // order.
        topics_.write_truth(t, truth, rpm);
        record("/odom", t, to_odometry(truth, stamp));
        // TFMessage only views its transforms through a span, so the transform needs a name and
        // has to live until record() has read it.
        const ros::TransformStamped transform = to_transform(truth, stamp);
        record("/tf", t, ros::TFMessage{std::span(&transform, 1)});
        std::array<double, kChannelCount> speeds{};
        channel_speeds_rad_s(rpm, speeds);
        // Wheel speeds go into velocity, with position and effort empty. Commands and data below
        // use position instead.
        record_joints("/joint_states", t, {{stamp, kBaseFrame}, channel_names(), {}, speeds, {}});

        std::array<double, kCommandCount> commands{};
        std::array<double, kDataCount> data{};
        // Entries not set here stay zero. Command 1 changes sign at step 600, and command 15 is a
        // very large magnitude.
        commands[0] = 0.3;
        commands[1] = step < 600 ? 0.3 : -0.3;
        commands[15] = 1e300;
        data[0] = 1.0;
        data[2] = 0.0;
        // At step 0 this product is negative zero, and from step 1 on a tiny negative number.
        data[31] = -1e-300 * s;
        topics_.write_inputs(t, commands, data);
        record_joints("/commands", t, {{stamp, kBaseFrame}, command_names(), commands, {}, {}});
        record_joints("/data", t, {{stamp, kBaseFrame}, data_names(), data, {}, {}});

        // The sensors run slower than the clock: over 1200 steps the IMU and magnetometer give 300
        // samples each, the air data 120 and the GPS 6.
        if (step % 4 == 0) {
            ImuSample imu;
            imu.accel_frd[0] = static_cast<float>(0.01 * std::sin(s));
            imu.accel_frd[1] = static_cast<float>(-0.02);
            imu.accel_frd[2] = static_cast<float>(-9.80665);
            imu.gyro_frd[2] = static_cast<float>(0.001 + 1e-6 * s);
            topics_.write_imu(t, imu);
            record("/imu", t, to_imu(imu, stamp));
            MagneticSample mag;
            mag.field_frd_gauss[0] = static_cast<float>(0.2 * std::cos(half_yaw * 2));
            mag.field_frd_gauss[1] = static_cast<float>(-0.2 * std::sin(half_yaw * 2));
            mag.field_frd_gauss[2] = static_cast<float>(0.45);
            topics_.write_magnetic_field(t, mag);
            record("/imu/mag", t, to_magnetic_field(mag, stamp));
        }
        if (step % 10 == 0) {
            const AirDataSample air{static_cast<float>(1007.0 + 0.001 * s), static_cast<float>(14.675)};
            topics_.write_air_data(t, air);
            record("/baro/pressure", t, to_fluid_pressure(air, stamp));
            record("/baro/temperature", t, to_temperature(air, stamp));
        }
        if (step % 200 == 0) {
            GpsSample gps;
            // Latitude rises by one unit of 1e-7 degrees a step and altitude falls by 1 mm, so
            // step 200 has 401540502 and 49800. The casts still fit in the long run of
            // --until-interrupt: at step 10'000'000 the latitude is 411540302, below the int32
            // limit.
            gps.latitude_e7 = 401540302 + static_cast<std::int32_t>(step);
            gps.longitude_e7 = 1162593683;
            gps.altitude_mm = 50000 - static_cast<std::int32_t>(step);
            gps.eph_cm = 30;
            gps.epv_cm = 40;
            gps.velocity_ned_cm_s[0] = 100;
            gps.velocity_ned_cm_s[1] = -3;
            gps.velocity_ned_cm_s[2] = 1;
            // The first sample has no fix and the later ones do, so both status values appear in
            // the file.
            gps.fix_type = step == 0 ? 1 : 3;
            topics_.write_gps(t, gps);
            record("/gps/fix", t, to_nav_sat_fix(gps, stamp));
            record("/gps/vel", t, to_gps_velocity(gps, stamp));
        }
    }

private:
    template <typename Message>
    void record(std::string_view topic, std::uint64_t t, const Message &message) {
        // Without JSON nothing is counted either; the sequence numbers in the file come from
        // topics_, not from here.
        if (json_ == nullptr) {
            return;
        }
        Json &j = *json_;
        // For every record but the first, open() writes the comma, so it stands at the start of
        // the line, after the newline that ended the record before.
        j.open('{');
        put(j, "topic", topic);
        put_int(j, "log_time", static_cast<long long>(t));
        // The counter of a topic starts at zero on its first use and is raised after it is read,
        // so each topic counts 0, 1, 2 on its own. This has to agree with the numbers the topic
        // writer gives out.
        put_int(j, "sequence", static_cast<long long>(sequence_[std::string(topic)]++));
        j.key("message"), j.open('{');
        body(j, message);
        j.close('}');
        j.close('}');
        j.text += '\n';
    }
    // A braced list cannot be deduced as a template argument; the fixed parameter type lets step()
    // pass joint states as plain braces.
    void record_joints(std::string_view topic, std::uint64_t t, const ros::JointState &joints) {
        record(topic, t, joints);
    }

    TopicWriter topics_;
    Json *json_;
    std::map<std::string, std::uint64_t> sequence_;
};

// volatile sig_atomic_t is a type that a signal handler may set while the main loop reads it.
volatile std::sig_atomic_t interrupted = 0;

int usage() {
    std::fprintf(stderr, "usage: sample_writer --out DIR | --stop-after-chunks N FILE | --until-interrupt FILE\n");
    return 2;
}

}  // namespace

// A mode is taken only when both its name and its argument count match; anything else falls
// through to usage() and exit code 2. Exceptions from the modes are printed and give exit code 1.
int main(int argc, char **argv) {
    try {
        if (argc == 3 && std::strcmp(argv[1], "--out") == 0) {
            const std::string folder = argv[2];
            Json json;
            json.open('[');
            // Added directly to the text, so the first record still counts as the first element
            // and gets no comma.
            json.text += '\n';
            const std::pair<Compression, const char *> files[] = {
                {Compression::zstd, "zstd"}, {Compression::lz4, "lz4"}, {Compression::none, "none"}};
            for (const auto &[compression, name] : files) {
                Writer writer(folder + "/topics-" + name + ".mcap", sample_options(compression));
                // The three files hold the same messages, so only the zstd pass records them.
                // Recording in each pass would list every message three times.
                Sample sample(writer, compression == Compression::zstd ? &json : nullptr);
                for (std::uint64_t step = 0; step < kSteps; ++step) {
                    sample.step(step);
                }
                // Closed before the counts are read, so that they describe the finished file.
                writer.close();
                std::printf("%s: %zu chunks, %llu messages, %llu bytes\n", name, writer.chunks().size(),
                            static_cast<unsigned long long>(writer.message_count()),
                            static_cast<unsigned long long>(writer.bytes_written()));
            }
            json.close(']');
            // The temporary stream is destroyed at the end of this statement, which flushes and
            // closes the file.
            std::ofstream(folder + "/topics.json") << json.text << '\n';
            return 0;
        }
        if (argc == 4 && std::strcmp(argv[1], "--stop-after-chunks") == 0) {
            // Text that is no number makes std::stoul throw, which ends in the handler below with
            // exit code 1.
            const std::size_t chunks = std::stoul(argv[2]);
            Writer writer(argv[3], sample_options(Compression::zstd));
            Sample sample(writer, nullptr);
            std::uint64_t step = 0;
            while (writer.chunks().size() < chunks) {
                sample.step(step++);
            }
            // Only messages in finished chunks are counted. The step that closed the last chunk
            // may have put its remaining messages into the next one, which is still open.
            std::uint64_t on_disk = 0;
            for (const ChunkInfo &chunk : writer.chunks()) {
                on_disk += chunk.message_count;
            }
            // A few more steps, well short of closing the open chunk.
            for (const std::uint64_t end = step + 5; step < end; ++step) {
                sample.step(step);
            }
            // Another finished chunk would make the printed message count too low for what is on
            // disk, so the run fails instead of reporting a wrong number.
            if (writer.chunks().size() != chunks) {
                std::fprintf(stderr, "sample_writer: a chunk closed during the extra steps\n");
                return 1;
            }
            std::printf("chunks %zu messages %llu\n", chunks, static_cast<unsigned long long>(on_disk));
            // Into a pipe, stdout is buffered in blocks, and this process never exits normally;
            // without the flush the waiting parent would not see the line.
            std::fflush(stdout);
            // pause() returns after a handled signal, hence the loop. The writer stays open
            // meanwhile, so the file keeps its unfinished state until the kill.
            for (;;) {
                pause();
            }
        }
        if (argc == 3 && std::strcmp(argv[1], "--until-interrupt") == 0) {
            // Installed before the file is created, so a SIGINT at any time after that leads to
            // close() instead of ending the process. The handler only sets the flag.
            std::signal(SIGINT, [](int) { interrupted = 1; });
            Writer writer(argv[2], sample_options(Compression::zstd));
            Sample sample(writer, nullptr);
            bool told = false;
            // The flag is read between steps, so the messages of a step are always written as a
            // whole before the file is closed.
            for (std::uint64_t step = 0; !interrupted; ++step) {
                sample.step(step);
                // Printed once, when two chunks are finished, so a parent that waits for this line
                // interrupts a file that already has content.
                if (!told && writer.chunks().size() >= 2) {
                    std::printf("running\n");
                    std::fflush(stdout);
                    told = true;
                }
                if (step % 100 == 0) {
                    // One millisecond for every hundred steps keeps the rate at 100'000 steps a
                    // second or less.
                    usleep(1000);  // a loop that waits for nothing would fill the disk quickly
                }
                // A bound for a run whose parent has gone away: 10'000'000 steps are 10'000 s of
                // simulated time.
                if (step > 10'000'000) {
                    std::fprintf(stderr, "sample_writer: no SIGINT came\n");
                    return 1;
                }
            }
            writer.close();
            std::printf("closed %llu messages\n", static_cast<unsigned long long>(writer.message_count()));
            return 0;
        }
    } catch (const std::exception &error) {
        std::fprintf(stderr, "sample_writer: %s\n", error.what());
        return 1;
    }
    return usage();
}
