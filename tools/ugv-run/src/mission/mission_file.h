// mission_file.h - a mission for an outside autopilot: read from
// QGroundControl's .plan (JSON) or a "QGC WPL 110" waypoint file, or made from
// the scenario's own waypoints in metres north and east of the origin.
//
// Items are MAVLink mission items as both formats write them: the command
// (MAV_CMD), the frame (MAV_FRAME) of the position, and params[0..6] =
// param1..param4, latitude (deg), longitude (deg), altitude (m) in that frame;
// NaN where a .plan says null. The planned home (a .plan's
// plannedHomePosition, a WPL 110 file's line 0) is kept apart from the items.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "mission/autopilot_observations.h"
#include "scenario.h"

namespace ugv_run {

enum class AutopilotKind { px4, ardupilot };
const char *autopilot_name(AutopilotKind kind);  // "PX4", "ArduPilot"

// MAV_CMD values a ground-vehicle mission may hold here.
inline constexpr std::uint16_t kCmdNavWaypoint = 16;
inline constexpr std::uint16_t kCmdNavLoiterUnlimited = 17;
inline constexpr std::uint16_t kCmdNavLoiterTime = 19;
inline constexpr std::uint16_t kCmdNavReturnToLaunch = 20;
inline constexpr std::uint16_t kCmdDoJump = 177;
inline constexpr std::uint16_t kCmdDoChangeSpeed = 178;
inline constexpr std::uint16_t kCmdDoSetHome = 179;

// MAV_FRAME values: global with altitude above mean sea level (0, 5) or
// relative to home (3, 6); 2 for items without a position.
inline constexpr std::uint8_t kFrameGlobal = 0;
inline constexpr std::uint8_t kFrameMission = 2;
inline constexpr std::uint8_t kFrameGlobalRelativeAltitude = 3;

struct MissionItem {
    std::uint16_t command = kCmdNavWaypoint;
    std::uint8_t frame = kFrameGlobalRelativeAltitude;
    std::array<double, 7> params{};  // param1..4, latitude deg, longitude deg, altitude m
    bool autocontinue = true;
    int file_item = 0;               // its number in the file as written (0-based; a WPL file's own INDEX)
    int jump_target = -1;            // DO_JUMP: index into Mission::items of the item it jumps to
};

struct Mission {
    std::filesystem::path file;      // empty for a mission made from the scenario's waypoints
    std::string format;              // "QGC plan", "QGC WPL 110", "scenario waypoints"
    std::optional<std::array<double, 3>> home;  // planned home: latitude, longitude (deg), altitude (m)
    std::vector<MissionItem> items;  // without the home
    int planned_for = -1;            // a .plan's firmwareType (MAV_AUTOPILOT: 12 PX4, 3 ArduPilot), else -1
};

// Whether the item's command goes to a place (params[4], [5]).
bool has_position(const MissionItem &item);

// Reads a mission file: .plan (JSON, by its content) or QGC WPL. Every error
// is an InputError naming the file, the line where one applies, and the item.
Mission read_mission_file(const std::filesystem::path &file);
Mission parse_plan(const std::string &text, const std::filesystem::path &file);
Mission parse_waypoint_file(const std::string &text, const std::filesystem::path &file);

// NAV_WAYPOINT items at the points (north, east m of the origin), converted
// by the model's flat-earth frame, on the ground (altitude 0 above home).
Mission mission_from_points(const std::vector<std::array<double, 2>> &points, const Origin &origin);

// A mission's places must lie within this distance of the scenario's origin.
inline constexpr double kMaxMissionDistanceM = 100e3;

// Refuses (InputError) the items `kind` cannot fly with this vehicle, and
// position items farther than `max_distance_m` from the origin (a mission for
// another place, or latitude and longitude swapped).
void check_mission(const Mission &mission, AutopilotKind kind, const Origin &origin, double max_distance_m);

// The places the mission visits, in metres north and east of the origin.
PlannedRoute planned_route(const Mission &mission, const Origin &origin);

}  // namespace ugv_run
