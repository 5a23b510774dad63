// view_frame.cpp - frames of the view and their JSON messages.
#include "view_frame.h"

namespace ugv_view {
namespace {

// The model has no geometry of its own (one rigid body on a contact law): the
// view draws a vehicle of the usual proportions for its mass class, m.
constexpr double kBodyLength = 0.34, kBodyWidth = 0.20, kBodyHeight = 0.09;
constexpr double kWheelRadius = 0.055, kWheelWidth = 0.04, kWheelBase = 0.22, kTrack = 0.25;

// Writes its comma first, so it cannot begin an object: callers write the first member by hand.
// The key is copied unescaped and must be a plain literal. Integers pass through double, which
// holds an int exactly.
void append_pair(std::string &out, const char *key, double value) {
    out += ",\"";
    out += key;
    out += "\":";
    append_json_number(out, value);
}

// ,"key":[v0,v1,...]
template <typename T>
void append_array(std::string &out, const char *key, const T *values, int count) {
    out += ",\"";
    out += key;
    out += "\":[";
    for (int i = 0; i < count; ++i) {
        if (i > 0) {
            out += ',';
        }
        // T stays float for float arrays, which keeps the text short: 0.1f widened to double would
        // need 0.10000000149011612 to be exact.
        append_json_number(out, values[i]);
    }
    out += ']';
}

// Each kind writes only the keys it uses, after the tag by which the page tells them apart. A new
// Kind needs a case of its own here, or the text becomes {"kind":} and the whole run message is no
// longer JSON.
void append_terrain(std::string &out, const ugv_run::TerrainShape &shape) {
    using Kind = ugv_run::TerrainShape::Kind;
    out += "{\"kind\":";
    switch (shape.kind) {
    case Kind::flat:
        out += "\"flat\"";
        append_pair(out, "elevation", shape.elevation);
        break;
    case Kind::plane:
        out += "\"plane\"";
        append_pair(out, "elevation", shape.elevation);
        append_pair(out, "slope_north", shape.slope_north);
        append_pair(out, "slope_east", shape.slope_east);
        break;
    case Kind::step:
        out += "\"step\"";
        append_pair(out, "elevation", shape.elevation);
        out += shape.axis == ugv_run::StepAxis::north ? ",\"axis\":\"north\"" : ",\"axis\":\"east\"";
        append_pair(out, "at", shape.at);
        append_pair(out, "rise", shape.rise);
        break;
    case Kind::grid: {
        // A shape of this kind must have its grid set, since it is read straight through the
        // pointer.
        const ugv_run::HeightGrid &grid = *shape.grid;
        out += "\"grid\"";
        append_pair(out, "origin_north", grid.origin_north);
        append_pair(out, "origin_east", grid.origin_east);
        append_pair(out, "spacing", grid.spacing);
        // The elevations follow as one flat list in the grid's own storage order, so the page
        // needs both counts to fold it back into a surface.
        append_pair(out, "rows", static_cast<double>(grid.rows));
        append_pair(out, "columns", static_cast<double>(grid.columns));
        out += ",\"elevations\":[";
        for (std::size_t i = 0; i < grid.elevations.size(); ++i) {
            if (i > 0) {
                out += ',';
            }
            append_json_number(out, grid.elevations[i]);
        }
        out += ']';
        break;
    }
    }
    out += '}';
}

}  // namespace

// Copies values only, so the frame stays good after the run has moved on to its next step; the
// server's history and its latest frame rely on that. The waypoint is a parameter because it comes
// from the command source, not from the records.
ViewFrame frame_of(const ugv_run::StepRecords &r, int target_waypoint) {
    ViewFrame f;
    const DisplayRecord &d = r.display;
    f.time_s = d.time_s;
    f.north_m = d.position_north_m;
    f.east_m = d.position_east_m;
    f.down_m = d.position_down_m;
    for (int i = 0; i < 4; ++i) {
        f.quaternion[i] = d.quaternion[i];
    }
    f.roll_rad = d.roll;
    f.pitch_rad = d.pitch;
    f.yaw_rad = d.yaw;
    f.velocity_ned_m_s[0] = d.velocity_north;
    f.velocity_ned_m_s[1] = d.velocity_east;
    f.velocity_ned_m_s[2] = d.velocity_down;
    for (int i = 0; i < 8; ++i) {
        f.channel_rpm[i] = d.channel_rpm[i];
    }
    f.gps_north_m = r.gps_north_m;
    f.gps_east_m = r.gps_east_m;
    f.gps_altitude_m = r.gps_altitude_m;
    f.gps_horizontal_error_m = r.gps_horizontal_error_m;
    f.gps_vertical_error_m = r.gps_vertical_error_m;
    f.gps_fix = r.gps.fix_type;
    f.gps_satellites = r.gps.satellites_visible;
    f.command_left = r.inputs.commands[0];
    f.command_right = r.inputs.commands[1];
    f.true_altitude_m = r.true_altitude_m;
    f.ground_speed_m_s = r.ground_speed_m_s;
    f.heading_deg = r.heading_deg;
    f.target_waypoint = target_waypoint;
    f.faults = r.active_faults;
    return f;
}

// Appends to `out` without clearing it, so a caller starts with an empty string for each message.
// The short keys are what the page reads: a change here needs the same change there.
void append_frame_message(std::string &out, const ViewFrame &f, const PlaybackState &state) {
    out += "{\"type\":\"frame\",\"t\":";
    append_json_number(out, f.time_s);
    // Position stays in double, while the angles below are float as in the record, so both keep
    // the precision they came with.
    const double position[3] = {f.north_m, f.east_m, f.down_m};
    append_array(out, "pos", position, 3);
    append_array(out, "q", f.quaternion, 4);
    const float euler[3] = {f.roll_rad, f.pitch_rad, f.yaw_rad};
    append_array(out, "euler", euler, 3);
    append_array(out, "vel", f.velocity_ned_m_s, 3);
    append_array(out, "rpm", f.channel_rpm, 8);
    out += ",\"alt\":";
    append_json_number(out, f.true_altitude_m);
    out += ",\"gps\":{\"n\":";
    append_json_number(out, f.gps_north_m);
    append_pair(out, "e", f.gps_east_m);
    append_pair(out, "alt", f.gps_altitude_m);
    append_pair(out, "eh", f.gps_horizontal_error_m);
    append_pair(out, "ev", f.gps_vertical_error_m);
    append_pair(out, "fix", f.gps_fix);
    append_pair(out, "sats", f.gps_satellites);
    out += '}';
    const double commands[2] = {f.command_left, f.command_right};
    append_array(out, "cmd", commands, 2);
    out += ",\"target\":";
    out += std::to_string(f.target_waypoint);
    out += ",\"faults\":";
    // The mask goes out as a decimal number: with faults 0 and 2 active it is 1 + 4 = 5.
    out += std::to_string(f.faults);
    append_pair(out, "rtf", state.realtime_factor);
    append_pair(out, "speed", state.speed);
    out += state.paused ? ",\"paused\":true" : ",\"paused\":false";
    out += state.ended ? ",\"ended\":true}" : ",\"ended\":false}";
}

// Covers frames[first] up to but not including frames[end], which must lie within the vector.
// `stride` must be at least 1, or the loop would not advance. With first 0, end 10 and stride 4 it
// sends frames 0, 4 and 8. An empty range still gives a valid message, which with `reset` clears
// the page.
void append_samples_message(std::string &out, const std::vector<ViewFrame> &frames, std::size_t first,
                            std::size_t end, std::size_t stride, bool reset) {
    out += reset ? "{\"type\":\"samples\",\"reset\":true,\"points\":[" : "{\"type\":\"samples\",\"reset\":false,\"points\":[";
    // Tracks the comma separately because the loop may start at any index, so i > 0 would not mark
    // the first point.
    bool any = false;
    for (std::size_t i = first; i < end; i += stride) {
        const ViewFrame &f = frames[i];
        out += any ? ",[" : "[";
        any = true;
        append_json_number(out, f.time_s);
        // A point is a bare array of eight numbers, the time and these seven, with no keys to save
        // space in long trails. Their order is therefore the format: insert or reorder one and the
        // page misreads the rest.
        for (const double value :
             {f.north_m, f.east_m, f.down_m, f.gps_north_m, f.gps_east_m, f.ground_speed_m_s, f.heading_deg}) {
            out += ',';
            append_json_number(out, value);
        }
        out += ']';
    }
    out += "]}";
}

// Everything here stays the same for the whole run, so a page needs it once and the frames need
// not repeat it.
std::string describe_run(const ugv_run::Scenario &scenario, bool live, double duration_s,
                         const std::string &command_source) {
    std::string out = "{\"type\":\"run\",\"mode\":";
    out += live ? "\"live\"" : "\"replay\"";
    out += ",\"name\":";
    // Names, descriptions and settings are free text and go through the string writer, so a quote
    // in one cannot break the message.
    append_json_string(out, scenario.name);
    out += ",\"description\":";
    append_json_string(out, scenario.description);
    out += ",\"commands\":";
    append_json_string(out, command_source);
    append_pair(out, "duration", duration_s);
    out += ",\"origin\":{\"latitude\":";
    append_json_number(out, scenario.origin.latitude_deg);
    append_pair(out, "longitude", scenario.origin.longitude_deg);
    append_pair(out, "altitude", scenario.origin.altitude_m);
    out += "},\"initial\":{\"north\":";
    append_json_number(out, scenario.initial.north_m);
    append_pair(out, "east", scenario.initial.east_m);
    append_pair(out, "yaw_deg", scenario.initial.yaw_deg);
    out += "},\"terrain\":";
    append_terrain(out, scenario.terrain->shape());
    out += ",\"waypoints\":[";
    // Only the driver mode follows waypoints. In other modes the list stays empty, though the key
    // and the acceptance radius are still written.
    if (scenario.mode == ugv_run::CommandMode::driver) {
        bool any = false;
        for (const auto &point : scenario.driver.waypoints) {
            out += any ? ",[" : "[";
            any = true;
            append_json_number(out, point[0]);
            out += ',';
            append_json_number(out, point[1]);
            out += ']';
        }
    }
    out += "]";
    append_pair(out, "acceptance_radius", scenario.driver.acceptance_radius_m);
    // The faults by index (a frame's mask names them): kind and settings.
    out += ",\"faults\":[";
    for (const ugv_run::Fault &fault : scenario.faults) {
        // The comma depends on the index, so the list has to start with fault 0 and hold it once.
        // The page finds bit i of a frame's mask at place i, so the order must be that of the
        // indices.
        out += fault.index == 0 ? "{\"kind\":" : ",{\"kind\":";
        append_json_string(out, ugv_run::fault_kind_name(fault.kind));
        out += ",\"settings\":";
        append_json_string(out, fault.settings());
        out += '}';
    }
    out += ']';
    out += ",\"vehicle\":{\"length\":";
    append_json_number(out, kBodyLength);
    append_pair(out, "width", kBodyWidth);
    append_pair(out, "height", kBodyHeight);
    append_pair(out, "wheel_radius", kWheelRadius);
    append_pair(out, "wheel_width", kWheelWidth);
    append_pair(out, "wheel_base", kWheelBase);
    append_pair(out, "track", kTrack);
    out += "}}";
    return out;
}

}  // namespace ugv_view
