// mavlink_source.cpp - ugv-run's command source for an outside autopilot over
// the MAVLink HIL lockstep link (--mavlink-listen), and its options.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include <CLI/CLI.hpp>

#include "cpu_choice.h"
#include "plugin.h"
#include "run.h"
#include "sources/link_sources.h"
#include "ugv_mavlink/hil.h"
#include "ugv_mavlink/lockstep_server.h"

namespace ugv_run {
namespace {

using namespace ugv_mavlink;

// Listens at construction (throws LinkError of kind setup); waits for the
// autopilot in start(). Before every step but the first it sends the messages
// of the previous step's records and takes the newest controls as the 16
// commands, waiting for them when the lockstep says they are due (HilSession).
// The data vector is the scenario's own (its channel routing) with data[0] = 1,
// so the commands are used. A link that ends throws CommandSourceEnded
// (RunCancelled when interrupted).
class MavlinkSource final : public CommandSource {
public:
    explicit MavlinkSource(MavlinkSourceOptions options)
        : server_(options.link), session_(server_, options.rates, options.lockstep), cpu_(std::move(options.cpu)) {
        run_on_claimed_cpus(cpu_, "MAVLink HIL", "the autopilot");
        std::fprintf(stderr, "ugv-run: MAVLink HIL: listening on %s, waiting for the autopilot's HEARTBEAT\n",
                     server_.endpoint().c_str());
    }

    void start(const Scenario &scenario) override {
        scenario_source_ = make_command_source(scenario);
        scenario_source_->start(scenario);
        frame_ = std::make_unique<FlatEarth>(scenario.origin.latitude_deg, scenario.origin.longitude_deg,
                                             scenario.origin.altitude_m);
        guard([&] { server_.wait_for_autopilot(); });
        std::fprintf(stderr, "ugv-run: MAVLink HIL: autopilot connected\n");
    }

    void update(const StepContext &context, StepInputs &inputs) override {
        // The scenario's own source still sets the data vector (the routing).
        scenario_source_->update(context, inputs);
        if (!context.first) {
            const DisplayRecord &display = *context.display;
            const GeodeticPosition position =
                frame_->to_geodetic(display.position_north_m, display.position_east_m, display.position_down_m);
            guard([&] {
                HilDelivery delivery;
                if (context.link != nullptr) {
                    delivery.sensors_withheld = context.link->sensors_withheld;
                    delivery.sensor_sample_step = context.link->sensor_sample_step;
                    delivery.gps_withheld = context.link->gps_withheld;
                }
                commands_ = to_commands(session_.exchange(context.step - 1, *context.sensors, *context.gps, display,
                                                          position, delivery));
            });
        }
        // The first step runs before any record exists: zero commands.
        std::copy(commands_.begin(), commands_.end(), inputs.commands.begin());
        inputs.data[0] = 1.0;
    }

    const char *name() const override { return "MAVLink autopilot"; }

    // Every fault reaches the autopilot in HIL_SENSOR and HIL_GPS, the link
    // faults through what the exchange sends.
    std::string cannot_carry(const Fault &) const override { return {}; }

    std::string report() const override {
        return link_report(server_, session_) + "; " + placement_text(cpu_);
    }

private:
    template <class Call>
    static void guard(Call &&call) {
        call_link<LinkError>("MAVLink", std::forward<Call>(call));
    }

    LockstepServer server_;
    HilSession session_;
    ugv_link::CpuClaim cpu_;
    std::unique_ptr<CommandSource> scenario_source_;
    std::unique_ptr<FlatEarth> frame_;
    std::array<double, UGV_PWM_INPUT_COUNT> commands_{};
};

class MavlinkPlugin final : public CommandSourcePlugin {
public:
    CLI::Option *add_options(CLI::App &app) override {
        listen_ = app.add_option("--mavlink-listen", port_,
                                 "act as a MAVLink HIL simulator: wait for an autopilot on this TCP port "
                                 "(4560 by convention, 0: any free port)")
                      ->check(CLI::Range(0, 65535));
        app.add_option("--mavlink-bind", options_.link.bind_address, "numeric address to listen on")
            ->default_val("127.0.0.1")
            ->needs(listen_);
        app.add_option("--mavlink-gps-rate", options_.rates.gps_hz, "HIL_GPS messages per second (0: none)")
            ->default_val(10.0)
            ->check(CLI::Range(0.0, 1e6))
            ->needs(listen_);
        app.add_option("--mavlink-state-rate", options_.rates.state_hz,
                       "HIL_STATE_QUATERNION messages per second (0: none)")
            ->default_val(50.0)
            ->check(CLI::Range(0.0, 1e6))
            ->needs(listen_);
        app.add_option("--mavlink-control-period", options_.lockstep.control_period_s,
                       "the autopilot's control period, s: each step waits for an answer to sensors younger than "
                       "this (0: learned from its HIL_ACTUATOR_CONTROLS)")
            ->default_val(0.0)
            ->check(CLI::Range(0.0, 10.0))
            ->needs(listen_);
        app.add_option("--mavlink-max-control-age", options_.lockstep.max_control_age_s,
                       "end the run when a step's controls answer sensors older than this, s (0: 5 control periods)")
            ->default_val(0.0)
            ->check(CLI::Range(0.0, 1e6))
            ->needs(listen_);
        app.add_option("--mavlink-idle-speed", options_.lockstep.idle_speed,
                       "times real time while the autopilot sends no controls (booting, disarmed; 0: unpaced, "
                       "else 1e-3 to 1e6)")
            ->default_val(1.0)
            ->check(CLI::Range(0.0, 0.0) | CLI::Range(1e-3, 1e6))
            ->needs(listen_);
        app.add_option("--mavlink-cpu", cpu_choice_,
                       "where ugv-run runs, with the autopilot beside it (start it with taskset -c on the CPUs "
                       "printed): auto (two CPUs no other run holds), off, or CPU numbers (2-3)")
            ->default_val("off")
            ->check(cpu_choice_validator())
            ->needs(listen_);
        app.add_option("--mavlink-batch", options_.lockstep.batch_steps,
                       "send the messages of the steps before a due answer together, in one write (default false: "
                       "one write every step)")
            ->default_val(false)
            ->needs(listen_);
        app.add_option("--mavlink-timeout", options_.link.timeout_s,
                       "seconds to wait for the connection, the HEARTBEAT and each answer")
            ->default_val(10.0)
            ->check(CLI::Range(1e-3, 1e6))
            ->needs(listen_);
        return listen_;
    }

    std::unique_ptr<CommandSource> make_source(const Scenario & /*scenario*/, const std::filesystem::path & /*output_folder*/,
                                                const std::atomic<bool> *cancel) override {
        MavlinkSourceOptions options;
        options.link = options_.link;
        options.rates = options_.rates;
        options.lockstep = options_.lockstep;
        options.link.port = static_cast<std::uint16_t>(port_);
        options.link.cancel = cancel;
        // PX4 instance N connects to 4560 + N; two CPUs a run.
        const unsigned instance = port_ >= 4560 ? static_cast<unsigned>(port_ - 4560) : 0u;
        options.cpu = claim_cpus(cpu_choice_, kCpusPerMavlinkRun, instance * kCpusPerMavlinkRun);
        return std::make_unique<MavlinkSource>(std::move(options));
    }

private:
    int port_ = 0;
    MavlinkSourceOptions options_;
    // Off by default: an autopilot started by hand does not follow ugv-run's
    // CPUs unless told to (taskset), and ugv-run pinned apart from it gains nothing.
    std::string cpu_choice_ = "off";
    CLI::Option *listen_ = nullptr;
};

}  // namespace

std::unique_ptr<CommandSource> make_mavlink_source(MavlinkSourceOptions options) {
    return std::make_unique<MavlinkSource>(std::move(options));
}

Plugin &mavlink_plugin() {
    static MavlinkPlugin plugin;
    return plugin;
}

}  // namespace ugv_run
