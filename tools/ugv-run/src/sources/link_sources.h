// link_sources.h - the command sources over the two autopilot links, for the
// plug-ins that drive a run through them: by hand (--mavlink-listen,
// --ardupilot) or with an autopilot that ugv-run starts itself (--autopilot).
#pragma once

#include <memory>
#include <string>

#include "command_source.h"
#include "scenario.h"
#include "ugv_ardupilot/json_physics.h"
#include "ugv_ardupilot/physics_link.h"
#include "ugv_link/placement.h"
#include "ugv_mavlink/hil.h"
#include "ugv_mavlink/lockstep_server.h"

namespace ugv_run {

struct MavlinkSourceOptions {
    ugv_mavlink::LinkOptions link;
    ugv_mavlink::HilRates rates;
    ugv_mavlink::LockstepSettings lockstep;
    ugv_link::CpuClaim cpu;  // where ugv-run runs, with the autopilot beside it; empty: anywhere
};

// CPUs a MAVLink run (ugv-run and PX4) takes when it claims its own.
inline constexpr std::size_t kCpusPerMavlinkRun = 2;

// Listens at construction (throws ugv_mavlink::LinkError of kind setup); its
// start() waits for the autopilot to connect and send its HEARTBEAT.
std::unique_ptr<CommandSource> make_mavlink_source(MavlinkSourceOptions options);

struct ArduPilotSourceOptions {
    ugv_ardupilot::LinkOptions link;
    int physics_rate_hz = 1000;  // a divisor of 1000: 1000 / rate steps of 1 ms per frame
    ugv_ardupilot::ChannelMap channels;
    bool print_command_line = true;  // start() prints the ardurover command line to start by hand
    ugv_link::CpuClaim cpu;          // where ugv-run runs, with ArduPilot beside it; empty: anywhere
};

// Binds at construction (throws ugv_ardupilot::LinkError of kind setup); its
// start() waits for ArduPilot's first servo packet.
std::unique_ptr<CommandSource> make_ardupilot_source(ArduPilotSourceOptions options);

// ArduPilot's --speedup: its own pacing against the wall clock. The JSON
// lockstep holds its clock to the model's anyway; this is high enough that
// its pacing never holds the lockstep back.
inline constexpr int kArduPilotSpeedup = 1000;

// ArduPilot's --home for a scenario: origin latitude, longitude, altitude and
// the initial heading, "LAT,LON,ALT,HDG".
std::string ardupilot_home_argument(const Scenario &scenario);

}  // namespace ugv_run
