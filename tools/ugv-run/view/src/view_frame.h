// view_frame.h - what the view shows of one step, and its JSON form.
//
// The page works in the earth frame of the run (north, east, down, m) and in
// the records' own units; it converts to its scene coordinates itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "json_text.h"
#include "record_log.h"
#include "scenario.h"

namespace ugv_view {

struct ViewFrame {
    double time_s = 0.0;                        // model time of the records
    double north_m = 0.0, east_m = 0.0, down_m = 0.0;  // true position (display record, full precision)
    float quaternion[4] = {1.0f, 0.0f, 0.0f, 0.0f};   // q0 (scalar), q1, q2, q3: body to north-east-down
    float roll_rad = 0.0f, pitch_rad = 0.0f, yaw_rad = 0.0f;
    float velocity_ned_m_s[3] = {0.0f, 0.0f, 0.0f};
    double ground_speed_m_s = 0.0;              // horizontal speed
    double heading_deg = 0.0;                   // yaw from north towards east, [0, 360)
    float channel_rpm[8] = {};
    double gps_north_m = 0.0, gps_east_m = 0.0, gps_altitude_m = 0.0;
    double gps_horizontal_error_m = 0.0, gps_vertical_error_m = 0.0;
    int gps_fix = 0, gps_satellites = 0;
    double command_left = 0.0, command_right = 0.0;  // commands 0 and 1 (left and right pair)
    double true_altitude_m = 0.0;
    int target_waypoint = -1;                   // -1: none
    std::uint32_t faults = 0;                   // bit i: the scenario's fault i is active
};

ViewFrame frame_of(const ugv_run::StepRecords &records, int target_waypoint);

// JSON text of a frame message (numbers in their shortest exact form, floats
// as floats; non-finite values as null), with the state of the playback.
struct PlaybackState {
    double realtime_factor = 0.0;
    double speed = 1.0;   // requested pace, 0 = as fast as possible
    bool paused = false;
    bool ended = false;   // the run is over: the page may seek
};
void append_frame_message(std::string &out, const ViewFrame &frame, const PlaybackState &state);

// A samples message: points of the trail, the GPS fixes and the chart, in
// order of time; `reset` tells the page to drop what it has first.
void append_samples_message(std::string &out, const std::vector<ViewFrame> &frames, std::size_t first,
                            std::size_t end, std::size_t stride, bool reset);

// The first message a page gets: what the run is.
std::string describe_run(const ugv_run::Scenario &scenario, bool live, double duration_s,
                         const std::string &command_source);

// The JSON writers the messages share with the summary (json_text.h).
using ugv_run::append_json_number;
using ugv_run::append_json_string;

}  // namespace ugv_view
