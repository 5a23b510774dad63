// record_log.h - decoded CSV logs of the three records and the inputs.
//
// The logs are written into the run's staging folder (staged_folder.h), which
// is put in place as a whole when the run ends, so an output folder never
// holds a partial log nor logs of two runs.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "command_source.h"
#include "ugv_plant.h"

namespace ugv_run {

// Everything one row of the logs is made of: the inputs written before step
// `step`, the three records copied out after it, and host-side derived values.
struct StepRecords {
    long step = 0;
    double time_s = 0.0;  // step * 1 ms, the records' time
    StepInputs inputs;
    double terrain_down_m = 0.0;
    SensorRecord sensors{};
    GpsRecord gps{};
    DisplayRecord display{};
    // Derived by the host after every step.
    double true_altitude_m = 0.0;        // origin altitude - display position down
    double ground_speed_m_s = 0.0;       // horizontal speed from the display velocity
    double heading_deg = 0.0;            // display yaw in degrees, 0 to 360
    double gps_latitude_deg = 0.0;
    double gps_longitude_deg = 0.0;
    double gps_altitude_m = 0.0;
    double gps_north_m = 0.0;            // GPS fix in the earth frame
    double gps_east_m = 0.0;
    double gps_horizontal_error_m = 0.0; // distance of the fix from the true position
    double gps_vertical_error_m = 0.0;   // GPS altitude - true altitude
    // The scenario's faults: bit i set while fault i is active (faults/), and
    // what an autopilot link delivers of these records.
    std::uint32_t active_faults = 0;
    LinkDelivery link;
};

inline constexpr double kRadToDeg = 57.29577951308232;

// Yaw as a heading: degrees from north towards east, in [0, 360). fmod
// returns its argument exactly when that is under 360 in magnitude, as a yaw
// in radians always is, so it is called only for the others (the run computes
// this every step).
inline double heading_deg_of(double yaw_rad) {
    double degrees = yaw_rad * kRadToDeg;
    if (!(std::fabs(degrees) < 360.0)) {
        degrees = std::fmod(degrees, 360.0);
    }
    if (degrees < 0.0) {
        degrees += 360.0;
    }
    return degrees;
}

// One CSV column: its header (name with the unit as a suffix) and its writer.
struct Column {
    std::string header;
    std::function<void(std::string &, const StepRecords &)> append;
};

const std::vector<Column> &display_columns();
const std::vector<Column> &sensor_columns();
const std::vector<Column> &gps_columns();
const std::vector<Column> &input_columns();

// A file written through a large buffer; every error throws
// std::runtime_error naming the file.
class OutputFile {
public:
    explicit OutputFile(std::filesystem::path path);  // creates or truncates
    ~OutputFile();
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    void write(const std::string &text);
    void close();  // flushes and closes; throws on error
    const std::filesystem::path &path() const { return path_; }

private:
    std::filesystem::path path_;
    std::FILE *file_ = nullptr;
};

// A file that appears under its final name only on commit() (the summary
// JSON): written to a hidden temporary file beside it, removed unless committed.
class AtomicFile {
public:
    explicit AtomicFile(std::filesystem::path final_path);
    ~AtomicFile();
    AtomicFile(const AtomicFile &) = delete;
    AtomicFile &operator=(const AtomicFile &) = delete;

    void write(const std::string &text) { file_.write(text); }
    void close() { file_.close(); }  // throws on error
    void commit();                    // close() and rename to the final name
    const std::filesystem::path &final_path() const { return final_; }

private:
    std::filesystem::path final_;
    OutputFile file_;
    bool committed_ = false;
};

// The four logs of a run in one folder (the staging folder).
class RecordLogs {
public:
    // Creates the files and writes their headers. With `fault_column` (a
    // scenario with faults) the sensor, GPS and input logs end in a column
    // `faults`: the mask of the faults active at the step.
    explicit RecordLogs(const std::filesystem::path &folder, bool fault_column = false);
    void write(const StepRecords &records);
    // Flushes and closes every file; throws on error.
    void close();
    // The file names, in the order of the logs.
    std::vector<std::string> names() const;
    long rows() const { return rows_; }

private:
    struct Log {
        const std::vector<Column> *columns;
        std::unique_ptr<OutputFile> file;
        bool fault_column;
    };
    std::vector<Log> logs_;
    std::string line_;
    long rows_ = 0;
};

}  // namespace ugv_run
