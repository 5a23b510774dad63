// The mission readers on a table of good and malformed files, and the route.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "mission/mission_file.h"

namespace ugv_run {
namespace {

// A .plan with the given items (JSON array text) and mission fields.
std::string plan(const std::string &items, const std::string &extra = "\"version\": 2,") {
    // The extra text is pasted in front of "firmwareType", so it has to end with a comma to keep
    // the JSON valid. Passing another version field there replaces the default one, as the case
    // with the old mission layout does. The items must be a complete JSON array, brackets
    // included.
    return R"({"fileType": "Plan", "version": 1, "groundStation": "QGroundControl",
               "geoFence": {"circles": [], "polygons": [], "version": 2},
               "rallyPoints": {"points": [], "version": 2},
               "mission": {)" + extra + R"( "firmwareType": 12, "plannedHomePosition": [47.4, 8.5, 488],
                           "items": )" + items + "}}";
}

std::string waypoint(int id, double lat, double lon, const std::string &params_tail = "0") {
    // Latitude, longitude and altitude are the last three of the seven params, and the null before
    // them is the yaw. std::to_string writes six decimals, so 47.4001 becomes 47.400100; the last
    // digit of a latitude is about 0.1 m.
    return R"({"type": "SimpleItem", "command": 16, "frame": 3, "autoContinue": true, "doJumpId": )" +
           std::to_string(id) + R"(, "params": [0, 0, 0, null, )" + std::to_string(lat) + ", " + std::to_string(lon) +
           ", " + params_tail + "]}";
}

TEST(MissionFile, PlanSimpleItems) {
    // Four items of which two have a position. The speed change and the jump have no doJumpId of
    // their own, so an item's id and its index differ: id 2 belongs to index 2 here, while id 1
    // belongs to index 0.
    const Mission m = parse_plan(plan("[" + waypoint(1, 47.4001, 8.5) + ", " +
                                      R"({"type": "SimpleItem", "command": 178, "frame": 2, "autoContinue": true,
                                          "params": [1, 2, -1, 0, 0, 0, 0]}, )" +
                                      waypoint(2, 47.4002, 8.5001) + ", " +
                                      R"({"type": "SimpleItem", "command": 177, "frame": 2, "autoContinue": true,
                                          "params": [2, 1, 0, 0, 0, 0, 0]}])"),
                                 "a.plan");
    ASSERT_EQ(m.items.size(), 4u);
    EXPECT_EQ(m.planned_for, 12);
    ASSERT_TRUE(m.home);
    EXPECT_DOUBLE_EQ((*m.home)[2], 488.0);
    EXPECT_TRUE(std::isnan(m.items[0].params[3]));  // null yaw
    EXPECT_EQ(m.items[1].command, kCmdDoChangeSpeed);
    EXPECT_EQ(m.items[3].jump_target, 2);  // doJumpId 2 is the third item
    // The origin equals the plan's home, so the route's metres can be read directly as offsets
    // from home.
    const PlannedRoute route = planned_route(m, Origin{47.4, 8.5, 488.0});
    // Only items with a position become route points. The point's item field keeps the index in
    // the mission, 2 for the second waypoint, because the speed change sits between the two.
    ASSERT_EQ(route.points.size(), 2u);
    EXPECT_EQ(route.points[1].item, 2);
    EXPECT_NEAR(route.points[0].north_m, 11.1, 0.1);  // 0.0001 deg of latitude
    EXPECT_NEAR(route.points[0].east_m, 0.0, 1e-6);
}

TEST(MissionFile, WaypointFile) {
    const std::string text =
        "QGC WPL 110\r\n"
        "0\t1\t0\t16\t0\t0\t0\t0\t47.4\t8.5\t488\t1\r\n"
        "1\t0\t3\t16\t0\t0\t0\t0\t47.4001\t8.5\t0\t1\r\n"
        "2\t0\t2\t177\t1\t2\t0\t0\t0\t0\t0\t1\r\n";
    const Mission m = parse_waypoint_file(text, "a.waypoints");
    ASSERT_EQ(m.items.size(), 2u);
    ASSERT_TRUE(m.home);
    EXPECT_EQ(m.items[0].file_item, 1);
    EXPECT_EQ(m.items[1].jump_target, 0);  // line 1 is the first item after home
}

TEST(MissionFile, ScenarioPointsRoundTrip) {
    const Origin origin{40.1540302, 116.2593683, 50.0};
    // Metres are turned into latitude and longitude and back with the same origin. The negative
    // east value would show a lost or swapped sign.
    const Mission m = mission_from_points({{20.0, 0.0}, {20.0, -15.5}}, origin);
    const PlannedRoute route = planned_route(m, origin);
    ASSERT_EQ(route.points.size(), 2u);
    EXPECT_NEAR(route.points[1].north_m, 20.0, 1e-6);
    EXPECT_NEAR(route.points[1].east_m, -15.5, 1e-6);
}

struct BadFile {
    // Becomes the last part of the test's name, so it must be unique in the table and made of
    // letters, digits and underscores, as GoogleTest requires.
    const char *name;
    std::string text;
    std::string key;      // expected in the error's key
    std::string message;  // expected in its message
};

class Malformed : public ::testing::TestWithParam<BadFile> {};

TEST_P(Malformed, NamesTheItem) {
    const BadFile &bad = GetParam();
    try {
        // The first character picks the reader: JSON plans begin with a brace and waypoint files
        // don't. The text of a row must therefore not be empty.
        if (bad.text.front() == '{') {
            parse_plan(bad.text, "bad.plan");
        } else {
            parse_waypoint_file(bad.text, "bad.waypoints");
        }
        // Reached only if the reader took the bad file. An exception of another type isn't caught
        // here, and GoogleTest reports it as a failure, so a bad file has to end in an InputError.
        FAIL() << "accepted";
    } catch (const InputError &error) {
        EXPECT_NE(error.key().find(bad.key), std::string::npos) << error.key() << ": " << error.what();
        EXPECT_NE(std::string(error.what()).find(bad.message), std::string::npos) << error.what();
    }
}

// A valid header and home line. Rows that append one bad line to it expect the error to name item
// 1, the number that line should have, even where the line itself says 2. The line with spaces is
// found to have 1 field, because without tabs the whole line is one.
const std::string kHome = "QGC WPL 110\n0\t1\t0\t16\t0\t0\t0\t0\t47.4\t8.5\t488\t1\n";

// Several rows sit at a limit. The huge command is 2^64 - 1, which would turn into some other
// number if it were narrowed before the range check. A latitude of 116.26 is beyond 90 degrees, so
// the message can suggest that the two values were swapped. Null is accepted for a parameter such
// as yaw but not for a latitude, and in that row a good waypoint comes first, so the error must
// name items[1].
INSTANTIATE_TEST_SUITE_P(
    Files, Malformed,
    ::testing::Values(
        BadFile{"NotJson", "{\"fileType\": \"Plan\",", "", "not valid JSON"},
        BadFile{"NumberBeyondDouble", "{\"fileType\": \"Plan\", \"version\": 1e99999}", "", "number overflow"},
        BadFile{"HugeCommand", plan(R"([{"type": "SimpleItem", "command": 18446744073709551615, "frame": 3,
                                        "autoContinue": true, "params": [0, 0, 0, 0, 47, 8, 0]}])"),
                "mission.items[0].command", "lies outside 0 to 65535"},
        BadFile{"WrongFileType", R"({"fileType": "Fence", "version": 1})", "fileType", "expected \"Plan\""},
        BadFile{"WrongVersion", R"({"fileType": "Plan", "version": 2, "mission": {}})", "version", "version 1"},
        BadFile{"OldMissionLayout", plan("[]", "\"version\": 1,"), "mission.version", "version 2"},
        BadFile{"MissingItems", R"({"fileType": "Plan", "version": 1, "mission": {"version": 2}})", "mission.items", "missing"},
        BadFile{"ComplexItem", plan(R"([{"type": "ComplexItem", "complexItemType": "survey"}])"), "mission.items[0]", "survey"},
        BadFile{"MissingParams", plan(R"([{"type": "SimpleItem", "command": 16, "frame": 3, "autoContinue": true}])"),
                "mission.items[0].params", "missing"},
        BadFile{"SixParams", plan(R"([{"type": "SimpleItem", "command": 16, "frame": 3, "autoContinue": true,
                                       "params": [0, 0, 0, 0, 47, 8]}])"), "mission.items[0].params", "7 values"},
        BadFile{"NullLatitude", plan("[" + waypoint(1, 47.4, 8.5) + R"(, {"type": "SimpleItem", "command": 16,
                "frame": 3, "autoContinue": true, "params": [0, 0, 0, 0, null, 8.5, 0]}])"), "mission.items[1]",
                "finite latitude"},
        BadFile{"StringParam", plan(R"([{"type": "SimpleItem", "command": 16, "frame": 3, "autoContinue": true,
                                        "params": [0, "0", 0, 0, 47, 8, 0]}])"), "mission.items[0].params[1]", "number or null"},
        BadFile{"LocalFrame", plan(R"([{"type": "SimpleItem", "command": 16, "frame": 1, "autoContinue": true,
                                       "params": [0, 0, 0, 0, 47, 8, 0]}])"), "mission.items[0]", "global frame"},
        BadFile{"Takeoff", plan(R"([{"type": "SimpleItem", "command": 22, "frame": 3, "autoContinue": true,
                                    "params": [0, 0, 0, 0, 47, 8, 10]}])"), "mission.items[0]", "NAV_TAKEOFF (22)"},
        BadFile{"SwappedLatLon", plan("[" + waypoint(1, 116.26, 40.15) + "]"), "mission.items[0]", "swapped"},
        BadFile{"JumpNowhere", plan(R"([{"type": "SimpleItem", "command": 177, "frame": 2, "autoContinue": true,
                                        "params": [9, 1, 0, 0, 0, 0, 0]}])"), "mission.items[0].params[0]", "doJumpId 9"},
        BadFile{"NoHeader", "1\t0\t3\t16\t0\t0\t0\t0\t47\t8\t0\t1\n", "", "QGC WPL 110"},
        BadFile{"ElevenFields", kHome + "1\t0\t3\t16\t0\t0\t0\t0\t47.4\t8.5\t0\n", "item 1", "found 11"},
        BadFile{"SpacesNotTabs", kHome + "1 0 3 16 0 0 0 0 47.4 8.5 0 1\n", "item 1", "found 1"},
        BadFile{"TextNumber", kHome + "1\t0\t3\t16\t0\t0\t0\t0\t47.4x\t8.5\t0\t1\n", "item 1", "latitude: not a number"},
        BadFile{"IndexOutOfOrder", kHome + "2\t0\t3\t16\t0\t0\t0\t0\t47.4\t8.5\t0\t1\n", "item 1", "out of order"},
        BadFile{"WplSwapped", kHome + "1\t0\t3\t16\t0\t0\t0\t0\t116.2\t40.1\t0\t1\n", "item 1", "swapped"},
        BadFile{"WplUnknownCommand", kHome + "1\t0\t3\t31000\t0\t0\t0\t0\t47.4\t8.5\t0\t1\n", "item 1", "command 31000"}),
    [](const ::testing::TestParamInfo<BadFile> &param) { return std::string(param.param.name); });

TEST(MissionFile, CheckedForTheAutopilotAndThePlace) {
    const Origin origin{47.4, 8.5, 488.0};
    Mission loiter = mission_from_points({{10.0, 0.0}}, origin);
    // Starts from a valid mission 10 m from the origin and changes only the command, so the two
    // results below can differ only through the autopilot: PX4 refuses the timed loiter and
    // ArduPilot takes it.
    loiter.items[0].command = kCmdNavLoiterTime;
    EXPECT_THROW(check_mission(loiter, AutopilotKind::px4, origin, 100e3), InputError);
    EXPECT_NO_THROW(check_mission(loiter, AutopilotKind::ardupilot, origin, 100e3));
    // A mission made for somewhere else: 1000 km away.
    const Mission far = mission_from_points({{0.0, 1e6}}, origin);
    try {
        // The limit is 100 km and the point is 1000 km to the east. ArduPilot is used because it
        // accepted a mission above, and the message is compared as well, so that a refusal for
        // some other reason wouldn't pass the test.
        check_mission(far, AutopilotKind::ardupilot, origin, 100e3);
        FAIL() << "accepted";
    } catch (const InputError &error) {
        EXPECT_NE(std::string(error.what()).find("km from the scenario's origin"), std::string::npos);
    }
}

}  // namespace
}  // namespace ugv_run
