// scenario.cpp - reading and checking scenario files.
#include "scenario.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include <toml++/toml.h>

#include "faults/fault_reader.h"
#include "platform/platform.h"

namespace ugv_run {

InputError::InputError(std::filesystem::path file, int line, std::string key, const std::string &message)
    : std::runtime_error(message), file_(std::move(file)), line_(line), key_(std::move(key)) {}

// Both failures surface as UnreadableFile, whose text does not name the file. Callers catch it and
// put the path or the purpose in front, then rethrow it as an InputError that points at the right
// place.
std::string read_input_file(const std::filesystem::path &file) {
    platform::FileContent content = platform::read_regular_file(file, kMaxInputFileBytes);
    if (content.too_large) {
        // Shifting right by 20 turns bytes into MiB.
        throw UnreadableFile("is larger than " + std::to_string(kMaxInputFileBytes >> 20) + " MiB");
    }
    if (!content.problem.empty()) {
        throw UnreadableFile(content.problem);
    }
    // The explicit move is needed because a member of a local object is not moved implicitly on
    // return; without it the whole text would be copied.
    return std::move(content.text);
}

// Rounds a partial step up, so the run covers at least the whole duration. With a 0.001 s step,
// 0.3005 s gives 300.5 and runs 301 steps, while 0.3 s stays at 300 even if the division lands
// slightly above it.
long Scenario::step_count() const {
    // The tolerance keeps a duration such as 0.3 (not exact in binary) at 300
    // steps; a positive duration shorter than that still runs one step.
    return std::max(1L, static_cast<long>(std::ceil(duration_s / UGV_STEP_SIZE_S - 1e-6)));
}

// A down value given in the file wins, including an explicit 0; otherwise the vehicle starts on
// the ground at its north and east. That path dereferences the terrain, so it may only be called
// once read_terrain has set one.
double Scenario::initial_down_m() const {
    return initial.down_m ? *initial.down_m : terrain->down(initial.north_m, initial.east_m);
}

namespace {

// The value of a number node as a double. toml++ only hands out an integer as
// a double when the double holds it exactly, so integers beyond 2^53 are
// converted here (to the nearest double) instead.
double number_value(const toml::node &node) {
    // The node must already be known to be a number: for any other type as_floating_point()
    // returns null and is dereferenced below. Callers test is_number() first. As an example of the
    // rounding, 9007199254740993 (2^53 + 1) becomes 9007199254740992.
    if (const toml::value<int64_t> *integer = node.as_integer()) {
        return static_cast<double>(integer->get());
    }
    return node.as_floating_point()->get();
}

int line_of(const toml::node &node) { return static_cast<int>(node.source().begin.line); }

// The texts carry their article because they are placed directly after "found " in the error
// messages.
const char *type_name(const toml::node &node) {
    switch (node.type()) {
    case toml::node_type::table: return "a table";
    case toml::node_type::array: return "an array";
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a number";
    case toml::node_type::boolean: return "a boolean";
    case toml::node_type::date: return "a date";
    case toml::node_type::time: return "a time";
    case toml::node_type::date_time: return "a date-time";
    default: return "nothing";
    }
}

// Reads the keys of one table, with its dotted name for messages.
class TableReader {
public:
    // Only the prefix is owned. The path and the table are held by reference, so both must outlive
    // the reader; in load_scenario the parsed document stays alive until all sections are read.
    TableReader(const std::filesystem::path &file, const toml::table &table, std::string prefix)
        : file_(file), table_(table), prefix_(std::move(prefix)) {}

    // The top-level reader has an empty prefix, so its keys appear bare ("duration"), while a
    // section's keys get the dotted form ("origin.latitude").
    std::string key_name(std::string_view key) const {
        return prefix_.empty() ? std::string(key) : prefix_ + "." + std::string(key);
    }

    // For a key that is present: the error carries the line of its value. A missing key has no
    // node, so fail_table reports the line of the enclosing table instead.
    [[noreturn]] void fail(const toml::node &node, std::string_view key, const std::string &message) const {
        throw InputError(file_, line_of(node), key_name(key), message);
    }
    [[noreturn]] void fail_table(std::string_view key, const std::string &message) const {
        throw InputError(file_, line_of(table_), key_name(key), message);
    }
    // An error about the table as a whole.
    [[noreturn]] void fail_self(const std::string &message) const {
        throw InputError(file_, line_of(table_), prefix_, message);
    }

    // Every key of the table must be one of `allowed`.
    void allow_only(std::initializer_list<std::string_view> allowed) const {
        // Run before a section's values are used, so that a misspelt key stops the load instead of
        // silently leaving its default in force. The match is exact, including case, and the error
        // points at the line of the key itself.
        for (auto &&[key, node] : table_) {
            if (std::find(allowed.begin(), allowed.end(), key.str()) == allowed.end()) {
                std::string list;
                for (std::string_view name : allowed) {
                    list += (list.empty() ? "" : ", ") + std::string(name);
                }
                throw InputError(file_, static_cast<int>(key.source().begin.line), key_name(key.str()),
                                 "unknown key (allowed here: " + list + ")");
            }
        }
    }

    const toml::node *find(std::string_view key) const { return table_.get(key); }

    // Accepts integers as well as floats, so "speed = 2" works like "speed = 2.0". TOML also
    // allows inf and nan, and these pass here; callers that need a finite value test for it
    // themselves.
    double number_of(const toml::node &node, std::string_view key) const {
        if (!node.is_number()) {
            fail(node, key, std::string("expected a number, found ") + type_name(node));
        }
        return number_value(node);
    }

    std::optional<double> number(std::string_view key) const {
        const toml::node *node = find(key);
        if (node == nullptr) {
            return std::nullopt;
        }
        return number_of(*node, key);
    }

    // A finite number, or the default when the key is absent.
    double finite(std::string_view key, double fallback) const {
        const toml::node *node = find(key);
        if (node == nullptr) {
            // The fallback is returned unchecked, so it has to satisfy the caller's own limits
            // already.
            return fallback;
        }
        const double value = number_of(*node, key);
        if (!std::isfinite(value)) {
            fail(*node, key, "must be a finite number");
        }
        return value;
    }

    double required_finite(std::string_view key, const std::string &what) const {
        if (find(key) == nullptr) {
            fail_table(key, "missing: " + what);
        }
        // The key is known to exist by now, so the 0.0 is never returned; the call only adds the
        // type and finiteness checks.
        return finite(key, 0.0);
    }

    double positive(std::string_view key, double fallback) const {
        const double value = finite(key, fallback);
        if (!(value > 0.0)) {
            // find(key) is dereferenced without a null test, which holds only while the fallback
            // itself is greater than zero: then a failing value can only have come from the file.
            // The same rule binds the fallbacks given to within() and non_negative().
            fail(*find(key), key, "must be greater than zero");
        }
        return value;
    }

    // A finite number within -limit .. limit.
    double within(std::string_view key, double fallback, double limit, const std::string &unit) const {
        const double value = finite(key, fallback);
        // Both ends are allowed: a value equal to limit or -limit passes.
        if (std::fabs(value) > limit) {
            const std::string bound = std::to_string(static_cast<long>(limit));
            fail(*find(key), key, "must lie within -" + bound + " and " + bound + unit);
        }
        return value;
    }

    double non_negative(std::string_view key, double fallback) const {
        const double value = finite(key, fallback);
        if (value < 0.0) {
            fail(*find(key), key, "must not be negative");
        }
        return value;
    }

    // An absent key gives nullopt and an empty string gives an engaged optional, so callers can
    // apply a default to the first and refuse the second.
    std::optional<std::string> string(std::string_view key) const {
        const toml::node *node = find(key);
        if (node == nullptr) {
            return std::nullopt;
        }
        if (!node->is_string()) {
            fail(*node, key, std::string("expected a string, found ") + type_name(*node));
        }
        return std::string(node->as_string()->get());
    }

    // The returned pointer refers into the parsed document and is null when the key is absent,
    // which the section readers take as "section left out". A key of another type is an error, not
    // an absence.
    const toml::table *table(std::string_view key) const {
        const toml::node *node = find(key);
        if (node == nullptr) {
            return nullptr;
        }
        if (!node->is_table()) {
            fail(*node, key, std::string("expected a table, found ") + type_name(*node));
        }
        return node->as_table();
    }

    // A repeated [[timeline]] header also arrives here, since TOML represents it as an array of
    // tables.
    const toml::array *array(std::string_view key) const {
        const toml::node *node = find(key);
        if (node == nullptr) {
            return nullptr;
        }
        if (!node->is_array()) {
            fail(*node, key, std::string("expected an array, found ") + type_name(*node));
        }
        return node->as_array();
    }

    // A list of finite numbers of at most N elements, padded with zeros. The
    // library would take any double, but one NaN or infinity makes its state
    // non-finite until the next reset, so the host refuses them here.
    template <std::size_t N>
    std::optional<std::array<double, N>> padded_numbers(std::string_view key) const {
        // An absent key and an empty list differ: the first gives nullopt, the second an array of
        // zeros. A list [0.5, 0.2] read with N = 4 becomes 0.5, 0.2, 0, 0.
        const toml::array *list = array(key);
        if (list == nullptr) {
            return std::nullopt;
        }
        if (list->size() > N) {
            fail(*find(key), key, "has " + std::to_string(list->size()) + " values, at most " + std::to_string(N) +
                                      " are allowed");
        }
        // The value initialisation is what supplies the padding; the loop writes only the elements
        // that were listed.
        std::array<double, N> values{};
        for (std::size_t i = 0; i < list->size(); ++i) {
            const toml::node &element = *list->get(i);
            if (!element.is_number()) {
                fail(element, key,
                     "element " + std::to_string(i) + ": expected a number, found " + type_name(element));
            }
            values[i] = number_value(element);
            if (!std::isfinite(values[i])) {
                fail(element, key, "element " + std::to_string(i) + ": must be a finite number");
            }
        }
        return values;
    }

    const toml::table &raw() const { return table_; }
    const std::filesystem::path &file() const { return file_; }

private:
    const std::filesystem::path &file_;
    const toml::table &table_;
    std::string prefix_;
};

void read_origin(const TableReader &top, Scenario &scenario) {
    const toml::table *table = top.table("origin");
    if (table == nullptr) {
        return;
    }
    TableReader origin(scenario.file, *table, "origin");
    origin.allow_only({"latitude", "longitude", "altitude"});
    // Each key falls back to the value the scenario already holds, so a table that gives only the
    // latitude leaves the other two at their defaults.
    scenario.origin.latitude_deg = origin.finite("latitude", scenario.origin.latitude_deg);
    scenario.origin.longitude_deg = origin.finite("longitude", scenario.origin.longitude_deg);
    scenario.origin.altitude_m = origin.finite("altitude", scenario.origin.altitude_m);
    // Dereferencing find("latitude") relies on the default latitude lying within the range, so
    // that only a value from the file can fail. Both poles are accepted.
    if (std::fabs(scenario.origin.latitude_deg) > 90.0) {
        origin.fail(*origin.find("latitude"), "latitude", "must lie within -90 to 90 degrees");
    }
}

void read_initial(const TableReader &top, Scenario &scenario) {
    const toml::table *table = top.table("initial");
    if (table == nullptr) {
        return;
    }
    TableReader initial(scenario.file, *table, "initial");
    initial.allow_only({"north", "east", "down", "yaw"});
    scenario.initial.north_m = initial.finite("north", 0.0);
    scenario.initial.east_m = initial.finite("east", 0.0);
    // Stored only when the key is present, because an unset down makes initial_down_m() take the
    // ground height. An explicit "down = 0" therefore differs from leaving the key out.
    if (initial.find("down") != nullptr) {
        scenario.initial.down_m = initial.finite("down", 0.0);
    }
    scenario.initial.yaw_deg = initial.finite("yaw", 0.0);
}

// Sets a terrain on every path that returns, flat at elevation 0 when the section is missing;
// initial_down_m() depends on that. Each kind has its own list of allowed keys, so a key of one
// kind, such as "rise", is refused under another.
void read_terrain(const TableReader &top, Scenario &scenario) {
    const toml::table *table = top.table("terrain");
    if (table == nullptr) {
        scenario.terrain = make_flat_terrain(0.0);
        return;
    }
    TableReader terrain(scenario.file, *table, "terrain");
    const auto elevation = [&terrain](std::string_view key, double fallback) {
        return terrain.within(key, fallback, kMaxElevationM, " m");
    };
    const auto slope = [&terrain](std::string_view key) { return terrain.within(key, 0.0, kMaxSlope, " m/m"); };
    const std::string kind = terrain.string("kind").value_or("flat");
    if (kind == "flat") {
        terrain.allow_only({"kind", "elevation"});
        scenario.terrain = make_flat_terrain(elevation("elevation", 0.0));
    } else if (kind == "plane") {
        terrain.allow_only({"kind", "elevation", "slope_north", "slope_east"});
        const double base = elevation("elevation", 0.0);
        // Read into a local before the call because the order in which arguments are evaluated is
        // not fixed. This way slope_north is checked first, and with two bad slopes the error
        // names that one.
        const double north = slope("slope_north");
        scenario.terrain = make_plane_terrain(base, north, slope("slope_east"));
    } else if (kind == "step") {
        terrain.allow_only({"kind", "elevation", "axis", "at", "rise"});
        const std::string axis = terrain.string("axis").value_or("north");
        if (axis != "north" && axis != "east") {
            terrain.fail(*terrain.find("axis"), "axis", "must be \"north\" or \"east\", not \"" + axis + "\"");
        }
        const double base = elevation("elevation", 0.0);
        const double at = terrain.required_finite("at", "the step's position along the axis, m");
        // The presence test is separate because the elevation helper would quietly return its
        // fallback for a missing rise. The value is then bound by the same limit as an elevation,
        // and may be negative for a step down.
        if (terrain.find("rise") == nullptr) {
            terrain.fail_table("rise", "missing: the step's height, m");
        }
        const double rise = elevation("rise", 0.0);
        scenario.terrain =
            make_step_terrain(base, axis == "north" ? StepAxis::north : StepAxis::east, at, rise);
    } else if (kind == "grid") {
        terrain.allow_only({"kind", "file", "origin_north", "origin_east", "spacing"});
        const std::optional<std::string> file = terrain.string("file");
        if (!file) {
            terrain.fail_table("file", "missing: the CSV file of grid elevations");
        }
        HeightGrid grid;
        const std::filesystem::path path(*file);
        // A relative path is resolved against the scenario's folder, not the working directory:
        // "grid.csv" in scenarios/hill.toml means scenarios/grid.csv, wherever the program was
        // started.
        grid.file = path.is_absolute() ? path : scenario.file.parent_path() / path;
        grid.origin_north = terrain.finite("origin_north", 0.0);
        grid.origin_east = terrain.finite("origin_east", 0.0);
        grid.spacing = terrain.positive("spacing", 1.0);
        // An unreadable grid points at the key that names it; the grid's own
        // errors point into the grid file.
        std::string text;
        // Only the read is inside the try block. Parsing comes after it, so its errors pass
        // through unchanged and keep their own position.
        try {
            text = read_input_file(grid.file);
        } catch (const UnreadableFile &error) {
            terrain.fail(*terrain.find("file"), "file",
                         "cannot read the terrain grid " + grid.file.string() + ": " + error.what());
        }
        parse_height_grid(grid, text);
        scenario.terrain = make_grid_terrain(std::move(grid));
    } else {
        // The kind key surely exists here, since a missing one defaults to "flat" and takes the
        // first branch.
        terrain.fail(*terrain.find("kind"), "kind",
                     "unknown terrain kind \"" + kind + "\" (flat, plane, step or grid)");
    }
}

void read_timeline(const TableReader &top, Scenario &scenario) {
    const toml::array *entries = top.array("timeline");
    if (entries == nullptr) {
        return;
    }
    // Starting at 0 and comparing with "less than" lets the first entry begin at time 0 and lets
    // several entries share a time; only a step back in time is refused. Times 0, 2, 2, 5 pass,
    // while 0, 2, 1 fails at the third entry.
    double previous_time = 0.0;
    for (std::size_t i = 0; i < entries->size(); ++i) {
        const toml::node &node = *entries->get(i);
        const std::string prefix = "timeline[" + std::to_string(i) + "]";
        if (!node.is_table()) {
            throw InputError(scenario.file, line_of(node), prefix,
                             std::string("expected a table ([[timeline]]), found ") + type_name(node));
        }
        TableReader entry(scenario.file, *node.as_table(), prefix);
        entry.allow_only({"time", "commands", "data"});
        TimelineEntry item;
        item.time_s = entry.required_finite("time", "the time, s, from which the entry applies");
        if (item.time_s < 0.0) {
            entry.fail(*entry.find("time"), "time", "must not be negative");
        }
        if (item.time_s < previous_time) {
            entry.fail(*entry.find("time"), "time", "entries must be in time order");
        }
        previous_time = item.time_s;
        // Both fields stay unset when their key is absent, so an entry that gives only one of them
        // can be told from one that sets the other to zeros.
        item.commands = entry.padded_numbers<UGV_PWM_INPUT_COUNT>("commands");
        item.data = entry.padded_numbers<UGV_COPTER_DATA_COUNT>("data");
        if (!item.commands && !item.data) {
            entry.fail_self("an entry needs commands, data or both");
        }
        scenario.timeline.push_back(item);
    }
    // read_driver looks at this mode to refuse a scenario with both sections, so the timeline has
    // to be read first. An empty timeline array selects this mode too, with no entries.
    scenario.mode = CommandMode::timeline;
}

// A list of [north, east] points in metres, at least one.
std::vector<std::array<double, 2>> read_points(const TableReader &table, std::string_view key) {
    // A missing key is an error here, so a caller for whom the points are optional has to test for
    // the key first, as read_autopilot does.
    const toml::array *points = table.array(key);
    if (points == nullptr) {
        table.fail_table(key, "missing: a list of [north, east] points, m");
    }
    if (points->empty()) {
        table.fail(*table.find(key), key, "needs at least one [north, east] point");
    }
    std::vector<std::array<double, 2>> result;
    for (std::size_t i = 0; i < points->size(); ++i) {
        const toml::node &point = *points->get(i);
        // as_array() returns null for anything but an array, so one condition covers both a bare
        // number and a list of the wrong length; the message then tells the two apart.
        const toml::array *pair = point.as_array();
        if (pair == nullptr || pair->size() != 2) {
            table.fail(point, key,
                       "point " + std::to_string(i) + ": expected [north, east] in metres, found " +
                           (pair == nullptr ? std::string(type_name(point))
                                            : "an array of " + std::to_string(pair->size()) +
                                                  (pair->size() == 1 ? " value" : " values")));
        }
        std::array<double, 2> xy{};
        for (std::size_t k = 0; k < 2; ++k) {
            const toml::node &value = *pair->get(k);
            // The type test must come first: number_value() may only be called on a number, and
            // the short circuit keeps other nodes away from it.
            if (!value.is_number() || !std::isfinite(number_value(value))) {
                table.fail(value, key, "point " + std::to_string(i) + ": expected two finite numbers [north, east]");
            }
            xy[k] = number_value(value);
        }
        result.push_back(xy);
    }
    return result;
}

void read_driver(const TableReader &top, Scenario &scenario) {
    const toml::table *table = top.table("driver");
    if (table == nullptr) {
        return;
    }
    TableReader driver(scenario.file, *table, "driver");
    driver.allow_only({"waypoints", "speed", "acceptance_radius", "heading_gain", "max_steering",
                       "turn_in_place_angle", "speed_gain", "approach_gain", "speed_per_command", "min_command",
                       "hold_tolerance"});
    // A reference into the scenario, so each field serves as its own fallback below and an omitted
    // key keeps its default. speed_gain and min_command may be zero; the other numbers must be
    // greater than zero.
    DriverSettings &settings = scenario.driver;
    settings.waypoints = read_points(driver, "waypoints");
    settings.speed_m_s = driver.positive("speed", settings.speed_m_s);
    settings.acceptance_radius_m = driver.positive("acceptance_radius", settings.acceptance_radius_m);
    settings.heading_gain = driver.positive("heading_gain", settings.heading_gain);
    settings.max_steering = driver.positive("max_steering", settings.max_steering);
    settings.turn_in_place_deg = driver.positive("turn_in_place_angle", settings.turn_in_place_deg);
    settings.speed_gain = driver.non_negative("speed_gain", settings.speed_gain);
    settings.approach_gain = driver.positive("approach_gain", settings.approach_gain);
    settings.speed_per_command = driver.positive("speed_per_command", settings.speed_per_command);
    settings.min_command = driver.non_negative("min_command", settings.min_command);
    settings.hold_tolerance_m = driver.positive("hold_tolerance", settings.hold_tolerance_m);
    // Works only because load_scenario has called read_timeline before; the mode is not yet driver
    // at this point.
    if (scenario.mode == CommandMode::timeline) {
        throw InputError(scenario.file, line_of(*table), "driver",
                         "a scenario has either a [driver] or a [[timeline]], not both");
    }
    scenario.mode = CommandMode::driver;
}

// A parameter name as both autopilots write them: upper-case letters, digits
// and underscores, at most 16 characters (MAVLink's param_id).
bool parameter_name(std::string_view name) {
    // The letter and digit ranges are spelled out so that the result does not depend on the
    // locale. "WP_SPEED" passes; "wp_speed", an empty name and a name of 17 characters do not.
    return !name.empty() && name.size() <= 16 &&
           std::all_of(name.begin(), name.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; });
}

void read_autopilot(const TableReader &top, Scenario &scenario) {
    const toml::table *table = top.table("autopilot");
    if (table == nullptr) {
        return;
    }
    TableReader autopilot(scenario.file, *table, "autopilot");
    autopilot.allow_only({"kind", "mission", "waypoints", "parameters"});
    // Filled as a local and moved into the scenario at the end, so the scenario's autopilot is set
    // only once the whole section has passed its checks.
    AutopilotSettings settings;
    settings.line = line_of(*table);
    if (const std::optional<std::string> kind = autopilot.string("kind")) {
        if (*kind != "px4" && *kind != "ardupilot") {
            autopilot.fail(*autopilot.find("kind"), "kind", "must be \"px4\" or \"ardupilot\", not \"" + *kind + "\"");
        }
        settings.kind = *kind;
    }
    if (const std::optional<std::string> mission = autopilot.string("mission")) {
        if (mission->empty()) {
            autopilot.fail(*autopilot.find("mission"), "mission", "must name a mission file");
        }
        const std::filesystem::path path(*mission);
        settings.mission = path.is_absolute() ? path : scenario.file.parent_path() / path;
    }
    // The mission key has been read above, so the conflict shows whichever order the two keys have
    // in the file. Neither is required: without them the settings simply hold no mission and no
    // waypoints.
    if (autopilot.find("waypoints") != nullptr) {
        if (settings.mission) {
            autopilot.fail(*autopilot.find("waypoints"), "waypoints",
                           "a mission comes from a file or from waypoints, not both");
        }
        settings.waypoints = read_points(autopilot, "waypoints");
    }
    if (const toml::table *parameters = autopilot.table("parameters")) {
        TableReader reader(scenario.file, *parameters, "autopilot.parameters");
        // Parameter names form an open set, so they are checked by their form and not against a
        // fixed list. A bad name is reported at the line of the key, a bad value at the line of
        // the value.
        for (auto &&[key, node] : *parameters) {
            if (!parameter_name(key.str())) {
                throw InputError(scenario.file, static_cast<int>(key.source().begin.line),
                                 "autopilot.parameters." + std::string(key.str()),
                                 "not a parameter name (upper-case letters, digits and _, at most 16)");
            }
            const double value = reader.number_of(node, key.str());
            if (!std::isfinite(value)) {
                reader.fail(node, key.str(), "must be a finite number");
            }
            settings.parameters.emplace_back(std::string(key.str()), value);
        }
    }
    // Needs read_driver to have run, since that is what sets the mode. Only a driver is refused; a
    // timeline beside an autopilot is accepted here.
    if (scenario.mode == CommandMode::driver) {
        autopilot.fail_self("the autopilot drives the vehicle: a scenario with an [autopilot] has no [driver]");
    }
    scenario.autopilot = std::move(settings);
}

void read_checks(const TableReader &top, Scenario &scenario) {
    const toml::table *table = top.table("checks");
    if (table == nullptr) {
        return;
    }
    TableReader checks(scenario.file, *table, "checks");
    checks.allow_only({"waypoint_radius_m", "mission_timeout_s", "max_path_deviation_m", "max_estimate_error_m",
                       "mean_estimate_error_m", "failsafe"});
    CheckSettings &settings = scenario.checks;
    settings.present = true;
    settings.waypoint_radius_m = checks.positive("waypoint_radius_m", settings.waypoint_radius_m);
    // Keeps an omitted limit unset instead of giving it a number. The 0.0 passed to positive()
    // would break that method's rule for fallbacks, but it is never used because the key is known
    // to exist.
    const auto optional_limit = [&checks](std::string_view key) -> std::optional<double> {
        if (checks.find(key) == nullptr) {
            return std::nullopt;
        }
        return checks.positive(key, 0.0);
    };
    settings.mission_timeout_s = optional_limit("mission_timeout_s");
    settings.max_path_deviation_m = optional_limit("max_path_deviation_m");
    settings.max_estimate_error_m = optional_limit("max_estimate_error_m");
    settings.mean_estimate_error_m = optional_limit("mean_estimate_error_m");
    if (const std::optional<std::string> failsafe = checks.string("failsafe")) {
        if (failsafe->empty()) {
            checks.fail(*checks.find("failsafe"), "failsafe",
                        "must be \"none\" or the text of the failsafe that is expected");
        }
        settings.failsafe = *failsafe;
        // Records that the expectation was written in the file, which the text alone could not
        // show if it equals the default.
        settings.failsafe_given = true;
    }
}

// An integer of 0 .. limit; a number with a fraction or an exponent is no integer.
std::uint64_t whole_number(const TableReader &table, const toml::node &node, std::string_view key,
                           const std::string &what, std::uint64_t limit) {
    // as_integer() is null for every float, so 3.0 and 1e3 are refused even though their values
    // are whole. The text in `what` goes in front of the message, such as "element 2: ", or is
    // empty.
    const toml::value<int64_t> *integer = node.as_integer();
    if (integer == nullptr) {
        table.fail(node, key, what + "expected an integer, found " + type_name(node));
    }
    // The sign is tested before the cast, so only non-negative values are converted to unsigned
    // and compared with the limit.
    if (integer->get() < 0 || static_cast<std::uint64_t>(integer->get()) > limit) {
        table.fail(node, key, what + "must lie within 0 and " + std::to_string(limit));
    }
    return static_cast<std::uint64_t>(integer->get());
}

void read_noise(const TableReader &top, Scenario &scenario) {
    const toml::table *table = top.table("noise");
    if (table == nullptr) {
        return;
    }
    TableReader noise(scenario.file, *table, "noise");
    noise.allow_only({"seed", "seeds", "level"});
    NoiseSettings &settings = scenario.noise;
    // Set even when the table is empty, so a bare [noise] counts as given.
    settings.given = true;
    if (const toml::node *seed = noise.find("seed")) {
        // TOML integers are signed 64-bit: every run seed up to 2^63 - 1.
        settings.seed = whole_number(noise, *seed, "seed", "", static_cast<std::uint64_t>(INT64_MAX));
    }
    if (const toml::table *seeds = noise.table("seeds")) {
        // settings.seed was filled just above, so this catches the conflict; the order of the two
        // blocks matters.
        if (settings.seed) {
            noise.fail(*noise.find("seeds"), "seeds",
                       "give either seed (a run seed) or seeds (the channel seeds), not both");
        }
        TableReader groups(scenario.file, *seeds, "noise.seeds");
        // The allowed names are expanded from the same channel group list that drives the reads
        // below, so a group added to that list is both accepted and read without a change here.
        groups.allow_only({
#define UGV_NOISE_GROUP_NAME_(name, first, count) name,
            UGV_NOISE_CHANNEL_GROUPS(UGV_NOISE_GROUP_NAME_)
#undef UGV_NOISE_GROUP_NAME_
        });
        constexpr std::uint64_t kMaxChannelSeed = 4294967295u;  // the model folds seeds modulo 2^32
        // `first` is the group's starting index in channel_seeds and `count` its number of
        // channels: with first 3 and count 3, [7, 8, 9] fills entries 3, 4 and 5. A group left out
        // does not touch its entries.
        const auto read_group = [&](std::string_view name, int first, int count) {
            const toml::node *node = groups.find(name);
            if (node == nullptr) {
                return;
            }
            const toml::array *list = node->as_array();
            // A group of one channel may be written as a bare integer. For a larger group a bare
            // integer falls through to the shape error, and [n] for a single channel goes through
            // the loop below.
            if (list == nullptr && count == 1) {
                settings.channel_seeds[first] = static_cast<double>(
                    whole_number(groups, *node, name, "", kMaxChannelSeed));
                return;
            }
            const std::string shape = count == 1 ? "one seed (n or [n])"
                                                 : "[a, b, c], one seed per channel";
            // The null test must stay first, since it guards the call to size(). After this check
            // the loop can index all `count` elements.
            if (list == nullptr || list->size() != static_cast<std::size_t>(count)) {
                groups.fail(*node, name,
                            "expected " + shape + ", found " +
                                (list == nullptr ? std::string(type_name(*node))
                                                 : "an array of " + std::to_string(list->size()) +
                                                       (list->size() == 1 ? " value" : " values")));
            }
            for (int i = 0; i < count; ++i) {
                settings.channel_seeds[first + i] = static_cast<double>(whole_number(
                    groups, *list->get(i), name, "element " + std::to_string(i) + ": ", kMaxChannelSeed));
            }
        };
#define UGV_NOISE_READ_GROUP_(name, first, count) read_group(name, first, count);
        UGV_NOISE_CHANNEL_GROUPS(UGV_NOISE_READ_GROUP_)
#undef UGV_NOISE_READ_GROUP_
    }
    if (const toml::node *level = noise.find("level")) {
        const double value = noise.finite("level", 0.0);
        // Both ends are allowed, so a level of 0 is valid and is stored as a set value, distinct
        // from an omitted level.
        if (!(value >= UGV_NOISE_LEVEL_MIN && value <= UGV_NOISE_LEVEL_MAX)) {
            noise.fail(*level, "level", "must lie within 0 and 10 (the compiled-in level is 0.4)");
        }
        settings.level = value;
    }
}

}  // namespace

// Reads the file once, parses it and hands the document to one reader per section. The first
// problem throws an InputError, so a caller gets either a fully checked scenario or none. The
// order of the readers is part of the checks, as later ones look at what earlier ones set.
Scenario load_scenario(const std::filesystem::path &file) {
    std::string content;
    try {
        content = read_input_file(file);
    } catch (const UnreadableFile &error) {
        throw InputError(file, 0, "", std::string("cannot read the scenario: ") + error.what());
    }

    toml::table document;
    try {
        document = toml::parse(content, file.string());
    } catch (const toml::parse_error &error) {
        throw InputError(file, static_cast<int>(error.source().begin.line), "",
                         "not valid TOML: " + std::string(error.description()));
    }

    Scenario scenario;
    scenario.file = file;
    scenario.text = content;
    // An empty prefix marks the top level. Sections read later get their own reader with the
    // section's name.
    TableReader top(file, document, "");
    top.allow_only({"name", "description", "duration", "origin", "initial", "terrain", "driver", "timeline", "noise",
                    "checks", "autopilot", "fault"});
    // Without a name the file's stem is used: scenarios/hill.toml becomes "hill".
    scenario.name = top.string("name").value_or(file.stem().string());
    scenario.description = top.string("description").value_or("");
    const toml::node *duration = top.find("duration");
    if (duration == nullptr) {
        // A missing key has no line of its own, so the error points at the start of the file.
        throw InputError(file, 1, "duration", "missing: the simulated duration in seconds");
    }
    scenario.duration_s = top.number_of(*duration, "duration");
    // Finiteness is tested apart from the sign because number_of() lets inf and nan through, and
    // inf is greater than zero.
    if (!std::isfinite(scenario.duration_s) || !(scenario.duration_s > 0.0)) {
        top.fail(*duration, "duration", "must be a positive finite number of seconds");
    }
    if (scenario.duration_s > kMaxDurationS) {
        top.fail(*duration, "duration", "must not exceed 1e9 s");
    }
    read_origin(top, scenario);
    read_initial(top, scenario);
    read_terrain(top, scenario);
    // Comes after both the initial position and the terrain have been read, since it needs the two
    // together. A down value given in the file has already been found finite, so only the
    // terrain's height can fail here.
    if (!std::isfinite(scenario.initial_down_m())) {
        // Only a far initial position on a plane gets there.
        const toml::node *initial = top.find("initial");
        throw InputError(file, initial != nullptr ? line_of(*initial) : 0, "initial",
                         "the ground under the initial position is not a finite elevation");
    }
    // The timeline, the driver and the autopilot have to be read in this order: the driver is
    // refused when the timeline has set the mode, and the autopilot when the driver has.
    read_timeline(top, scenario);
    read_driver(top, scenario);
    read_noise(top, scenario);
    read_checks(top, scenario);
    read_autopilot(top, scenario);
    if (const toml::node *faults = top.find("fault")) {
        scenario.faults = read_faults(file, *faults);
        // Needs the final duration and step count, which is why set_duration() has to repeat this
        // call.
        place_fault_windows(file, scenario.faults, scenario.duration_s, scenario.step_count());
    }
    return scenario;
}

void set_duration(Scenario &scenario, double duration_s) {
    // Assigned first because step_count() below computes from this field; placing the windows
    // before it would use the old number of steps. The limits load_scenario puts on a duration are
    // not applied again, so the caller has to keep to them.
    scenario.duration_s = duration_s;
    place_fault_windows(scenario.file, scenario.faults, scenario.duration_s, scenario.step_count());
}

}  // namespace ugv_run
