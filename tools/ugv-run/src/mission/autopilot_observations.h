// autopilot_observations.h - what an outside autopilot reported during a run,
// as ugv-run's ground station heard it, and the route the mission plans: the
// inputs of the mission checks beside the true track.
//
// Times are simulated seconds since the reset (the autopilots run on the
// simulator's clock). Positions of the route are metres north and east of the
// scenario origin, in the model's flat-earth frame.
#pragma once

#include <array>
#include <string>
#include <vector>

namespace ugv_run {

// The places a mission visits, in order: its position items (home and
// commands without a position left out).
struct PlannedRoute {
    struct Point {
        double north_m = 0.0;
        double east_m = 0.0;
        int item = 0;  // index of the item in the mission as written (file order, 0-based)
    };
    std::vector<Point> points;
};

struct AutopilotObservations {
    // The autopilot's own position estimate (GLOBAL_POSITION_INT).
    struct Estimate {
        double time_s = 0.0;
        double latitude_deg = 0.0, longitude_deg = 0.0, altitude_m = 0.0;
    };
    // STATUSTEXT, as received.
    struct Text {
        double time_s = 0.0;
        int severity = 6;  // MAV_SEVERITY: 0 emergency .. 7 debug
        std::string text;
    };
    // MISSION_ITEM_REACHED, de-duplicated, as an index into PlannedRoute::points.
    struct Reached {
        double time_s = 0.0;
        int point = 0;
    };
    // Something the autopilot did on its own to protect the vehicle: a mode it
    // switched to by itself (hold, return, land), a failsafe text.
    struct Failsafe {
        double time_s = 0.0;
        std::string what;
    };

    std::string autopilot;              // "px4" or "ardupilot"
    std::vector<Estimate> estimates;
    std::vector<Text> texts;
    std::vector<Reached> reached;
    std::vector<Failsafe> failsafes;
    double mission_started_s = -1.0;    // < 0: never started
    double mission_complete_s = -1.0;   // < 0: never reported complete
};

}  // namespace ugv_run
