// record_log.cpp - CSV columns of the records, the log files and the all-or-nothing file.
#include "record_log.h"

#include <bit>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "number_text.h"
#include "platform/platform.h"

namespace ugv_run {

// The records are little-endian byte images; on a little-endian host the packed
// structs of the public header read them as they are.
static_assert(std::endian::native == std::endian::little, "ugv-run decodes the records on a little-endian host");

// Builds one Column from a header and an expression over `r`, the lambda's parameter, so the
// expressions below must use that name. The lambda captures nothing, so a column holds no run
// state and reads only the StepRecords it is handed.
#define UGV_COLUMN(header, expression) \
    Column { header, [](std::string &out, const StepRecords &r) { append_shortest(out, (expression)); } }

// The order of this list is the order of both the header and the values, because RecordLogs walks
// the same vector for each. It is built on the first call and lives until the program ends;
// RecordLogs keeps its address and also compares against it to recognise the display log.
const std::vector<Column> &display_columns() {
    static const std::vector<Column> columns = {
        UGV_COLUMN("step", r.step),
        UGV_COLUMN("time_s", r.display.time_s),
        UGV_COLUMN("vehicle_id", r.display.vehicle_id),
        UGV_COLUMN("vehicle_type", r.display.vehicle_type),
        UGV_COLUMN("velocity_north_m_s", r.display.velocity_north),
        UGV_COLUMN("velocity_east_m_s", r.display.velocity_east),
        UGV_COLUMN("velocity_down_m_s", r.display.velocity_down),
        UGV_COLUMN("position_north_f32_m", r.display.position_north),
        UGV_COLUMN("position_east_f32_m", r.display.position_east),
        UGV_COLUMN("position_down_f32_m", r.display.position_down),
        UGV_COLUMN("roll_rad", r.display.roll),
        UGV_COLUMN("pitch_rad", r.display.pitch),
        UGV_COLUMN("yaw_rad", r.display.yaw),
        UGV_COLUMN("q0", r.display.quaternion[0]),
        UGV_COLUMN("q1", r.display.quaternion[1]),
        UGV_COLUMN("q2", r.display.quaternion[2]),
        UGV_COLUMN("q3", r.display.quaternion[3]),
        UGV_COLUMN("channel1_rpm", r.display.channel_rpm[0]),
        UGV_COLUMN("channel2_rpm", r.display.channel_rpm[1]),
        UGV_COLUMN("channel3_rpm", r.display.channel_rpm[2]),
        UGV_COLUMN("channel4_rpm", r.display.channel_rpm[3]),
        UGV_COLUMN("channel5_rpm", r.display.channel_rpm[4]),
        UGV_COLUMN("channel6_rpm", r.display.channel_rpm[5]),
        UGV_COLUMN("channel7_rpm", r.display.channel_rpm[6]),
        UGV_COLUMN("channel8_rpm", r.display.channel_rpm[7]),
        UGV_COLUMN("body_accel_x_m_s2", r.display.body_accel_x),
        UGV_COLUMN("body_accel_y_m_s2", r.display.body_accel_y),
        UGV_COLUMN("body_accel_z_m_s2", r.display.body_accel_z),
        UGV_COLUMN("roll_rate_rad_s", r.display.roll_rate),
        UGV_COLUMN("pitch_rate_rad_s", r.display.pitch_rate),
        UGV_COLUMN("yaw_rate_rad_s", r.display.yaw_rate),
        UGV_COLUMN("reserved", r.display.reserved),
        UGV_COLUMN("position_north_m", r.display.position_north_m),
        UGV_COLUMN("position_east_m", r.display.position_east_m),
        UGV_COLUMN("position_down_m", r.display.position_down_m),
        UGV_COLUMN("true_altitude_m", r.true_altitude_m),
        UGV_COLUMN("terrain_down_m", r.terrain_down_m),
        UGV_COLUMN("ground_speed_m_s", r.ground_speed_m_s),
        UGV_COLUMN("heading_deg", r.heading_deg),
    };
    return columns;
}

// Here time_s comes from the host's step time, while the display table takes it from the record
// itself. The first column has to write a non-empty value in each table, since RecordLogs::write
// decides by the line's content whether a comma is due.
const std::vector<Column> &sensor_columns() {
    static const std::vector<Column> columns = {
        UGV_COLUMN("step", r.step),
        UGV_COLUMN("time_s", r.time_s),
        UGV_COLUMN("timestamp_us", r.sensors.timestamp_us),
        UGV_COLUMN("accel_x_m_s2", r.sensors.accel_x),
        UGV_COLUMN("accel_y_m_s2", r.sensors.accel_y),
        UGV_COLUMN("accel_z_m_s2", r.sensors.accel_z),
        UGV_COLUMN("gyro_x_rad_s", r.sensors.gyro_x),
        UGV_COLUMN("gyro_y_rad_s", r.sensors.gyro_y),
        UGV_COLUMN("gyro_z_rad_s", r.sensors.gyro_z),
        UGV_COLUMN("mag_x_gauss", r.sensors.mag_x),
        UGV_COLUMN("mag_y_gauss", r.sensors.mag_y),
        UGV_COLUMN("mag_z_gauss", r.sensors.mag_z),
        UGV_COLUMN("abs_pressure_hpa", r.sensors.abs_pressure_hpa),
        UGV_COLUMN("diff_pressure_hpa", r.sensors.diff_pressure_hpa),
        UGV_COLUMN("pressure_altitude_m", r.sensors.pressure_altitude_m),
        UGV_COLUMN("temperature_c", r.sensors.temperature_c),
        UGV_COLUMN("fields_updated", r.sensors.fields_updated),
    };
    return columns;
}

// Raw integers stand beside the values run_scenario decodes from them: a latitude_deg_e7 of
// 473977420 gives a latitude_deg of 47.397742. The two are filled at different moments, so
// latitude_deg and the columns after it are right only once the loop has computed the derived
// fields.
const std::vector<Column> &gps_columns() {
    static const std::vector<Column> columns = {
        UGV_COLUMN("step", r.step),
        UGV_COLUMN("time_s", r.time_s),
        UGV_COLUMN("timestamp_us", r.gps.timestamp_us),
        UGV_COLUMN("latitude_deg_e7", r.gps.latitude_e7),
        UGV_COLUMN("longitude_deg_e7", r.gps.longitude_e7),
        UGV_COLUMN("altitude_mm", r.gps.altitude_mm),
        UGV_COLUMN("eph_cm", r.gps.eph_cm),
        UGV_COLUMN("epv_cm", r.gps.epv_cm),
        UGV_COLUMN("ground_speed_cm_s", r.gps.ground_speed_cm_s),
        UGV_COLUMN("velocity_north_cm_s", r.gps.velocity_north_cm_s),
        UGV_COLUMN("velocity_east_cm_s", r.gps.velocity_east_cm_s),
        UGV_COLUMN("velocity_down_cm_s", r.gps.velocity_down_cm_s),
        UGV_COLUMN("course_cdeg", r.gps.course_cdeg),
        UGV_COLUMN("fix_type", static_cast<unsigned>(r.gps.fix_type)),
        UGV_COLUMN("satellites_visible", static_cast<unsigned>(r.gps.satellites_visible)),
        UGV_COLUMN("latitude_deg", r.gps_latitude_deg),
        UGV_COLUMN("longitude_deg", r.gps_longitude_deg),
        UGV_COLUMN("altitude_m", r.gps_altitude_m),
        UGV_COLUMN("north_m", r.gps_north_m),
        UGV_COLUMN("east_m", r.gps_east_m),
        UGV_COLUMN("horizontal_error_m", r.gps_horizontal_error_m),
        UGV_COLUMN("vertical_error_m", r.gps_vertical_error_m),
    };
    return columns;
}

const std::vector<Column> &input_columns() {
    // An immediately called lambda, because the numbered columns need loops and the vector must
    // still be constant and built only once.
    static const std::vector<Column> columns = [] {
        std::vector<Column> list = {
            UGV_COLUMN("step", r.step),
            UGV_COLUMN("time_s", r.time_s),
            UGV_COLUMN("terrain_down_m", r.terrain_down_m),
        };
        // Gives command_0, command_1 and so on. The index is captured by value: the writers run
        // long after the loop variable is gone. The macro cannot be used here, as its lambda has
        // no capture.
        for (std::size_t i = 0; i < UGV_PWM_INPUT_COUNT; ++i) {
            list.push_back({"command_" + std::to_string(i),
                            [i](std::string &out, const StepRecords &r) { append_shortest(out, r.inputs.commands[i]); }});
        }
        for (std::size_t i = 0; i < UGV_COPTER_DATA_COUNT; ++i) {
            list.push_back({"data_" + std::to_string(i),
                            [i](std::string &out, const StepRecords &r) { append_shortest(out, r.inputs.data[i]); }});
        }
        return list;
    }();
    return columns;
}

#undef UGV_COLUMN

// If the open fails, the constructor throws and the destructor does not run, which is fine as
// there is no stream to close. The binary mode keeps '\n' a single byte on Windows too.
OutputFile::OutputFile(std::filesystem::path path) : path_(std::move(path)) {
    file_ = platform::open_file(path_, "wb");
    if (file_ == nullptr) {
        throw std::runtime_error("cannot create " + path_.string() + ": " + std::strerror(errno));
    }
    // Must come before the first write, as setvbuf is only allowed on a stream not yet used. With
    // a null pointer the C library provides the 1 MiB buffer itself.
    std::setvbuf(file_, nullptr, _IOFBF, 1 << 20);
}

// Closes without reporting, since a destructor must not throw. A caller who needs to know whether
// the data arrived has to call close() first.
OutputFile::~OutputFile() {
    if (file_ != nullptr) {
        std::fclose(file_);
    }
}

// Needs an open file, so it must not follow close(). Success may only mean that the text reached
// the buffer; a full disk can show up as late as close(). An empty text passes, as 0 bytes written
// equals its size.
void OutputFile::write(const std::string &text) {
    if (std::fwrite(text.data(), 1, text.size(), file_) != text.size()) {
        throw std::runtime_error("cannot write " + path_.string() + ": " + std::strerror(errno));
    }
}

void OutputFile::close() {
    if (file_ == nullptr) {
        return;
    }
    // The flush brings out errors of data still buffered, and ferror those of earlier writes.
    const bool failed = std::fflush(file_) != 0 || std::ferror(file_) != 0;
    // Saved at once, because fclose may overwrite errno before the message is made.
    const int error = errno;
    const bool close_failed = std::fclose(file_) != 0;
    // fclose gives up the stream even when it fails, so the pointer is cleared before the throw;
    // otherwise the destructor would close it a second time.
    file_ = nullptr;
    if (failed || close_failed) {
        throw std::runtime_error("cannot write " + path_.string() + ": " + std::strerror(failed ? error : errno));
    }
}

namespace {

// Hidden, beside the final name (same file system, so the rename is atomic).
std::filesystem::path temporary_beside(const std::filesystem::path &final_path) {
    // For summary.json in process 4321 this gives .summary.json.partial-4321. The process id keeps
    // two running processes from writing to the same temporary file.
    std::string name = final_path.filename().string();
    name.insert(name.begin(), '.');
    name += ".partial-";
    name += std::to_string(platform::process_id());
    return final_path.parent_path() / name;
}

}  // namespace

// file_ is opened from final_, which works because final_ is declared first in the class and so is
// initialised first. Swapping the two members would read an unset path.
AtomicFile::AtomicFile(std::filesystem::path final_path)
    : final_(std::move(final_path)), file_(temporary_beside(final_)) {}

AtomicFile::~AtomicFile() {
    if (!committed_) {
        try {
            // Closed before the removal, as Windows does not normally delete an open file. close()
            // can throw and a destructor must not, hence the catch here and the non-throwing form
            // of remove.
            file_.close();
        } catch (const std::exception &) {
            // Removed below anyway.
        }
        std::error_code ignored;
        std::filesystem::remove(file_.path(), ignored);
    }
}

void AtomicFile::commit() {
    // A write error throws here, before the rename, so an incomplete file does not replace an
    // earlier one of the final name.
    close();
    std::error_code error;
    std::filesystem::rename(file_.path(), final_, error);
    if (error) {
        throw std::runtime_error("cannot rename " + file_.path().string() + " to " + final_.string() + ": " +
                                 error.message());
    }
    // Set last: after a failed close or rename the destructor still finds it false and removes the
    // temporary file.
    committed_ = true;
}

RecordLogs::RecordLogs(const std::filesystem::path &folder, bool fault_column) {
    const std::pair<const char *, const std::vector<Column> *> files[] = {
        {"display.csv", &display_columns()},
        {"sensors.csv", &sensor_columns()},
        {"gps.csv", &gps_columns()},
        {"inputs.csv", &input_columns()},
    };
    for (const auto &[name, columns] : files) {
        // The display log is the truth, which no fault touches.
        Log log{columns, std::make_unique<OutputFile>(folder / name), fault_column && columns != &display_columns()};
        std::string header;
        for (const Column &column : *columns) {
            // The separator goes before each name but the first, giving "step,time_s,...".
            header += (header.empty() ? "" : ",") + column.header;
        }
        log.file->write(header + (log.fault_column ? ",faults\n" : "\n"));
        logs_.push_back(std::move(log));
    }
}

// Writes one row to each log from the same records, so the files stay in step row by row. line_ is
// a member only to keep its capacity from row to row.
void RecordLogs::write(const StepRecords &records) {
    for (Log &log : logs_) {
        line_.clear();
        for (const Column &column : *log.columns) {
            if (!line_.empty()) {
                line_ += ',';
            }
            column.append(line_, records);
        }
        // Written outside the column tables, matching the header's extra name. With faults 0 and 2
        // active the mask is 1 + 4, so the value is 5.
        if (log.fault_column) {
            line_ += ',';
            append_shortest(line_, records.active_faults);
        }
        line_ += '\n';
        log.file->write(line_);
    }
    // Counts rows per log, not over the four files, and only after each of them has taken its
    // line.
    ++rows_;
}

// The first failure throws and leaves the remaining files to their destructors, which close them
// without a report.
void RecordLogs::close() {
    for (Log &log : logs_) {
        log.file->close();
    }
}

std::vector<std::string> RecordLogs::names() const {
    std::vector<std::string> names;
    for (const Log &log : logs_) {
        names.push_back(log.file->path().filename().string());
    }
    return names;
}

}  // namespace ugv_run
