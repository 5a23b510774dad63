// run_folder.cpp - the CSV logs of a run read back by column name.
#include "run_folder.h"

#include <charconv>
#include <cmath>
#include <fstream>
#include <map>
#include <stdexcept>

#include "scenario_copy.h"

namespace ugv_view {
namespace {

// A log read as numbers, its columns found by name.
class CsvLog {
public:
    // Reads the whole log into memory: the first line gives the column names, later lines the
    // cells, kept as text until get() converts them. Cells are split at commas alone, so a quoted
    // cell holding a comma would count as two.
    explicit CsvLog(const std::filesystem::path &file) : file_(file) {
        std::ifstream in(file);
        if (!in) {
            throw std::runtime_error("cannot read " + file.string());
        }
        std::string line;
        if (!std::getline(in, line)) {
            throw std::runtime_error(file.string() + ": empty");
        }
        // With <=, a trailing comma still yields a last, empty cell. For "a,b" (size 3) start goes
        // 0, 2, 4 and gives two names; for "a,b," (size 4) it goes 0, 2, 4, 5 and gives three.
        for (std::size_t start = 0; start <= line.size();) {
            std::size_t comma = line.find(',', start);
            if (comma == std::string::npos) {
                comma = line.size();
            }
            // A repeated name keeps its first index, since emplace does not overwrite, but names_
            // still advances, so later columns stay aligned with their cells.
            columns_.emplace(line.substr(start, comma - start), names_++);
            start = comma + 1;
        }
        int number = 1;
        while (std::getline(in, line)) {
            ++number;
            if (line.empty()) {
                continue;
            }
            std::vector<std::string> cells;
            for (std::size_t start = 0; start <= line.size();) {
                std::size_t comma = line.find(',', start);
                if (comma == std::string::npos) {
                    comma = line.size();
                }
                cells.push_back(line.substr(start, comma - start));
                start = comma + 1;
            }
            // Rows shorter or longer than the header are refused here, which lets get() index a
            // row by column without a bounds check.
            if (cells.size() != names_) {
                throw std::runtime_error(file.string() + ":" + std::to_string(number) + ": " +
                                         std::to_string(cells.size()) + " values, the header names " +
                                         std::to_string(names_));
            }
            rows_.push_back(std::move(cells));
            lines_.push_back(number);
        }
    }

    std::size_t rows() const { return rows_.size(); }
    bool has(const std::string &column) const { return columns_.count(column) != 0; }
    // "FILE:LINE" of a row, for messages.
    std::string where(std::size_t row) const { return file_.string() + ":" + std::to_string(lines_[row]); }

    // The cell of `column` in row `row`, read as T (float columns as float).
    template <typename T>
    T get(std::size_t row, const std::string &column) const {
        // Finds the column by name, then converts the cell on demand. The row is not checked:
        // callers must keep it below rows().
        const auto it = columns_.find(column);
        if (it == columns_.end()) {
            throw std::runtime_error(file_.string() + ": no column " + column);
        }
        const std::string &cell = rows_[row][it->second];
        T value{};
        const auto result = std::from_chars(cell.data(), cell.data() + cell.size(), value);
        // The whole cell must be consumed: "12x", an empty cell, a leading space, or "1.5" read as
        // int all throw, as does a value out of T's range. "nan" and "inf" do pass for floating
        // types.
        if (result.ec != std::errc() || result.ptr != cell.data() + cell.size()) {
            throw std::runtime_error(file_.string() + ":" + std::to_string(lines_[row]) + ": " + column +
                                     ": not a number: " + cell);
        }
        return value;
    }

private:
    std::filesystem::path file_;
    std::map<std::string, std::size_t> columns_;
    // Number of header cells, repeated names included, so it can exceed columns_.size().
    std::size_t names_ = 0;
    std::vector<std::vector<std::string>> rows_;
    // File line of the row at the same index in rows_; the two differ by more than the header once
    // a blank line was skipped.
    std::vector<int> lines_;
};

}  // namespace

// Loads the scenario first, then joins the three logs row by row into frames. Any failure throws,
// so a partly read run is never returned.
SavedRun read_run_folder(const std::filesystem::path &folder) {
    SavedRun run;
    const std::filesystem::path scenario_file = folder / ugv_run::kScenarioCopyName;
    if (!std::filesystem::exists(scenario_file)) {
        throw std::runtime_error("no " + scenario_file.string() + " (a folder written by ugv-run has one)");
    }
    run.scenario = ugv_run::load_scenario(scenario_file);
    run.command_source = run.scenario.mode == ugv_run::CommandMode::driver     ? "waypoint driver"
                         : run.scenario.mode == ugv_run::CommandMode::timeline ? "timeline"
                                                                               : "idle";
    const CsvLog display(folder / "display.csv");
    const CsvLog gps(folder / "gps.csv");
    const CsvLog inputs(folder / "inputs.csv");
    // Row i of the three logs becomes one frame, with the time taken from display.csv alone. Equal
    // counts also keep i in range for gps and inputs.
    if (gps.rows() != display.rows() || inputs.rows() != display.rows()) {
        throw std::runtime_error("display.csv, gps.csv and inputs.csv have different numbers of rows");
    }
    // The driver's target as it would have advanced along the logged path.
    const auto &waypoints = run.scenario.driver.waypoints;
    // Without waypoints there is no target to index, so target_waypoint is left as ViewFrame
    // initialises it.
    const bool driver = run.scenario.mode == ugv_run::CommandMode::driver && !waypoints.empty();
    // Lives outside the row loop because progress carries over from row to row and never goes
    // back.
    std::size_t target = 0;
    run.frames.reserve(display.rows());
    for (std::size_t i = 0; i < display.rows(); ++i) {
        ViewFrame f;
        f.time_s = display.get<double>(i, "time_s");
        // The replay seeks by time: the rows must go forward from 0.
        if (!std::isfinite(f.time_s) || f.time_s < 0.0) {
            throw std::runtime_error(display.where(i) + ": time_s " + std::to_string(f.time_s) +
                                     " is not a time of the run (finite, 0 or more)");
        }
        // Equal times are refused too. The empty() test comes first because back() needs a frame.
        if (!run.frames.empty() && !(f.time_s > run.frames.back().time_s)) {
            throw std::runtime_error(display.where(i) + ": time_s does not increase from the row before");
        }
        f.north_m = display.get<double>(i, "position_north_m");
        f.east_m = display.get<double>(i, "position_east_m");
        f.down_m = display.get<double>(i, "position_down_m");
        static const char *const kQuaternion[] = {"q0", "q1", "q2", "q3"};
        for (int q = 0; q < 4; ++q) {
            f.quaternion[q] = display.get<float>(i, kQuaternion[q]);
        }
        f.roll_rad = display.get<float>(i, "roll_rad");
        f.pitch_rad = display.get<float>(i, "pitch_rad");
        f.yaw_rad = display.get<float>(i, "yaw_rad");
        f.velocity_ned_m_s[0] = display.get<float>(i, "velocity_north_m_s");
        f.velocity_ned_m_s[1] = display.get<float>(i, "velocity_east_m_s");
        f.velocity_ned_m_s[2] = display.get<float>(i, "velocity_down_m_s");
        f.ground_speed_m_s = display.get<double>(i, "ground_speed_m_s");
        f.heading_deg = display.get<double>(i, "heading_deg");
        static const char *const kChannels[] = {"channel1_rpm", "channel2_rpm", "channel3_rpm", "channel4_rpm",
                                                "channel5_rpm", "channel6_rpm", "channel7_rpm", "channel8_rpm"};
        for (int c = 0; c < 8; ++c) {
            f.channel_rpm[c] = display.get<float>(i, kChannels[c]);
        }
        f.true_altitude_m = display.get<double>(i, "true_altitude_m");
        f.gps_north_m = gps.get<double>(i, "north_m");
        f.gps_east_m = gps.get<double>(i, "east_m");
        f.gps_altitude_m = gps.get<double>(i, "altitude_m");
        f.gps_horizontal_error_m = gps.get<double>(i, "horizontal_error_m");
        f.gps_vertical_error_m = gps.get<double>(i, "vertical_error_m");
        f.gps_fix = gps.get<int>(i, "fix_type");
        f.gps_satellites = gps.get<int>(i, "satellites_visible");
        // A run with faults logs their mask.
        f.faults = gps.has("faults") ? gps.get<std::uint32_t>(i, "faults") : 0;
        f.command_left = inputs.get<double>(i, "command_0");
        f.command_right = inputs.get<double>(i, "command_1");
        if (driver) {
            // A loop, since one row may lie within reach of several waypoints. With waypoints
            // (0,0), (1,0), (10,0), radius 2 and the vehicle at (0,0), distances 0 and 1 advance
            // target to 2, where it stops as the last index. Height plays no part.
            while (target + 1 < waypoints.size() &&
                   std::hypot(waypoints[target][0] - f.north_m, waypoints[target][1] - f.east_m) <
                       run.scenario.driver.acceptance_radius_m) {
                ++target;
            }
            f.target_waypoint = static_cast<int>(target);
        }
        run.frames.push_back(f);
    }
    // Logs holding only headers pass the row count comparison as 0 = 0, so they are caught here;
    // callers can rely on at least one frame.
    if (run.frames.empty()) {
        throw std::runtime_error("display.csv has no rows");
    }
    return run;
}

}  // namespace ugv_view
