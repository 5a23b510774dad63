// ardupilot_source.h - ugv-run's command source for ArduPilot over its JSON
// physics interface (ugv-run --ardupilot), and the options that choose it.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "command_source.h"
#include "scenario.h"
#include "ugv_ardupilot/json_physics.h"
#include "ugv_ardupilot/physics_link.h"

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace ugv_ardupilot {

struct ArduPilotSourceOptions {
    LinkOptions link;
    int physics_rate_hz = 1000;  // a divisor of 1000: 1000 / rate steps of 1 ms per frame
    ChannelMap channels;
};

// Binds at construction (throws LinkError of kind setup). start() prints the
// ArduPilot command line that matches the scenario (its origin as home) and
// waits for ArduPilot's first servo packet; then every frame runs the frame's
// steps with the servo values held and answers with the state after them. The
// data vector is the scenario's own (its channel routing) with data[0] = 1. A
// link that ends throws ugv_run::CommandSourceEnded (ugv_run::RunCancelled when
// interrupted).
std::unique_ptr<ugv_run::CommandSource> make_ardupilot_source(ArduPilotSourceOptions options);

// ArduPilot's --home argument for a scenario: origin latitude, longitude,
// altitude and the initial heading, "LAT,LON,ALT,HDG".
std::string home_argument(const ugv_run::Scenario &scenario);
// The ardurover command line that sends to `port` on `bind_address` and takes
// the scenario's origin as home. ArduPilot's instance N (-I N) sends to port
// 9002 + 10 N; `note` is set when no instance reaches the port.
std::string ardurover_command_line(const ugv_run::Scenario &scenario, const std::string &bind_address,
                                   std::uint16_t port, std::string *note);

// ugv-run's --ardupilot options.
struct ArduPilotCli {
    int port = kDefaultPhysicsPort;
    std::string bind_address = "127.0.0.1";
    int rate_hz = 1000;
    std::string channels = "1,3";
    double timeout_s = 10.0;
    double wait_s = 60.0;
    CLI::Option *option = nullptr;  // --ardupilot itself

    bool requested() const;
    // The source options; throws std::invalid_argument naming the option.
    ArduPilotSourceOptions source_options(const std::atomic<bool> *cancel) const;
};

void add_ardupilot_options(CLI::App &app, ArduPilotCli &cli);

}  // namespace ugv_ardupilot
