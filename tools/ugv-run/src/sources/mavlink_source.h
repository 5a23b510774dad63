// mavlink_source.h - ugv-run's command source for an outside autopilot over the
// MAVLink HIL lockstep link.
#pragma once

#include <memory>

#include "command_source.h"
#include "ugv_mavlink/hil.h"
#include "ugv_mavlink/lockstep_server.h"

namespace ugv_mavlink {

struct MavlinkSourceOptions {
    LinkOptions link;
    HilRates rates;
    LockstepSettings lockstep;
};

// Listens at construction (throws LinkError of kind setup); waits for the
// autopilot in start(). Before every step but the first it sends the messages
// of the previous step's records and takes the newest controls as the 16
// commands, waiting for them when the lockstep says they are due (HilSession). The data vector is the scenario's own (its channel routing) with
// data[0] = 1, so the commands are used. A link that ends throws
// ugv_run::CommandSourceEnded (ugv_run::RunCancelled when interrupted).
std::unique_ptr<ugv_run::CommandSource> make_mavlink_source(MavlinkSourceOptions options);

}  // namespace ugv_mavlink
