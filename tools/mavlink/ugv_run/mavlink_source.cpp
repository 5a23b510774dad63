// mavlink_source.cpp - the lockstep exchange as a ugv-run command source.
#include "mavlink_source.h"

#include <cstdio>
#include <string>

#include "run.h"

namespace ugv_mavlink {
namespace {

// Drives a run's commands from an autopilot over MAVLink, while the scenario's own source keeps
// filling the other inputs. start must come before update, because it builds that source and the
// geodetic frame and then waits for the autopilot. After the first step, update trades the latest
// records for a reply, which becomes the commands copied into the inputs. Link calls pass through
// guard, which hands LinkError to the shared call_link wrapper.
class MavlinkSource final : public ugv_run::CommandSource {
public:
    explicit MavlinkSource(MavlinkSourceOptions options)
        : server_(options.link), session_(server_, options.rates, options.lockstep) {
        std::fprintf(stderr, "ugv-run: MAVLink HIL: listening on %s, waiting for the autopilot's HEARTBEAT\n",
                     server_.endpoint().c_str());
    }

    void start(const ugv_run::Scenario &scenario) override {
        scenario_source_ = ugv_run::make_command_source(scenario);
        scenario_source_->start(scenario);
        frame_ = std::make_unique<FlatEarth>(scenario.origin.latitude_deg, scenario.origin.longitude_deg,
                                             scenario.origin.altitude_m);
        guard([&] { server_.wait_for_autopilot(); });
        std::fprintf(stderr, "ugv-run: MAVLink HIL: autopilot connected\n");
    }

    void update(const ugv_run::StepContext &context, ugv_run::StepInputs &inputs) override {
        // The scenario's own source still sets the data vector (the routing).
        scenario_source_->update(context, inputs);
        // The records describe the step before the one being prepared, so the exchange carries
        // context.step - 1: preparing step 5 sends number 4.
        if (!context.first) {
            const DisplayRecord &display = *context.display;
            const GeodeticPosition position =
                frame_->to_geodetic(display.position_north_m, display.position_east_m, display.position_down_m);
            guard([&] {
                commands_ = to_commands(
                    session_.exchange(context.step - 1, *context.sensors, *context.gps, display, position));
            });
        }
        // The first step runs before any record exists: zero commands.
        std::copy(commands_.begin(), commands_.end(), inputs.commands.begin());
        // Must follow the scenario source's update, so that this value replaces whatever that
        // source put in data[0].
        inputs.data[0] = 1.0;
    }

    const char *name() const override { return "MAVLink autopilot"; }

    std::string report() const override { return link_report(server_, session_); }

private:
    template <class Call>
    static void guard(Call &&call) {
        ugv_run::call_link<LinkError>("MAVLink", std::forward<Call>(call));
    }

    // Members are built in declaration order, and session_ is constructed from server_, so server_
    // must stay first.
    LockstepServer server_;
    HilSession session_;
    std::unique_ptr<ugv_run::CommandSource> scenario_source_;
    std::unique_ptr<FlatEarth> frame_;
    std::array<double, UGV_PWM_INPUT_COUNT> commands_{};
};

}  // namespace

std::unique_ptr<ugv_run::CommandSource> make_mavlink_source(MavlinkSourceOptions options) {
    return std::make_unique<MavlinkSource>(std::move(options));
}

}  // namespace ugv_mavlink
