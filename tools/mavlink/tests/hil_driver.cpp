// hil_driver.cpp - a minimal lockstep host for the end-to-end test: loads the
// vehicle library, waits for an autopilot, runs N steps with its actuator
// controls as commands and logs the sensor and GPS records of every step
// (sensors.csv, gps.csv in FOLDER).
//
//   mavlink_hil_driver --library LIB --steps N --records FOLDER [--port P]
//                      [--timeout S] [--gps-rate HZ] [--state-rate HZ]
//
// Prints "listening on ADDRESS:PORT" once it accepts connections. Exit status
// 0 when all steps ran, 4 when the link ended early (the log is kept).
#include <dlfcn.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ugv_mavlink/hil.h"

namespace {

// Column names as in ugv-run's sensors.csv and gps.csv, so that one check reads both.
constexpr const char *kSensorHeader =
    "step,time_s,timestamp_us,accel_x_m_s2,accel_y_m_s2,accel_z_m_s2,gyro_x_rad_s,gyro_y_rad_s,gyro_z_rad_s,"
    "mag_x_gauss,mag_y_gauss,mag_z_gauss,abs_pressure_hpa,diff_pressure_hpa,pressure_altitude_m,temperature_c,"
    "fields_updated\n";
// The 15 names have to stay in the order of the second format string in write_rows, which nothing
// checks at compile time.
constexpr const char *kGpsHeader =
    "step,time_s,timestamp_us,latitude_deg_e7,longitude_deg_e7,altitude_mm,eph_cm,epv_cm,ground_speed_cm_s,"
    "velocity_north_cm_s,velocity_east_cm_s,velocity_down_cm_s,course_cdeg,fix_type,satellites_visible\n";

// Prints doubles with 17 significant digits and floats with 9, enough to read back the exact
// value, so logs can be compared without a tolerance for rounding. The casts make the small
// integer fields match %u and %d in a variable argument list.
void write_rows(std::FILE *sensor_log, std::FILE *gps_log, long step, const SensorRecord &s, const GpsRecord &g) {
    // Multiplied from the step number rather than summed up, so rounding errors do not build up
    // over a long run.
    const double time_s = static_cast<double>(step) * UGV_STEP_SIZE_S;
    std::fprintf(sensor_log, "%ld,%.17g,%u,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%u\n",
                 step, time_s, s.timestamp_us, double(s.accel_x), double(s.accel_y), double(s.accel_z),
                 double(s.gyro_x), double(s.gyro_y), double(s.gyro_z), double(s.mag_x), double(s.mag_y),
                 double(s.mag_z), double(s.abs_pressure_hpa), double(s.diff_pressure_hpa),
                 double(s.pressure_altitude_m), double(s.temperature_c), s.fields_updated);
    std::fprintf(gps_log, "%ld,%.17g,%u,%d,%d,%d,%u,%u,%u,%d,%d,%d,%u,%u,%u\n", step, time_s, g.timestamp_us,
                 g.latitude_e7, g.longitude_e7, g.altitude_mm, unsigned(g.eph_cm), unsigned(g.epv_cm),
                 unsigned(g.ground_speed_cm_s), int(g.velocity_north_cm_s), int(g.velocity_east_cm_s),
                 int(g.velocity_down_cm_s), unsigned(g.course_cdeg), unsigned(g.fix_type),
                 unsigned(g.satellites_visible));
}

}  // namespace

int main(int argc, char **argv) {
    std::string library_path, records_path;
    long steps = 1000;
    ugv_mavlink::LinkOptions link;
    // Port 0 leaves the choice to the system unless --port is given; the line printed further down
    // carries the real one.
    link.port = 0;
    ugv_mavlink::HilRates rates;
    // Options come in pairs of name and value, hence the step of 2 and the test on i + 1.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const char *value = argv[i + 1];
        if (key == "--library") library_path = value;
        else if (key == "--records") records_path = value;
        else if (key == "--steps") steps = std::atol(value);
        else if (key == "--port") link.port = static_cast<std::uint16_t>(std::atoi(value));
        else if (key == "--timeout") link.timeout_s = std::atof(value);
        else if (key == "--gps-rate") rates.gps_hz = std::atof(value);
        else if (key == "--state-rate") rates.state_hz = std::atof(value);
        else {
            std::fprintf(stderr, "mavlink_hil_driver: unknown option %s\n", key.c_str());
            return 2;
        }
    }
    // RTLD_NOW resolves the library's undefined functions at loading, so a missing one is reported
    // here and not in the middle of a run. RTLD_LOCAL keeps its symbols from being used by other
    // libraries.
    void *library = dlopen(library_path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "mavlink_hil_driver: %s\n", dlerror());
        return 3;
    }
    UgvPlantEntryPoints plant;
    // One slot per entry point, so the list fits even if none is found. The message below names
    // the first.
    const char *missing[UGV_ENTRY_POINT_COUNT];
    if (UgvResolveEntryPoints(&plant, dlsym, library, missing) > 0) {
        std::fprintf(stderr, "mavlink_hil_driver: missing %s\n", missing[0]);
        return 3;
    }

    const std::string sensor_path = records_path + "/sensors.csv", gps_path = records_path + "/gps.csv";
    // fopen does not create folders, so FOLDER has to exist already; logs from an earlier run in
    // it are overwritten.
    std::FILE *sensor_log = std::fopen(sensor_path.c_str(), "w");
    std::FILE *gps_log = std::fopen(gps_path.c_str(), "w");
    if (sensor_log == nullptr || gps_log == nullptr) {
        std::perror(records_path.c_str());
        return 1;
    }
    std::fputs(kSensorHeader, sensor_log);
    std::fputs(kGpsHeader, gps_log);
    int status = 0;
    try {
        ugv_mavlink::LockstepServer server(link);
        std::printf("listening on %s\n", server.endpoint().c_str());
        // Into a pipe, stdout is buffered. Without the flush, a test that waits for this line
        // before starting its autopilot would block, while this program blocks in the wait below.
        std::fflush(stdout);
        server.wait_for_autopilot();
        ugv_mavlink::HilSession session(server, rates);
        const ugv_mavlink::FlatEarth frame(40.1540302, 116.2593683, 50.0);  // the library's default origin
        // Reset after the autopilot is there and before the first step, so the run starts from the
        // initial state however long the wait took.
        plant.ReInitModel();
        // Zero for step 1, as no controls have been received yet.
        double commands[UGV_PWM_INPUT_COUNT] = {};
        double data[UGV_COPTER_DATA_COUNT] = {};
        data[0] = 1.0;  // commands from DllInputPWMs, left/right routing
        SensorRecord sensors{};
        GpsRecord gps{};
        DisplayRecord display{};
        // In lockstep, the records of step k go out and the controls that come back drive step k +
        // 1. Inputs are set before Step and outputs read after it; another order would pair
        // commands with the wrong step.
        for (long k = 1; k <= steps; ++k) {
            plant.InputPWMs(commands);
            plant.InputTerrain(0.0);
            plant.InCopterData(data);
            plant.Step();
            plant.OutputSensors(&sensors);
            plant.OutputGps(&gps);
            plant.OutModel3DInfo(&display);
            // Logged before the exchange, so a step whose exchange fails is still in the files.
            write_rows(sensor_log, gps_log, k, sensors, gps);
            // N steps therefore make N - 1 exchanges: 1000 steps, 999.
            if (k == steps) {
                break;  // nothing steps with the answer to the last records
            }
            const ugv_mavlink::GeodeticPosition position =
                frame.to_geodetic(display.position_north_m, display.position_east_m, display.position_down_m);
            const ugv_mavlink::HilActuatorControls controls = session.exchange(k, sensors, gps, display, position);
            const auto next = ugv_mavlink::to_commands(controls);
            // Copies the size of commands, so the result of to_commands must hold at least
            // UGV_PWM_INPUT_COUNT doubles.
            std::memcpy(commands, next.data(), sizeof commands);
        }
        std::printf("ran %ld steps; sent %llu HIL_SENSOR, %llu HIL_GPS, %llu HIL_STATE_QUATERNION\n", steps,
                    static_cast<unsigned long long>(session.sensor_messages()),
                    static_cast<unsigned long long>(session.gps_messages()),
                    static_cast<unsigned long long>(session.state_messages()));
    } catch (const ugv_mavlink::LinkError &error) {
        std::fprintf(stderr, "mavlink_hil_driver: %s\n", error.what());
        // Not a plain return: the files below still have to be closed, which writes out their
        // buffered rows.
        status = 4;
    }
    std::fclose(sensor_log);
    std::fclose(gps_log);
    return status;
}
