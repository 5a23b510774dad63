// ardupilot_source.cpp - ugv-run's command source for ArduPilot over its JSON
// physics interface (--ardupilot), and the options that choose it.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include <CLI/CLI.hpp>

#include "cpu_choice.h"
#include "number_text.h"
#include "plugin.h"
#include "run.h"
#include "scenario.h"
#include "sources/link_sources.h"
#include "ugv_ardupilot/json_physics.h"
#include "ugv_ardupilot/physics_link.h"
#include "ugv_link/placement.h"

namespace ugv_run {
namespace {

using namespace ugv_ardupilot;

std::string shortest(double value) {
    std::string text;
    append_shortest(text, value);
    return text;
}

// A word for a POSIX shell: unchanged when it holds only safe characters.
std::string shell_word(const std::string &word) {
    const bool safe = !word.empty() && word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                              "0123456789_-+./,:=@%") == std::string::npos;
    if (safe) {
        return word;
    }
    std::string quoted = "'";
    for (const char c : word) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

unsigned long long ull(std::uint64_t v) { return static_cast<unsigned long long>(v); }

// ArduPilot's instance N (-I N) sends to port 9002 + 10 N; -1 for other ports.
int instance_of_port(std::uint16_t port) {
    if (port >= kDefaultPhysicsPort && (port - kDefaultPhysicsPort) % 10 == 0) {
        return (port - kDefaultPhysicsPort) / 10;
    }
    return -1;
}

// The ardurover command line that sends to `port` on `bind_address` and takes
// the scenario's origin as home. ArduPilot's instance N (-I N) sends to port
// 9002 + 10 N; `note` is set when no instance reaches the port. `cpus`, when
// not empty, are those ugv-run runs on: ArduPilot shares them.
std::string ardurover_command_line(const Scenario &scenario, const std::string &bind_address, std::uint16_t port,
                                   const std::vector<int> &cpus, std::string *note) {
    const char *folder = std::getenv("ARDUPILOT_SITL_DIR");
    const std::string dir = folder != nullptr && *folder != '\0' ? shell_word(folder) : "\"$ARDUPILOT_SITL_DIR\"";
    std::string line = "setsid ";
    if (!cpus.empty()) {
        line += "taskset -c " + ugv_link::cpu_list_text(cpus) + " ";
    }
    line += dir + "/ardurover -w --model JSON";
    if (bind_address != "127.0.0.1" && bind_address != "0.0.0.0" && bind_address != "::") {
        line += ":" + shell_word(bind_address);
    }
    line += " --speedup " + std::to_string(kArduPilotSpeedup);
    if (const int instance = instance_of_port(port); instance >= 0) {
        if (instance > 0) {
            line += " -I " + std::to_string(instance);
        }
    } else if (note != nullptr) {
        *note = "ArduPilot sends to port 9002 + 10 N (its -I N); port " + std::to_string(port) +
                " is reached only through a relay";
    }
    line += " --home " + ardupilot_home_argument(scenario);
    line += " --defaults " + dir + "/rover.parm," + dir + "/rover-skid.parm </dev/null";
    return line;
}

// Binds at construction (throws LinkError of kind setup). start() prints the
// ArduPilot command line that matches the scenario (its origin as home) and
// waits for ArduPilot's first servo packet; then every frame runs the frame's
// steps with the servo values held and answers with the state after them. The
// data vector is the scenario's own (its channel routing) with data[0] = 1. A
// link that ends throws CommandSourceEnded (RunCancelled when interrupted).
class ArduPilotSource final : public CommandSource {
public:
    explicit ArduPilotSource(ArduPilotSourceOptions options)
        : options_(std::move(options)), link_(options_.link), steps_per_frame_(1000 / options_.physics_rate_hz) {}

    void start(const Scenario &scenario) override {
        scenario_source_ = make_command_source(scenario);
        scenario_source_->start(scenario);
        run_on_claimed_cpus(options_.cpu, "ArduPilot JSON", "ArduPilot");
        if (options_.print_command_line) {
            print_command_line(scenario);
        }
        std::fprintf(stderr, "ugv-run: ArduPilot JSON: waiting up to %g s for ArduPilot's first servo packet\n",
                     options_.link.first_wait_s);
        // No ArduPilot at all fails the run like any other failure, before a step.
        guard([&] { servos_ = link_.next_frame(); });
        std::fprintf(stderr, "ugv-run: ArduPilot JSON: first servo packet from ArduPilot (frame rate %u Hz)\n",
                     static_cast<unsigned>(servos_.frame_rate));
    }

    void print_command_line(const Scenario &scenario) const {
        std::string note;
        const std::string command =
            ardurover_command_line(scenario, options_.link.bind_address, link_.port(), options_.cpu.cpus(), &note);
        std::fprintf(stderr,
                     "ugv-run: ArduPilot JSON: listening on %s (UDP), physics at %d Hz; start ArduPilot Rover in "
                     "a fresh folder with:\n  %s\n",
                     link_.endpoint().c_str(), options_.physics_rate_hz, command.c_str());
        if (!note.empty()) {
            std::fprintf(stderr, "ugv-run: ArduPilot JSON: %s\n", note.c_str());
        }
    }

    void update(const StepContext &context, StepInputs &inputs) override {
        // The scenario's own source still sets the data vector (the routing).
        scenario_source_->update(context, inputs);
        // A new frame every steps_per_frame_ steps; the first came in start().
        if (!context.first && (context.step - 1) % steps_per_frame_ == 0) {
            guard([&] {
                link_.answer(format_json_state(physics_state(*context.sensors, *context.display)));
                servos_ = link_.next_frame();
            });
        }
        // Servo values are held over the frame's steps; the routing may change
        // within a frame, so the commands follow it every step.
        const bool four_command_routing = inputs.data[2] > 0.5;
        const auto commands = commands_from_servos(servos_, options_.channels, four_command_routing);
        std::copy(commands.begin(), commands.end(), inputs.commands.begin());
        inputs.data[0] = 1.0;
    }

    const char *name() const override { return "ArduPilot (JSON)"; }

    // The JSON link carries the IMU (the sensor record's accelerometer and
    // gyroscope) and the true pose; ArduPilot makes its GPS, compass and
    // barometer from the pose itself.
    std::string cannot_carry(const Fault &fault) const override {
        const FaultSensor sensor = fault_sensor(fault.kind);
        switch (sensor) {
        case FaultSensor::gps:
        case FaultSensor::magnetometer:
        case FaultSensor::barometer:
            return std::string("ArduPilot's JSON link carries only the IMU and the pose, and ArduPilot makes its "
                               "own ") +
                   fault_sensor_name(sensor) +
                   " from the pose: with --autopilot ardupilot ugv-run, as its ground station, sets ArduPilot's "
                   "own SIM_* parameters for such a fault";
        case FaultSensor::link:
            return "the JSON link answers every frame in strict lockstep: its messages cannot be dropped or delayed";
        case FaultSensor::inertial:
        case FaultSensor::drive: return {};
        }
        return {};
    }

    std::string report() const override {
        const LinkCounters &c = link_.counters();
        // From the first frame to the latest answer: the answers carry
        // answered x frame length of model time.
        const double simulated_s = static_cast<double>(c.answered) * steps_per_frame_ * 1e-3;
        char text[768];
        std::snprintf(text, sizeof text,
                      "%llu frames (%d step%s of 1 ms each; ArduPilot asked for %u Hz), %llu replies (%llu repeated frames answered "
                      "again); ignored %llu datagrams: %llu short, %llu wrong magic, %llu wrong size, %llu from "
                      "another sender, %llu stale frame counts; lockstep: %.3f s simulated in %.3f s, %.1f x real "
                      "time (%s)",
                      ull(c.frames), steps_per_frame_, steps_per_frame_ == 1 ? "" : "s",
                      static_cast<unsigned>(c.frame_rate), ull(c.replies),
                      ull(c.repeats), ull(c.ignored()), ull(c.short_packets), ull(c.wrong_magic), ull(c.wrong_size),
                      ull(c.other_sender), ull(c.stale), simulated_s, c.lockstep_wall_s,
                      c.lockstep_wall_s > 0.0 ? simulated_s / c.lockstep_wall_s : 0.0, placement_report().c_str());
        return text;
    }

private:
    template <class Call>
    static void guard(Call &&call) {
        call_link<LinkError>("ArduPilot JSON", std::forward<Call>(call));
    }

    std::string placement_report() const {
        std::string text = placement_text(options_.cpu);
        if (options_.link.spin_s > 0.0) {
            char spin[96];
            std::snprintf(spin, sizeof spin, ", busy-poll %g us caught %llu frames", options_.link.spin_s * 1e6,
                          ull(link_.counters().spun));
            text += spin;
        }
        return text;
    }

    ArduPilotSourceOptions options_;
    PhysicsLink link_;
    int steps_per_frame_;
    std::unique_ptr<CommandSource> scenario_source_;
    ServoPacket servos_;
};

// "L,R": two servo outputs 1..16.
ChannelMap parse_channels(const std::string &text) {
    const std::size_t comma = text.find(',');
    ChannelMap map;
    const auto number = [&](std::string_view part, int &out) {
        const auto result = std::from_chars(part.data(), part.data() + part.size(), out);
        return result.ec == std::errc() && result.ptr == part.data() + part.size() && out >= 1 &&
               out <= static_cast<int>(kServoChannels);
    };
    if (comma == std::string::npos || !number(std::string_view(text).substr(0, comma), map.left) ||
        !number(std::string_view(text).substr(comma + 1), map.right)) {
        throw std::invalid_argument("expected L,R, two servo outputs from 1 to 16, not '" +
                                    text + "'");
    }
    return map;
}

class ArduPilotPlugin final : public CommandSourcePlugin {
public:
    CLI::Option *add_options(CLI::App &app) override {
        ardupilot_ = app.add_option("--ardupilot", port_,
                                    "be ArduPilot's physics over its JSON interface: UDP port to listen on "
                                    "(default 9002, ArduPilot's first instance; 0: any free port)")
                         ->expected(0, 1)
                         ->default_val(kDefaultPhysicsPort)
                         ->check(CLI::Range(0, 65535));
        app.add_option("--ardupilot-bind", bind_address_, "numeric address to listen on")
            ->default_val("127.0.0.1")
            ->needs(ardupilot_);
        app.add_option("--ardupilot-rate", rate_hz_,
                       "physics rate, Hz: a divisor of 1000; each servo packet runs 1000 / HZ steps of 1 ms")
            ->default_val(1000)
            ->check(CLI::Validator(
                [](std::string &value) -> std::string {
                    int hz = 0;
                    const auto r = std::from_chars(value.data(), value.data() + value.size(), hz);
                    if (r.ec != std::errc() || r.ptr != value.data() + value.size() || hz < 1 || hz > 1000 ||
                        1000 % hz != 0) {
                        return "must be a divisor of 1000 (1000, 500, 250, 200, 100, ...), not " + value;
                    }
                    return {};
                },
                "DIVISOR OF 1000"))
            ->needs(ardupilot_);
        app.add_option("--ardupilot-channels", channels_,
                       "servo outputs driving the left and right pairs, L,R (default 1,3: ArduPilot's skid-steer "
                       "throttle left and throttle right)")
            ->default_val("1,3")
            ->check(CLI::Validator(
                [](std::string &value) -> std::string {
                    try {
                        parse_channels(value);
                    } catch (const std::invalid_argument &error) {
                        return error.what();
                    }
                    return {};
                },
                "L,R"))
            ->needs(ardupilot_);
        app.add_option("--ardupilot-timeout", timeout_s_,
                       "seconds without a new frame from ArduPilot that end the run (status 4, logs kept)")
            ->default_val(10.0)
            ->check(CLI::Range(1e-3, 1e6))
            ->needs(ardupilot_);
        app.add_option("--ardupilot-wait", wait_s_, "seconds to wait for ArduPilot's first servo packet")
            ->default_val(60.0)
            ->check(CLI::Range(1e-3, 1e6))
            ->needs(ardupilot_);
        app.add_option("--ardupilot-cpu", cpu_,
                       "where ugv-run runs, with ArduPilot beside it (the printed command line pins it there): auto "
                       "(a CPU no other run holds), off, or CPU numbers (3, 2-3)")
            ->default_val("auto")
            ->check(cpu_choice_validator())
            ->needs(ardupilot_);
        app.add_option("--ardupilot-spin", spin_us_,
                       "busy-poll window before each blocking read, microseconds (0: block at once)")
            ->default_val(0.0)
            ->check(CLI::Range(0.0, 1e6))
            ->needs(ardupilot_);
        return ardupilot_;
    }

    // The options' own checks hold the rate to a divisor of 1000 and the
    // channels to L,R; binding may throw LinkError (setup).
    std::unique_ptr<CommandSource> make_source(const Scenario & /*scenario*/, const std::filesystem::path & /*output_folder*/,
                                                const std::atomic<bool> *cancel) override {
        ArduPilotSourceOptions options;
        options.link.bind_address = bind_address_;
        options.link.port = static_cast<std::uint16_t>(port_);
        options.link.timeout_s = timeout_s_;
        options.link.first_wait_s = wait_s_;
        options.link.cancel = cancel;
        options.physics_rate_hz = rate_hz_;
        options.channels = parse_channels(channels_);
        options.link.spin_s = spin_us_ * 1e-6;
        const int instance = instance_of_port(options.link.port);
        options.cpu = claim_cpus(cpu_, 1, instance > 0 ? static_cast<unsigned>(instance) : 0u);
        return std::make_unique<ArduPilotSource>(std::move(options));
    }

private:
    int port_ = kDefaultPhysicsPort;
    std::string bind_address_ = "127.0.0.1";
    int rate_hz_ = 1000;
    std::string channels_ = "1,3";
    double timeout_s_ = 10.0;
    double wait_s_ = 60.0;
    std::string cpu_ = "auto";
    double spin_us_ = 0.0;
    CLI::Option *ardupilot_ = nullptr;  // --ardupilot itself
};

}  // namespace

std::string ardupilot_home_argument(const Scenario &scenario) {
    double heading = std::fmod(scenario.initial.yaw_deg, 360.0);
    if (heading < 0.0) {
        heading += 360.0;
    }
    return shortest(scenario.origin.latitude_deg) + "," + shortest(scenario.origin.longitude_deg) + "," +
           shortest(scenario.origin.altitude_m) + "," + shortest(heading);
}

std::unique_ptr<CommandSource> make_ardupilot_source(ArduPilotSourceOptions options) {
    return std::make_unique<ArduPilotSource>(std::move(options));
}

Plugin &ardupilot_plugin() {
    static ArduPilotPlugin plugin;
    return plugin;
}

}  // namespace ugv_run
