// mission_file.cpp - reading .plan and QGC WPL mission files.
#include "mission/mission_file.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "ugv_local_frame/local_frame.h"

namespace ugv_run {
namespace {

using nlohmann::json;

// Turns the text of a mission file into a Mission and places it against a scenario's origin.
// read_mission_file picks the parser from the content, and both parsers pass each item through
// check_item before storing it, so a stored position is finite and within degree limits. DO_JUMP
// targets become indexes into Mission::items once the items are read. Parsing knows neither the
// autopilot nor the origin: check_mission applies those limits, and planned_route and
// mission_from_points convert between degrees and metres. Refusals are InputErrors that carry the
// file, the place in it and the reason.
const char *command_name(std::uint16_t command) {
    switch (command) {
    case kCmdNavWaypoint: return "NAV_WAYPOINT";
    case kCmdNavLoiterUnlimited: return "NAV_LOITER_UNLIM";
    case kCmdNavLoiterTime: return "NAV_LOITER_TIME";
    case kCmdNavReturnToLaunch: return "NAV_RETURN_TO_LAUNCH";
    case kCmdDoJump: return "DO_JUMP";
    case kCmdDoChangeSpeed: return "DO_CHANGE_SPEED";
    case kCmdDoSetHome: return "DO_SET_HOME";
    case 21: return "NAV_LAND";
    case 22: return "NAV_TAKEOFF";
    default: return nullptr;
    }
}

// Also names commands that known_command refuses, so the refusal reads "NAV_LAND (21)"; a number
// without a name, such as 400, becomes "command 400".
std::string describe_command(std::uint16_t command) {
    const char *name = command_name(command);
    return name != nullptr ? std::string(name) + " (" + std::to_string(command) + ")" : "command " + std::to_string(command);
}

// The accepted set. The message in check_item repeats this list, and a new command that carries a
// place must also be added to has_position, or its coordinates go unchecked.
bool known_command(std::uint16_t command) {
    return command == kCmdNavWaypoint || command == kCmdNavLoiterUnlimited || command == kCmdNavLoiterTime ||
           command == kCmdNavReturnToLaunch || command == kCmdDoJump || command == kCmdDoChangeSpeed ||
           command == kCmdDoSetHome;
}

// The frames whose position is in degrees: required of an item with a place, merely tolerated on
// one without.
bool global_frame(std::uint8_t frame) { return frame == 0 || frame == 3 || frame == 5 || frame == 6; }

// Checks what one item says on its own; `where` names it in messages.
void check_item(const MissionItem &item, const std::filesystem::path &file, int line, const std::string &where) {
    const auto fail = [&](const std::string &message) { throw InputError(file, line, where, message); };
    if (!known_command(item.command)) {
        fail(describe_command(item.command) +
             " is not an item a ground vehicle's mission flies here (NAV_WAYPOINT 16, NAV_LOITER_UNLIM 17, "
             "NAV_LOITER_TIME 19, NAV_RETURN_TO_LAUNCH 20, DO_JUMP 177, DO_CHANGE_SPEED 178, DO_SET_HOME 179)");
    }
    // Depends on param1 for DO_SET_HOME: with 0 its coordinates are checked here, with 1 only its
    // frame is, in the else branch.
    if (has_position(item)) {
        if (!global_frame(item.frame)) {
            fail("frame " + std::to_string(item.frame) + " of " + describe_command(item.command) +
                 ": a position needs a global frame (0 or 5: altitude above mean sea level, 3 or 6: relative to home)");
        }
        const double latitude = item.params[4], longitude = item.params[5], altitude = item.params[6];
        // Must come before the range checks: a null in a .plan arrives as NaN, and NaN > 90 is
        // false, so it would slip through them.
        if (!std::isfinite(latitude) || !std::isfinite(longitude) || !std::isfinite(altitude)) {
            fail(describe_command(item.command) + " needs a finite latitude, longitude and altitude");
        }
        // The hint appears only when swapping would give a possible latitude: 151.2, -33.9 gets
        // it, 151.2, 120.0 does not. A swapped pair such as 11.6, 48.1 passes here and is left to
        // the distance limit in check_mission.
        if (std::fabs(latitude) > 90.0) {
            fail("latitude " + std::to_string(latitude) + " lies outside -90 to 90 degrees" +
                 (std::fabs(longitude) <= 90.0 ? " (latitude and longitude swapped?)" : ""));
        }
        if (std::fabs(longitude) > 180.0) {
            fail("longitude " + std::to_string(longitude) + " lies outside -180 to 180 degrees");
        }
    } else if (!global_frame(item.frame) && item.frame != kFrameMission) {
        fail("frame " + std::to_string(item.frame) + " of " + describe_command(item.command) +
             ": expected 2 (mission) or a global frame");
    }
    // NaN passes, since a .plan may leave param1 to param4 null; only infinity is refused.
    for (int i = 0; i < 4; ++i) {
        if (std::isinf(item.params[static_cast<std::size_t>(i)])) {
            fail("param" + std::to_string(i + 1) + " is infinite");
        }
    }
    // Written as a negated condition so that NaN fails too: 3.0 passes, while 2.5, -1 and NaN are
    // refused. Both parsers convert param1 to an integer after this.
    if (item.command == kCmdDoJump && !(item.params[0] >= 0.0 && item.params[0] == std::floor(item.params[0]))) {
        fail("DO_JUMP needs the item to jump to as a whole number in param1");
    }
}

// The line of a byte offset into `text` (1-based).
int line_at(const std::string &text, std::size_t offset) {
    offset = std::min(offset, text.size());
    return 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(offset), '\n'));
}

std::string json_type(const json &value) {
    if (value.is_null()) return "null";
    if (value.is_boolean()) return "a boolean";
    if (value.is_number()) return "a number";
    if (value.is_string()) return "a string";
    if (value.is_array()) return "an array";
    return "an object";
}

// Checked access to a parsed .plan: each getter returns a value of the expected kind or throws
// with the dotted key, such as mission.items[2].command, as the place.
class PlanReader {
public:
    PlanReader(const std::filesystem::path &file) : file_(file) {}

    [[noreturn]] void fail(const std::string &key, const std::string &message) const {
        throw InputError(file_, 0, key, message);
    }

    // Returns a reference into the document, which must outlive it. An empty `where` means the top
    // level, so the key is reported without a leading dot.
    const json &member(const json &object, const std::string &key, const std::string &where) const {
        const auto found = object.find(key);
        if (found == object.end()) {
            fail(where.empty() ? key : where + "." + key, "missing");
        }
        return *found;
    }

    // A key that is present but null is reported as the wrong type, not as missing.
    const json &object(const json &object, const std::string &key, const std::string &where) const {
        const json &value = member(object, key, where);
        if (!value.is_object()) {
            fail(where.empty() ? key : where + "." + key, "expected an object, found " + json_type(value));
        }
        return value;
    }

    // Bounds are inclusive. A number written as 3.0 is refused, because the JSON library stores it
    // as floating point; callers choose bounds that fit the type they narrow to.
    long integer(const json &value, const std::string &key, long low, long high) const {
        if (!value.is_number_integer()) {
            fail(key, "expected a whole number, found " + json_type(value));
        }
        // Compared as a double first: an unsigned 64-bit value would wrap as a long.
        const double number = value.get<double>();
        if (!(number >= static_cast<double>(low) && number <= static_cast<double>(high))) {
            fail(key, value.dump() + " lies outside " + std::to_string(low) + " to " + std::to_string(high));
        }
        return value.get<long>();
    }

private:
    // A reference, not a copy: the path given to the constructor must outlive the reader.
    const std::filesystem::path &file_;
};

}  // namespace

const char *autopilot_name(AutopilotKind kind) { return kind == AutopilotKind::px4 ? "PX4" : "ArduPilot"; }

// Shared by the item check, the distance check and the route, so all three agree on which items
// have coordinates. DO_SET_HOME has them only when param1 is 0; with 1 the vehicle's current
// position is used. A NaN param1 compares unequal and counts as no position.
bool has_position(const MissionItem &item) {
    return item.command == kCmdNavWaypoint || item.command == kCmdNavLoiterUnlimited ||
           item.command == kCmdNavLoiterTime || (item.command == kCmdDoSetHome && item.params[0] == 0.0);
}

// Checks the header keys first, then goes over the items twice: once to read them and collect
// their doJumpIds, once to resolve jumps, because a DO_JUMP may name an item further down.
Mission parse_plan(const std::string &text, const std::filesystem::path &file) {
    json document;
    try {
        document = json::parse(text);
    } catch (const json::exception &error) {
        // A syntax error, or a number beyond a double (out_of_range): the
        // message without the library's own "[json.exception.parse_error.101] " prefix.
        std::string message = error.what();
        // Cuts only when the text starts with "[json.", so a "] " inside the message proper is
        // left alone; end + 2 skips the bracket and the space.
        if (const std::size_t end = message.find("] "); message.rfind("[json.", 0) == 0 && end != std::string::npos) {
            message.erase(0, end + 2);
        }
        // Only a parse_error knows its byte offset; for the other exceptions the cast gives null
        // and the line is reported as 0.
        const auto *parse = dynamic_cast<const json::parse_error *>(&error);
        throw InputError(file, parse != nullptr ? line_at(text, parse->byte) : 0, "", "not valid JSON: " + message);
    }
    const PlanReader reader(file);
    if (!document.is_object()) {
        reader.fail("", "a .plan file is a JSON object, found " + json_type(document));
    }
    const json &file_type = reader.member(document, "fileType", "");
    // A value that is not a string also compares unequal, so it ends in the same message without a
    // separate type check.
    if (file_type != "Plan") {
        reader.fail("fileType", "expected \"Plan\", found " + file_type.dump());
    }
    if (reader.integer(reader.member(document, "version", ""), "version", 0, 1000) != 1) {
        reader.fail("version", "only version 1 of the .plan format is known");
    }
    const json &mission = reader.object(document, "mission", "");
    if (reader.integer(reader.member(mission, "version", "mission"), "mission.version", 0, 1000) != 2) {
        reader.fail("mission.version", "only version 2 of the mission layout is known (version 1 files: save "
                                       "them again with QGroundControl)");
    }
    Mission result;
    result.file = file;
    result.format = "QGC plan";
    // Optional: without the key planned_for keeps its -1.
    if (const auto firmware = mission.find("firmwareType"); firmware != mission.end()) {
        result.planned_for = static_cast<int>(reader.integer(*firmware, "mission.firmwareType", 0, 255));
    }
    // A null home counts as no home, while any other malformed value is an error.
    if (const auto home = mission.find("plannedHomePosition"); home != mission.end() && !home->is_null()) {
        if (!home->is_array() || home->size() != 3 ||
            !std::all_of(home->begin(), home->end(), [](const json &v) { return v.is_number(); })) {
            reader.fail("mission.plannedHomePosition", "expected [latitude, longitude, altitude]");
        }
        result.home = std::array<double, 3>{(*home)[0].get<double>(), (*home)[1].get<double>(), (*home)[2].get<double>()};
    }
    const json &items = reader.member(mission, "items", "mission");
    if (!items.is_array()) {
        reader.fail("mission.items", "expected an array, found " + json_type(items));
    }
    std::map<long, std::size_t> by_jump_id;  // doJumpId -> index into result.items
    // Gets one entry per item, so that it stays parallel to result.items in the second pass.
    std::vector<long> jump_ids;               // DO_JUMP targets as written, per item (-1: none)
    for (std::size_t i = 0; i < items.size(); ++i) {
        const json &entry = items[i];
        const std::string where = "mission.items[" + std::to_string(i) + "]";
        if (!entry.is_object()) {
            reader.fail(where, "expected an object, found " + json_type(entry));
        }
        const json &type = reader.member(entry, "type", where);
        // Handled apart from other unknown types to tell the user how to save the plan instead.
        if (type == "ComplexItem") {
            const auto kind = entry.find("complexItemType");
            reader.fail(where, "a complex item (" + (kind != entry.end() ? kind->dump() : std::string("no complexItemType")) +
                                   ") expands into mission items only inside QGroundControl: save the plan with simple "
                                   "items (waypoints) instead");
        }
        if (type != "SimpleItem") {
            reader.fail(where + ".type", "expected \"SimpleItem\", found " + type.dump());
        }
        MissionItem item;
        // Every entry is either stored or ends the parse, so here the file number and the index
        // into result.items are equal; the second pass relies on this when it names an item.
        item.file_item = static_cast<int>(i);
        // The bounds of this and the frame's read match the target types, so the narrowing casts
        // lose nothing.
        item.command = static_cast<std::uint16_t>(reader.integer(reader.member(entry, "command", where), where + ".command", 0, 65535));
        item.frame = static_cast<std::uint8_t>(reader.integer(reader.member(entry, "frame", where), where + ".frame", 0, 255));
        const json &params = reader.member(entry, "params", where);
        if (!params.is_array() || params.size() != 7) {
            reader.fail(where + ".params", "expected 7 values (param1..4, latitude, longitude, altitude), found " +
                                               (params.is_array() ? std::to_string(params.size()) + " values" : json_type(params)));
        }
        for (std::size_t k = 0; k < 7; ++k) {
            const json &value = params[k];
            // null means "not set" and is kept as NaN; check_item then decides whether the item
            // may leave that value open.
            if (value.is_null()) {
                item.params[k] = std::nan("");
            } else if (value.is_number()) {
                item.params[k] = value.get<double>();
            } else {
                reader.fail(where + ".params[" + std::to_string(k) + "]", "expected a number or null, found " + json_type(value));
            }
        }
        const json &autocontinue = reader.member(entry, "autoContinue", where);
        if (!autocontinue.is_boolean()) {
            reader.fail(where + ".autoContinue", "expected true or false, found " + json_type(autocontinue));
        }
        item.autocontinue = autocontinue.get<bool>();
        if (const auto id = entry.find("doJumpId"); id != entry.end()) {
            const long jump_id = reader.integer(*id, where + ".doJumpId", 1, 1L << 30);
            // The item is not stored yet, so the current size is the index it will get. emplace
            // leaves an existing entry alone and returns false, which exposes a duplicate id.
            if (!by_jump_id.emplace(jump_id, result.items.size()).second) {
                reader.fail(where + ".doJumpId", std::to_string(jump_id) + " is not unique");
            }
        }
        check_item(item, file, 0, where);
        // Follows check_item, which has made sure param1 is whole and not negative; -1 therefore
        // cannot be mistaken for a written target.
        jump_ids.push_back(item.command == kCmdDoJump ? static_cast<long>(item.params[0]) : -1);
        result.items.push_back(item);
    }
    // A DO_JUMP names its target by the target's doJumpId.
    for (std::size_t i = 0; i < result.items.size(); ++i) {
        if (jump_ids[i] < 0) {
            continue;
        }
        // With doJumpIds 1, 2 and 5 on three items, a param1 of 5 resolves to index 2. A param1 of
        // 0 finds nothing, since ids start at 1.
        const auto target = by_jump_id.find(jump_ids[i]);
        if (target == by_jump_id.end()) {
            reader.fail("mission.items[" + std::to_string(i) + "].params[0]",
                        "DO_JUMP to doJumpId " + std::to_string(jump_ids[i]) + ", which no item has");
        }
        // params[0] keeps the id as written; only jump_target holds the index.
        result.items[i].jump_target = static_cast<int>(target->second);
    }
    return result;
}

// Reads one item per line of 12 tab-separated fields. Jumps are turned into indexes as they are
// read, but their upper bound is tested after the last line, when the number of items is known.
Mission parse_waypoint_file(const std::string &text, const std::filesystem::path &file) {
    std::vector<std::string> lines;
    {
        std::string line;
        std::istringstream stream(text);
        while (std::getline(stream, line)) {
            // Files with CRLF line ends would otherwise fail the exact comparison with the header
            // and the parsing of the last field.
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            lines.push_back(line);
        }
    }
    if (lines.empty() || (lines[0] != "QGC WPL 110" && lines[0] != "QGC WPL 120")) {
        throw InputError(file, 1, "", "a waypoint file starts with the line \"QGC WPL 110\"");
    }
    // Version 110 has the home position as its first item; 120 has none.
    const bool home_line = lines[0] == "QGC WPL 110";
    Mission result;
    result.file = file;
    result.format = lines[0];
    // Counts item lines, home included. Blank lines do not advance it, so it can differ from the
    // line number.
    int expected = 0;
    for (std::size_t n = 1; n < lines.size(); ++n) {
        const int line_number = static_cast<int>(n) + 1;
        const std::string &line = lines[n];
        if (line.find_first_not_of(" \t") == std::string::npos) {
            continue;
        }
        const std::string where = "item " + std::to_string(expected);
        const auto fail = [&](const std::string &message) { throw InputError(file, line_number, where, message); };
        std::vector<std::string> fields;
        std::size_t start = 0;
        // Keeps empty fields, so two tabs in a row shift nothing, and a tab after the twelfth
        // field makes a thirteenth and is refused.
        for (;;) {
            const std::size_t tab = line.find('\t', start);
            fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
            if (tab == std::string::npos) {
                break;
            }
            start = tab + 1;
        }
        if (fields.size() != 12) {
            fail("expected 12 fields separated by tabs (index, current, frame, command, param1..4, latitude, "
                 "longitude, altitude, autocontinue), found " + std::to_string(fields.size()));
        }
        std::array<double, 12> values{};
        static const char *const names[12] = {"index", "current", "frame", "command", "param1", "param2",
                                              "param3", "param4", "latitude", "longitude", "altitude", "autocontinue"};
        for (std::size_t k = 0; k < 12; ++k) {
            const std::string &field = fields[k];
            double value = 0.0;
            // from_chars ignores the locale but stops at the first character it cannot use, so the
            // end pointer is compared as well: "12abc" is refused, and so is " 12". It does accept
            // "nan" and "inf", which the later checks have to deal with.
            const auto parsed = std::from_chars(field.data(), field.data() + field.size(), value);
            if (field.empty() || parsed.ec != std::errc() || parsed.ptr != field.data() + field.size()) {
                fail(std::string(names[k]) + ": not a number: \"" + field.substr(0, 40) + "\"");
            }
            // Index, current, frame, command and autocontinue must be whole; "16.0" passes. The
            // limit of 65535 keeps the casts below in range, and the negated form refuses NaN.
            const bool whole = k < 4 || k == 11;
            if (whole && !(value >= 0.0 && value == std::floor(value) && value <= 65535.0)) {
                fail(std::string(names[k]) + ": expected a whole number, found " + field);
            }
            values[k] = value;
        }
        // Indexes must run 0, 1, 2 without gaps, because a jump target is converted to an index by
        // arithmetic alone.
        if (static_cast<int>(values[0]) != expected) {
            fail("index " + fields[0] + " out of order: expected " + std::to_string(expected));
        }
        // The general limit was 65535, but a frame has to fit in 8 bits.
        if (values[2] > 255.0) {
            fail("frame " + fields[2] + " is not a MAV_FRAME");
        }
        MissionItem item;
        item.file_item = expected;
        item.frame = static_cast<std::uint8_t>(values[2]);
        item.command = static_cast<std::uint16_t>(values[3]);
        // Fields 4 to 10 are param1 to altitude, in the same order as params[0..6].
        std::copy(values.begin() + 4, values.begin() + 11, item.params.begin());
        item.autocontinue = values[11] != 0.0;
        // The home line skips check_item, so its command and frame have no effect, and it is not
        // stored among the items. From here on items[0] is file index 1 in version 110.
        if (home_line && expected == 0) {
            if (!std::isfinite(item.params[4]) || std::fabs(item.params[4]) > 90.0 || std::fabs(item.params[5]) > 180.0) {
                fail("the home position's latitude and longitude are out of range");
            }
            result.home = std::array<double, 3>{item.params[4], item.params[5], item.params[6]};
        } else {
            check_item(item, file, line_number, where);
            if (item.command == kCmdDoJump) {
                // The target as written is a file index, home included in version 110.
                const int target = static_cast<int>(item.params[0]) - (home_line ? 1 : 0);
                // Reached only in version 110, where a written 0 becomes -1; left in place, that
                // would read as "no jump". A written 3 becomes index 2 there and stays 3 in
                // version 120.
                if (target < 0) {
                    fail("DO_JUMP to the home position");
                }
                item.jump_target = target;
            }
            result.items.push_back(item);
        }
        ++expected;
    }
    for (std::size_t i = 0; i < result.items.size(); ++i) {
        // Compared as int, so the -1 of items without a jump stays below the size. With a home
        // line and three items, a jump to 3 gives index 2 and passes; a jump to 4 gives 3 and is
        // refused.
        if (result.items[i].jump_target >= static_cast<int>(result.items.size())) {
            throw InputError(file, 0, "item " + std::to_string(result.items[i].file_item),
                             "DO_JUMP to item " + std::to_string(static_cast<int>(result.items[i].params[0])) +
                                 ", which the file does not have");
        }
    }
    return result;
}

// The file's extension plays no part in the choice of parser.
Mission read_mission_file(const std::filesystem::path &file) {
    std::string text;
    try {
        text = read_input_file(file);
    } catch (const UnreadableFile &error) {
        // Rethrown as an InputError so that callers see the same error type for an unreadable file
        // as for a malformed one.
        throw InputError(file, 0, "", std::string("cannot read the mission: ") + error.what());
    }
    // Catches binary files, and text saved as UTF-16, before a parser gives a less helpful
    // message.
    if (text.find('\0') != std::string::npos) {
        throw InputError(file, 0, "", "not a mission file (it holds a NUL byte)");
    }
    Mission mission;
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    // White space may precede the brace of a .plan, but "QGC WPL" must be the very first bytes.
    // Any version number goes to the waypoint parser, which names the ones it takes.
    if (first != std::string::npos && text[first] == '{') {
        mission = parse_plan(text, file);
    } else if (text.rfind("QGC WPL", 0) == 0) {
        mission = parse_waypoint_file(text, file);
    } else {
        throw InputError(file, 1, "", "not a mission file: expected a QGroundControl .plan (JSON) or a "
                                      "\"QGC WPL 110\" waypoint file");
    }
    // The parsers themselves return an empty mission without complaint, for instance for a
    // waypoint file that holds only the home line.
    if (mission.items.empty()) {
        throw InputError(file, 0, "", "the mission has no items");
    }
    return mission;
}

// Leaves `file` empty, which check_mission uses to word its messages, and sets no home.
Mission mission_from_points(const std::vector<std::array<double, 2>> &points, const Origin &origin) {
    const ugv_local_frame::LocalFrame frame(origin.latitude_deg, origin.longitude_deg, origin.altitude_m);
    Mission mission;
    mission.format = "scenario waypoints";
    for (std::size_t i = 0; i < points.size(); ++i) {
        const ugv_local_frame::GeodeticPosition place = frame.to_geodetic(points[i][0], points[i][1], 0.0);
        MissionItem item;
        item.file_item = static_cast<int>(i);
        // Command and frame keep their defaults, NAV_WAYPOINT and altitude relative to home, so
        // the last 0.0 means home level. NaN in param4 leaves the heading to the autopilot.
        item.params = {0.0, 0.0, 0.0, std::nan(""), place.latitude_deg, place.longitude_deg, 0.0};
        mission.items.push_back(item);
    }
    return mission;
}

void check_mission(const Mission &mission, AutopilotKind kind, const Origin &origin, double max_distance_m) {
    const ugv_local_frame::LocalFrame frame(origin.latitude_deg, origin.longitude_deg, origin.altitude_m);
    for (const MissionItem &item : mission.items) {
        // Names the item as its source does: mission.items[3] for a .plan, item 3 for a waypoint
        // file, autopilot.waypoints point 3 for a mission without a file.
        const std::string where = mission.format == "QGC plan" ? "mission.items[" + std::to_string(item.file_item) + "]"
                                                               : (mission.file.empty() ? "autopilot.waypoints point "
                                                                                       : "item ") +
                                                                     std::to_string(item.file_item);
        // PX4's rover missions: waypoints, return, speed, home and jumps.
        if (kind == AutopilotKind::px4 &&
            (item.command == kCmdNavLoiterUnlimited || item.command == kCmdNavLoiterTime)) {
            throw InputError(mission.file, 0, where,
                             describe_command(item.command) + " is not flown by PX4's rover missions (NAV_WAYPOINT, "
                                                              "NAV_RETURN_TO_LAUNCH, DO_CHANGE_SPEED, DO_SET_HOME, DO_JUMP)");
        }
        // Includes a DO_SET_HOME with coordinates, although planned_route leaves it out.
        if (has_position(item)) {
            double north = 0.0, east = 0.0;
            frame.to_north_east(item.params[4], item.params[5], north, east);
            const double distance = std::hypot(north, east);
            // A distance equal to the limit passes; the negated form also refuses a NaN distance.
            if (!(distance <= max_distance_m)) {
                throw InputError(mission.file, 0, where,
                                 "lies " + std::to_string(static_cast<long>(distance / 1000.0)) +
                                     " km from the scenario's origin (at most " +
                                     std::to_string(static_cast<long>(max_distance_m / 1000.0)) +
                                     " km): a mission for another place, or latitude and longitude swapped");
            }
        }
    }
}

// Lists each place once, in file order, and does not follow jumps, so a loop in the mission is not
// repeated in the route. It expects finite coordinates, which the parsers ensure.
PlannedRoute planned_route(const Mission &mission, const Origin &origin) {
    const ugv_local_frame::LocalFrame frame(origin.latitude_deg, origin.longitude_deg, origin.altitude_m);
    PlannedRoute route;
    for (const MissionItem &item : mission.items) {
        // DO_SET_HOME may have coordinates, but it moves the home and is no place to drive to.
        if (!has_position(item) || item.command == kCmdDoSetHome) {
            continue;
        }
        PlannedRoute::Point point;
        frame.to_north_east(item.params[4], item.params[5], point.north_m, point.east_m);
        // Keeps the number from the file rather than the index; the two differ by one in a version
        // 110 file.
        point.item = item.file_item;
        route.points.push_back(point);
    }
    return route;
}

}  // namespace ugv_run
