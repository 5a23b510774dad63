// autopilot_source.cpp - --autopilot px4|ardupilot (or a scenario's
// [autopilot]): ugv-run starts the autopilot itself on an instance whose
// ports are free, is its simulator over the link the autopilot speaks (PX4:
// MAVLink HIL, ArduPilot: JSON physics) and its ground station over MAVLink,
// and flies the mission.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include <CLI/CLI.hpp>

#include "autopilot/instance.h"
#include "autopilot/launcher.h"
#include "autopilot/mission_control.h"
#include "faults/ardupilot_faults.h"
#include "mission/mission_file.h"
#include "number_text.h"
#include "plugin.h"
#include "run.h"
#include "sources/cpu_choice.h"
#include "sources/link_sources.h"
#include "ugv_mavlink/ground_station.h"

namespace ugv_run {
namespace {

namespace fs = std::filesystem;

// Instances ugv-run chooses from (0 is left to autopilots started by hand).
constexpr int kFirstInstance = 1;
// The largest PX4 system id is 250 + 1 = 251, which still fits MAVLink's one-byte id. The payload
// ports then end at 14280 + 250 = 14530, below the offboard range that starts at 14580, so two
// instances share no UDP port between those ranges.
constexpr int kLastPx4Instance = 250;        // PX4's system id is N + 1
// At instance 500 the highest port is 9002 + 5000 = 14002, well inside 16 bits.
constexpr int kLastArduPilotInstance = 500;
// Wall-clock bounds of the start-up: PX4's connection to the simulator,
// ArduPilot's ground-station port.
constexpr double kConnectTimeoutS = 60.0;

// One text form for numbers in PX4's environment, ArduPilot's parameter file, the fault log and
// error texts, so a value reads the same in each of them.
std::string number_text(double value) {
    std::string text;
    append_shortest(text, value);
    return text;
}

// The vehicle's parameters: what suits this skid-steer vehicle (docs/px4.md,
// docs/ardupilot.md), before the scenario's own.
const std::vector<std::pair<std::string, double>> &vehicle_parameters(AutopilotKind kind) {
    static const std::vector<std::pair<std::string, double>> px4 = {
        {"PWM_MAIN_FUNC1", 102},     // PX4's left wheel (motor 2) on controls[0]: the left pair
        {"PWM_MAIN_FUNC2", 101},     // its right wheel (motor 1) on controls[1]: the right pair
        {"RO_MAX_THR_SPEED", 33.7},  // m/s of steady speed per unit command
        {"RD_WHEEL_TRACK", 49.6},    // the track PX4's mixing assumes, measured for the turn response
        {"RO_SPEED_LIM", 3},         // m/s
        {"NAV_ACC_RAD", 1},          // m
    };
    // The throttle follows from the steady speed: 3 / 33.7 = 0.089, so 9 %. It has to change
    // together with RO_MAX_THR_SPEED above when the vehicle's top speed changes.
    static const std::vector<std::pair<std::string, double>> ardupilot = {
        {"CRUISE_THROTTLE", 9},      // % throttle at CRUISE_SPEED 3 m/s: 33.7 m/s per unit command
    };
    return kind == AutopilotKind::px4 ? px4 : ardupilot;
}

// Handed to reserve_instance as the port list of instance n. Each port moves by one per instance:
// instance 3 has offboard port 14583 and payload port 14283. The role texts reach the run's report
// through autopilot_report().
std::vector<PortUse> px4_ports(int n) {
    return {{SOCK_STREAM, ugv_mavlink::px4_simulator_port(n), "simulator TCP"},
            {SOCK_DGRAM, ugv_mavlink::px4_mavlink_port(n), "ground station UDP"},
            {SOCK_DGRAM, static_cast<std::uint16_t>(14580 + n), "offboard UDP"},
            {SOCK_DGRAM, static_cast<std::uint16_t>(14280 + n), "payload UDP"},
            {SOCK_DGRAM, static_cast<std::uint16_t>(13030 + n), "gimbal UDP"}};
}

std::vector<PortUse> ardupilot_ports(int n) {
    // Ports move by ten per instance, so the last digit keeps the roles apart: UDP ports end in 2
    // or 1, TCP ports in 0, 2 or 3, and no two instances collide within a protocol. Instance 3 has
    // physics port 9032 and ground-station port 5790.
    const auto p = [n](int base) { return static_cast<std::uint16_t>(base + 10 * n); };
    return {{SOCK_DGRAM, p(9002), "physics UDP"},
            {SOCK_STREAM, p(5760), "ground station TCP"},
            {SOCK_STREAM, p(5762), "serial 1 TCP"},
            {SOCK_STREAM, p(5763), "serial 2 TCP"},
            {SOCK_DGRAM, p(5501), "RC input UDP"}};
}

std::string input_error_text(const InputError &error) {
    std::string where = error.file().string();
    if (error.line() > 0) {
        where += ":" + std::to_string(error.line());
    }
    if (!error.key().empty()) {
        where += ": " + error.key();
    }
    return where + ": " + error.what();
}

// Everything make_source() settles before the source exists, so that wrong options or a bad
// mission fail before a process is started. start() turns it into the launch.
struct AutopilotPlan {
    AutopilotKind kind = AutopilotKind::px4;
    fs::path build_folder;
    Mission mission;
    std::vector<std::pair<std::string, double>> parameters;  // vehicle defaults, then the scenario's
    // The folder's final place under the run's output folder. Reports and error texts name this
    // one, even while the files are still written in the staging folder.
    fs::path working_folder;
    std::vector<int> cpus;  // the autopilot's process group, beside ugv-run; empty: anywhere
    // Kept here because cannot_carry() is given a fault without its scenario, yet needs the origin
    // to work out the parameters.
    Origin origin;          // the scenario's
};

// The autopilot's program, started in start() and stopped (SIGKILL of its
// process group) when the source goes, on every way out of the run.
class AutopilotSource final : public CommandSource {
public:
    // `udp` is set for PX4 alone; ArduPilot's ground-station link can be opened only after its
    // program runs, so start() makes it. `cancel` is not owned and must outlive the source; it may
    // be null.
    AutopilotSource(AutopilotPlan plan, InstanceReservation reservation, std::unique_ptr<CommandSource> link,
                    std::optional<ugv_mavlink::GroundStationLink> udp, const std::atomic<bool> *cancel)
        : plan_(std::move(plan)), reservation_(std::move(reservation)), link_source_(std::move(link)),
          udp_(std::move(udp)), cancel_(cancel) {}

    // The autopilot works in the run folder while it is staged; the summary
    // names the folder it will have once the run is put in place.
    void set_run_folder(const fs::path &staging) override { launch_folder_ = staging / "autopilot"; }

    // Works in a fixed order: folder and launch settings, process, ground station, mission
    // control, fault plan, and the physics link last. If a later step throws, process_ already
    // owns the autopilot, so destroying the source still stops it.
    void start(const Scenario &scenario) override {
        const int n = reservation_.instance();
        const fs::path folder = launch_folder_.empty() ? plan_.working_folder : launch_folder_;
        std::error_code ignored;
        // Clears what an earlier run left behind, because create_symlink below throws when a name
        // exists. Nothing to remove is no error; a folder that cannot be created throws on the
        // next line.
        fs::remove_all(folder, ignored);
        fs::create_directories(folder);
        LaunchSpec spec;
        spec.working_folder = folder;
        spec.output_file = folder / "console.log";
        spec.keep_fd = reservation_.lock_fd();
        const fs::path dir = plan_.build_folder;
        if (plan_.kind == AutopilotKind::px4) {
            // PX4's start-up scripts run its module commands (px4-param, ...)
            // through PATH as links to the px4 program; a build may hold them
            // as small stand-in files, so the working folder gets its own.
            const fs::path bin = folder / "bin";
            fs::create_directories(bin);
            // The target is absolute because a relative one would be resolved from the bin folder
            // and not from ugv-run's current folder. The loop below skips the plain name "px4", so
            // this link is made once.
            fs::create_symlink(fs::absolute(dir / "bin" / "px4"), bin / "px4");
            for (const fs::directory_entry &entry : fs::directory_iterator(dir / "bin")) {
                const std::string name = entry.path().filename().string();
                if (name.rfind("px4-", 0) != 0) {
                    continue;
                }
                // Start-up scripts such as px4-alias.sh are linked as they are whatever their
                // size, since a short script must not be replaced by the px4 program.
                const bool script = entry.path().extension() == ".sh";
                if (script || entry.file_size(ignored) > 64) {
                    fs::create_symlink(fs::absolute(entry.path()), bin / name);
                } else {
                    // A relative target, resolved inside this bin folder: px4-param leads to px4
                    // here, and that link leads to the build's program.
                    fs::create_symlink("px4", bin / name);
                }
            }
            spec.program = fs::absolute(bin / "px4");
            // -d runs PX4 without its interactive shell, and -i selects the instance whose ports
            // were reserved. The build's etc folder is absolute because the program runs in the
            // working folder.
            spec.arguments = {"-d", "-i", std::to_string(n), fs::absolute(dir / "etc").string()};
            // The run's own bin folder comes first, so its links are found before any other px4-*
            // command. With PATH unset the bin folder stands alone, without a trailing colon,
            // which would mean the current folder.
            const char *path = std::getenv("PATH");
            std::vector<std::string> changes = {"PATH=" + fs::absolute(bin).string() + (path ? std::string(":") + path : ""),
                                                "PX4_SYS_AUTOSTART=50000", "PX4_SIMULATOR=mavlink"};
            for (const auto &[name, value] : plan_.parameters) {
                // PX4's start-up scripts set a parameter from each variable with this prefix:
                // RO_SPEED_LIM of 3 is passed as PX4_PARAM_RO_SPEED_LIM=3.
                changes.push_back("PX4_PARAM_" + name + "=" + number_text(value));
            }
            spec.environment = environment_with(changes);
        } else {
            // Later --defaults files override earlier ones: the build's rover
            // and skid-steer files, then this vehicle's and the scenario's.
            const fs::path parameters = folder / "vehicle.parm";
            {
                std::FILE *file = std::fopen(parameters.c_str(), "w");
                if (file == nullptr) {
                    throw std::runtime_error("cannot write " + parameters.string());
                }
                for (const auto &[name, value] : plan_.parameters) {
                    // One "NAME value" line for each parameter, for example "CRUISE_THROTTLE 9".
                    std::fprintf(file, "%s %s\n", name.c_str(), number_text(value).c_str());
                }
                // Closed before the process is started, so that ArduPilot finds the whole file and
                // not text still in the buffer.
                std::fclose(file);
            }
            spec.program = fs::absolute(dir / "ardurover");
            // -w clears stored parameters, so the values come from the files given here. -I must
            // be the reserved instance, since ArduPilot derives its ports from it, and --home
            // places it at the scenario's origin. Paths are absolute because the working folder
            // differs from ugv-run's.
            spec.arguments = {"-w", "--model", "JSON", "--speedup", std::to_string(kArduPilotSpeedup),
                              "-I", std::to_string(n), "--home", ardupilot_home_argument(scenario),
                              "--defaults", fs::absolute(dir / "rover.parm").string() + "," +
                                                fs::absolute(dir / "rover-skid.parm").string() + "," +
                                                fs::absolute(parameters).string()};
            spec.environment = environment_with({});
        }
        spec.cpus = plan_.cpus;
        process_ = std::make_unique<AutopilotProcess>(spec);
        std::fprintf(stderr, "ugv-run: %s: instance %d, process group %d%s%s, started in %s (console.log there)\n",
                     autopilot_name(plan_.kind), n, static_cast<int>(process_->group()),
                     plan_.cpus.empty() ? "" : " on CPU ", ugv_link::cpu_list_text(plan_.cpus).c_str(),
                     folder.string().c_str());

        MissionControlSettings settings;
        settings.kind = plan_.kind;
        // PX4's instance 4 answers as system 5. ArduPilot is addressed as system 1 on each
        // instance; the instances are told apart by their TCP ports.
        settings.target_system = plan_.kind == AutopilotKind::px4 ? ugv_mavlink::px4_system_id(n) : 1;
        // Moves PX4's link out of the optional, so start() can run once for each source.
        // ArduPilot's link is opened here, now that its process exists.
        ugv_mavlink::GroundStationLink link = plan_.kind == AutopilotKind::px4 ? std::move(*udp_) : connect_ardupilot(n);
        udp_.reset();
        control_ = std::make_unique<MissionControl>(std::move(link), plan_.mission, scenario.origin, settings,
                                                    folder / "messages.csv");
        if (plan_.kind == AutopilotKind::ardupilot) {
            // Done before the first frame, so that changes due at the run's first step are queued
            // and their log is open when update() is first called.
            plan_faults(scenario, folder / "fault_parameters.csv");
        }
        // Must come after the ground station is connected: this call waits for ArduPilot's first
        // servo packet, and ArduPilot sends none until a client is on its ground-station port.
        // Swapped, the two sides would wait for each other until a timeout.
        link_source_->start(scenario);
    }

    // PX4 gets every fault through the MAVLink HIL records. ArduPilot's JSON
    // link carries the IMU and the pose: its GPS, compass and barometer
    // faults go through its own SIM_* parameters, which a fault needs to have.
    std::string cannot_carry(const Fault &fault) const override {
        if (plan_.kind == AutopilotKind::px4) {
            return link_source_->cannot_carry(fault);
        }
        // Link faults act on the simulator link itself and not on a sensor, so the link source
        // answers for them with ArduPilot as well.
        if (fault_sensor(fault.kind) == FaultSensor::link) {
            return link_source_->cannot_carry(fault);
        }
        // The remaining faults travel in the JSON data; an empty text means that the fault can be
        // carried.
        if (!needs_ardupilot_parameters(fault)) {
            return {};
        }
        std::string reason;
        // Called for its reason alone; the mapping is dropped here and worked out again in
        // plan_faults().
        ardupilot_parameters(fault, plan_.origin, reason);
        return reason;
    }

    // First exchanges the step with the autopilot, then sends the parameter changes that are due,
    // then looks after the process and the mission. Both the failed and the finished run leave by
    // exception, with different types so that the caller can tell them apart.
    void update(const StepContext &context, StepInputs &inputs) override {
        try {
            link_source_->update(context, inputs);
        } catch (const CommandSourceEnded &ended) {
            throw CommandSourceEnded(with_process_state(ended.what()));
        }
        send_fault_parameters(context.step, context.start_time_s);
        // Passes at steps 0, 256, 512 and so on, which spares the other steps the process query. A
        // death in between is noticed at the next such step, or earlier when a link ends.
        if ((context.step & 255) == 0) {
            if (const std::optional<std::string> ended = process_->ended()) {
                throw CommandSourceEnded(std::string(autopilot_name(plan_.kind)) + " " + *ended);
            }
        }
        const DisplayRecord &display = *context.display;
        // Ground speed, without the vertical part: 3 m/s north and 4 m/s east give 5 m/s. Mission
        // control gets it together with the yaw rate.
        const double speed = std::hypot(static_cast<double>(display.velocity_north), static_cast<double>(display.velocity_east));
        bool done = false;
        try {
            call_link<ugv_mavlink::LinkError>("ground station", [&] {
                done = control_->poll(context.start_time_s, speed, display.yaw_rate);
            });
        } catch (const CommandSourceEnded &ended) {
            throw CommandSourceEnded(with_process_state(ended.what()));
        }
        // The normal end of a run, so it is thrown outside the try block above and gets no process
        // state added.
        if (done) {
            throw CommandSourceFinished("mission complete, vehicle stopped");
        }
    }

    const char *name() const override {
        return plan_.kind == AutopilotKind::px4 ? "PX4 (started by ugv-run)" : "ArduPilot (started by ugv-run)";
    }
    std::string report() const override { return link_source_->report(); }

    // Can be called before start() or after a failed one: without mission control, phase and
    // outcome read "not started" and `complete` keeps its default.
    std::optional<AutopilotReport> autopilot_report() const override {
        AutopilotReport r;
        r.kind = plan_.kind == AutopilotKind::px4 ? "px4" : "ardupilot";
        r.instance = reservation_.instance();
        for (const PortUse &use : reservation_.ports()) {
            r.ports.emplace_back(use.role, use.port);
        }
        r.mission = plan_.mission.file.empty() ? "scenario waypoints" : plan_.mission.file.string();
        r.mission_items = static_cast<int>(plan_.mission.items.size());
        r.folder = plan_.working_folder.string();
        if (control_) {
            r.phase = phase_name(control_->phase());
            r.outcome = control_->outcome();
            // A negative completion time means that the mission has not been completed; 0 already
            // counts as complete.
            r.complete = control_->observations().mission_complete_s >= 0.0;
        } else {
            r.phase = "not started";
            r.outcome = "not started";
        }
        return r;
    }
    // Null until start() has made mission control. The pointer leads into control_, so it must not
    // be used after the source is gone.
    const AutopilotObservations *observations() const override {
        return control_ ? &control_->observations() : nullptr;
    }
    // The mission's route once the autopilot accepted it.
    const PlannedRoute *planned_route() const override {
        return control_ && control_->mission_accepted() ? &control_->route() : nullptr;
    }

    ~AutopilotSource() override {
        // The autopilot goes first, before the links it talks over close.
        process_.reset();
        // Open only when an ArduPilot run has fault parameters to send.
        if (parameter_log_ != nullptr) {
            std::fclose(parameter_log_);
        }
    }

private:
    // A parameter change at the start of step `step` (a fault's first step,
    // or the step after its last).
    struct FaultParameter {
        long step;
        // The fault's own index in the scenario, written to the log so that each change can be
        // traced to its fault.
        std::size_t fault;
        ParameterValue value;
    };

    // Flattens the faults into one list of timed parameter changes. A fault from step 2000 with
    // end_step 3000 gives its at_start values at step 2000 and its at_end values at step 3000.
    void plan_faults(const Scenario &scenario, const fs::path &log_file) {
        for (const Fault &fault : scenario.faults) {
            if (!needs_ardupilot_parameters(fault)) {
                continue;
            }
            std::string reason;
            const ArduPilotFault mapping = ardupilot_parameters(fault, scenario.origin, reason);
            for (const ParameterValue &value : mapping.at_start) {
                fault_parameters_.push_back({fault.first_step, fault.index, value});
            }
            // A fault that outlasts the run gets no closing change, because its end step is never
            // reached.
            if (fault.end_step <= scenario.step_count()) {
                for (const ParameterValue &value : mapping.at_end) {
                    fault_parameters_.push_back({fault.end_step, fault.index, value});
                }
            }
        }
        // Stable, so changes of the same step keep the scenario's order. If fault A ends at step
        // 3000 and a later-listed fault B starts there on the same parameter, A's closing value is
        // sent first and B's value stands.
        std::stable_sort(fault_parameters_.begin(), fault_parameters_.end(),
                         [](const FaultParameter &a, const FaultParameter &b) { return a.step < b.step; });
        // The log exists exactly when the list has entries. send_fault_parameters() relies on this
        // and writes without testing the pointer.
        if (!fault_parameters_.empty()) {
            parameter_log_ = std::fopen(log_file.c_str(), "w");
            if (parameter_log_ == nullptr) {
                throw std::runtime_error("cannot write " + log_file.string());
            }
            std::fputs("time_s,step,fault,name,value\n", parameter_log_);
        }
    }

    void send_fault_parameters(long step, double time_s) {
        // Compares with <= so that a change is not lost when its exact step is skipped: due at
        // step 2002 with calls at 2000 and 2004, it is sent at 2004. The loop sends several
        // changes of one step in a single call.
        while (next_parameter_ < fault_parameters_.size() && fault_parameters_[next_parameter_].step <= step) {
            // The index moves on before the sending, so each change is tried once, even if the
            // link throws.
            const FaultParameter &p = fault_parameters_[next_parameter_++];
            call_link<ugv_mavlink::LinkError>("ground station", [&] {
                control_->set_parameter(p.value.name, p.value.value, static_cast<std::uint8_t>(p.value.type));
            });
            // Logs the step and time of the sending, which can be later than the planned step.
            std::fprintf(parameter_log_, "%s,%ld,%zu,%s,%s\n", number_text(time_s).c_str(), step, p.fault,
                         p.value.name.c_str(), number_text(p.value.value).c_str());
            // Flushed for each change, so the log is complete up to this point even when the run
            // is killed.
            std::fflush(parameter_log_);
        }
    }

    // A socket can close shortly before the process is seen to have ended, so this waits up to 20
    // times 10 ms, 200 ms in all, and stops early once the end shows. If the process still runs,
    // the message is returned unchanged.
    std::string with_process_state(const std::string &message) {
        // A link that ends because the autopilot died says so.
        for (int i = 0; i < 20 && process_ && !process_->ended(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (process_) {
            if (const std::optional<std::string> ended = process_->ended()) {
                return message + " (" + autopilot_name(plan_.kind) + " " + *ended + ")";
            }
        }
        return message;
    }

    // ArduPilot serves its ground-station port once its program runs, and
    // starts (and then sends servo packets) only once a client is connected.
    ugv_mavlink::GroundStationLink connect_ardupilot(int n) {
        // A steady clock keeps the 60 s limit independent of changes to the system time.
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(kConnectTimeoutS);
        ugv_mavlink::GroundStationOptions options;
        options.cancel = cancel_;
        for (;;) {
            try {
                return ugv_mavlink::GroundStationLink::tcp("127.0.0.1", ugv_mavlink::ardupilot_mavlink_port(n), 1.0, options);
            } catch (const ugv_mavlink::LinkError &error) {
                // The causes are tested in this order so that the error names the real one: first
                // the user's cancel, then a process that has ended, and last the time limit.
                if (error.kind() == ugv_mavlink::LinkError::Kind::cancelled || (cancel_ != nullptr && cancel_->load())) {
                    throw RunCancelled();
                }
                // Without this test an ArduPilot that fails at start-up would be retried until the
                // limit and then reported as slow.
                if (const std::optional<std::string> ended = process_->ended()) {
                    throw std::runtime_error("ArduPilot " + *ended + " before it served its ground-station port (see " +
                                             (plan_.working_folder / "console.log").string() + ")");
                }
                // Tested after a failed attempt, so at least one connection is tried.
                if (std::chrono::steady_clock::now() > until) {
                    throw std::runtime_error("ArduPilot did not serve its ground-station port TCP " +
                                             std::to_string(ugv_mavlink::ardupilot_mavlink_port(n)) + " within " +
                                             number_text(kConnectTimeoutS) + " s: " + error.what());
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
    }

    AutopilotPlan plan_;

    // Empty unless set_run_folder() was called; start() then works in the plan's folder directly.
    fs::path launch_folder_;  // the working folder inside the staged run folder
    // Members are destroyed in reverse order, so the reservation outlives the links and the
    // process below it, and the instance is given up after its ports are no longer used here.
    InstanceReservation reservation_;
    std::unique_ptr<CommandSource> link_source_;
    // Holds PX4's link from construction until start() hands it to mission control; empty for
    // ArduPilot.
    std::optional<ugv_mavlink::GroundStationLink> udp_;
    const std::atomic<bool> *cancel_;
    std::unique_ptr<MissionControl> control_;
    std::vector<FaultParameter> fault_parameters_;  // in step order
    // Entries before this index have been taken for sending; it only grows.
    std::size_t next_parameter_ = 0;
    std::FILE *parameter_log_ = nullptr;
    std::unique_ptr<AutopilotProcess> process_;  // destroyed first
};

// Adds the options, decides whether a run wants an autopilot, and builds the source. add_options()
// must come first, since wanted_by() reads the option pointers it sets.
class AutopilotPlugin final : public CommandSourcePlugin {
public:
    CLI::Option *add_options(CLI::App &app) override {
        autopilot_ = app.add_option("--autopilot", kind_,
                                    "start this autopilot (px4 or ardupilot) in the run folder and fly --mission "
                                    "with it (or the scenario's [autopilot])")
                         ->check(CLI::IsMember({"px4", "ardupilot"}));
        mission_option_ = app.add_option("--mission", mission_,
                                         "mission file for --autopilot: QGroundControl .plan or QGC WPL 110 "
                                         "waypoints (default: the scenario's [autopilot] mission)");
        dir_option_ = app.add_option("--autopilot-dir", dir_,
                                     "the autopilot's build folder (default: $PX4_SITL_DIR or $ARDUPILOT_SITL_DIR)");
        cpu_option_ = app.add_option("--autopilot-cpu", cpu_,
                                     "where ugv-run and the autopilot's process group run: auto (CPUs no other run "
                                     "holds: one for ArduPilot, two for PX4), off, or CPU numbers (2-3)")
                          ->default_val("auto")
                          ->check(cpu_choice_validator());
        return autopilot_;
    }

    // --mission or --autopilot-dir alone is enough, and make_source() then asks for a missing
    // kind. --autopilot-cpu does not count, as it has no use without the others.
    bool wanted_by(const Scenario &scenario) const override {
        return scenario.autopilot.has_value() || mission_option_->count() > 0 || dir_option_->count() > 0;
    }

    // Checks the kind, the build and the mission before it reserves an instance, so a mistake in
    // the input costs no ports or CPUs. Input mistakes leave as std::invalid_argument.
    std::unique_ptr<CommandSource> make_source(const Scenario &scenario, const fs::path &output_folder,
                                               const std::atomic<bool> *cancel) override {
        AutopilotPlan plan;
        // The command line goes before the scenario; an empty kind_ means that the option was not
        // given.
        const std::string kind = !kind_.empty() ? kind_ : scenario.autopilot ? scenario.autopilot->kind : "";
        if (kind.empty()) {
            throw std::invalid_argument("which autopilot? --autopilot px4|ardupilot, or kind in the scenario's [autopilot]");
        }
        plan.kind = kind == "px4" ? AutopilotKind::px4 : AutopilotKind::ardupilot;
        const char *variable = plan.kind == AutopilotKind::px4 ? "PX4_SITL_DIR" : "ARDUPILOT_SITL_DIR";
        if (!dir_.empty()) {
            // --autopilot-dir goes before the environment variable, and a variable set to an empty
            // text counts as unset.
            plan.build_folder = dir_;
        } else if (const char *value = std::getenv(variable); value != nullptr && *value != '\0') {
            plan.build_folder = value;
        } else {
            throw std::invalid_argument(std::string("where is ") + autopilot_name(plan.kind) +
                                        "'s build? --autopilot-dir DIR or " + variable);
        }
        const std::vector<fs::path> needed = plan.kind == AutopilotKind::px4
                                                  ? std::vector<fs::path>{"bin/px4", "etc"}
                                                  : std::vector<fs::path>{"ardurover", "rover.parm", "rover-skid.parm"};
        for (const fs::path &part : needed) {
            if (!fs::exists(plan.build_folder / part)) {
                throw std::invalid_argument(plan.build_folder.string() + " is no " + autopilot_name(plan.kind) +
                                            " SITL build: it has no " + part.string());
            }
        }
        try {
            // The first source found is used: the --mission file, then the scenario's mission
            // file, then its waypoints. They are not merged.
            if (!mission_.empty()) {
                plan.mission = read_mission_file(mission_);
            } else if (scenario.autopilot && scenario.autopilot->mission) {
                plan.mission = read_mission_file(*scenario.autopilot->mission);
            } else if (scenario.autopilot && !scenario.autopilot->waypoints.empty()) {
                plan.mission = mission_from_points(scenario.autopilot->waypoints, scenario.origin);
            } else {
                throw std::invalid_argument("no mission: --mission FILE, or mission or waypoints in the scenario's [autopilot]");
            }
            // Inside the try block, so that its InputErrors also get the file, line and key text.
            check_mission(plan.mission, plan.kind, scenario.origin, kMaxMissionDistanceM);
        } catch (const InputError &error) {
            throw std::invalid_argument(input_error_text(error));
        }
        // A negative or zero type gives no note. Otherwise 12 is expected for PX4 and 3 for
        // ArduPilot: a plan of type 3 flown with PX4 is reported, and still flown.
        if (plan.mission.planned_for >= 0 && plan.mission.planned_for != 0 &&
            plan.mission.planned_for != (plan.kind == AutopilotKind::px4 ? 12 : 3)) {
            std::fprintf(stderr, "ugv-run: note: %s was planned for firmware type %d, flown with %s\n",
                         plan.mission.file.string().c_str(), plan.mission.planned_for, autopilot_name(plan.kind));
        }
        plan.parameters = vehicle_parameters(plan.kind);
        if (scenario.autopilot) {
            for (const auto &entry : scenario.autopilot->parameters) {
                // Appended without removing duplicates: a name that is also among the vehicle's
                // defaults is passed on twice, the scenario's value last.
                plan.parameters.push_back(entry);
            }
        }
        plan.working_folder = output_folder / "autopilot";
        plan.origin = scenario.origin;

        // Comes before the CPU claim and the links, because both are derived from the instance
        // number.
        InstanceReservation reservation =
            plan.kind == AutopilotKind::px4
                ? reserve_instance("px4", kFirstInstance, kLastPx4Instance, px4_ports)
                : reserve_instance("ardupilot", kFirstInstance, kLastArduPilotInstance, ardupilot_ports);
        const int n = reservation.instance();
        // ugv-run and the autopilot's group share their own CPUs: one for
        // ArduPilot (one process, in strict turns with ugv-run), two for PX4
        // (its threads), searched from the instance's place.
        const std::size_t cpu_count = plan.kind == AutopilotKind::px4 ? kCpusPerMavlinkRun : 1;
        // The search starts at n times the CPU count, so neighbouring instances begin at different
        // places: with two CPUs each, PX4 instances 3 and 4 start at 6 and 8. An explicit list or
        // "off" ignores this hint.
        ugv_link::CpuClaim cpu = claim_cpus(cpu_, cpu_count, static_cast<unsigned>(n) * static_cast<unsigned>(cpu_count));
        // Copied before the claim is moved into the link's options below; afterwards `cpu` no
        // longer holds it.
        plan.cpus = cpu.cpus();
        std::unique_ptr<CommandSource> link;
        std::optional<ugv_mavlink::GroundStationLink> udp;
        if (plan.kind == AutopilotKind::px4) {
            MavlinkSourceOptions options;
            options.link.port = ugv_mavlink::px4_simulator_port(n);
            options.link.timeout_s = kConnectTimeoutS;
            options.link.cancel = cancel;
            options.cpu = std::move(cpu);
            link = make_mavlink_source(std::move(options));
            // PX4 answers the ground station where its messages come from.
            ugv_mavlink::GroundStationOptions gcs;
            gcs.cancel = cancel;
            // Local port 0 lets the system pick a free port, so parallel runs do not compete for
            // one. The peer has to be set because ugv-run speaks first.
            udp = ugv_mavlink::GroundStationLink::udp("127.0.0.1", 0, gcs);
            udp->set_peer("127.0.0.1", ugv_mavlink::px4_mavlink_port(n));
        } else {
            ArduPilotSourceOptions options;
            // Must equal the physics port in ardupilot_ports(), where the instance started with -I
            // n sends its packets: 9032 for instance 3.
            options.link.port = static_cast<std::uint16_t>(9002 + 10 * n);
            options.link.cancel = cancel;
            // The command line is meant for a user who starts ArduPilot by hand; here start()
            // launches it.
            options.print_command_line = false;
            options.cpu = std::move(cpu);
            link = make_ardupilot_source(std::move(options));
        }
        return std::make_unique<AutopilotSource>(std::move(plan), std::move(reservation), std::move(link),
                                                 std::move(udp), cancel);
    }

private:
    std::string kind_;
    std::string mission_;
    std::string dir_;
    std::string cpu_ = "auto";
    CLI::Option *autopilot_ = nullptr;
    CLI::Option *cpu_option_ = nullptr;
    CLI::Option *mission_option_ = nullptr;
    CLI::Option *dir_option_ = nullptr;
};

}  // namespace

Plugin &autopilot_plugin() {
    // Made on the first call and kept until the program ends. Each caller gets the same object,
    // which matters because the parsed option values are stored in it.
    static AutopilotPlugin plugin;
    return plugin;
}

}  // namespace ugv_run
