// Long runs through the host entry points: ten minutes of simulated driving
// and turning (600 000 steps of 1 ms) with every state and every record field
// finite, the attitude quaternion kept at unit norm by the norm-keeping term of
// its derivative, and the same records again, byte for byte, when the run is
// repeated after a reset or after a reload of the instance. The records of a
// run are compared through a digest of all of them.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "instance/model_instance.h"
#include "ugv_plant.h"

#include "host/entry_points.h"

namespace {

constexpr uint32_t kTenMinutes = 600000;  // steps of 0.001 s

// FNV-1a, 64 bits, over the bytes of every record copied in the run.
struct Digest {
    uint64_t hash = 0xCBF29CE484222325ull;
    void Add(const void* bytes, size_t size) {
        const auto* p = static_cast<const unsigned char*>(bytes);
        for (size_t i = 0; i < size; ++i) {
            hash = (hash ^ p[i]) * 0x100000001B3ull;
        }
    }
};

// Left and right drive commands of the route: one minute of straight runs,
// curves both ways, a turn on the spot and a stop, repeated ten times. The
// commands change in steps, as an autopilot's do.
void RouteCommands(uint32_t step, double& left, double& right) {
    const uint32_t second = (step / 1000u) % 60u;
    if (second < 15) {
        left = 0.3, right = 0.3;     // straight, about 10 m/s
    } else if (second < 25) {
        left = 0.4, right = 0.1;     // curve to the right
    } else if (second < 35) {
        left = 0.3, right = -0.3;    // turn on the spot
    } else if (second < 45) {
        left = -0.2, right = -0.2;   // reverse
    } else if (second < 55) {
        left = 0.1, right = 0.45;    // curve to the left
    } else {
        left = 0.0, right = 0.0;     // stop
    }
}

// Gently rolling ground under the vehicle, evaluated by the host from the
// last display record's position, as a terrain-following host does (m, down).
double TerrainUnder(double north, double east) {
    return 0.05 * std::sin(north / 40.0) + 0.05 * std::cos(east / 55.0);
}

bool FiniteFloatAt(const unsigned char* bytes, size_t offset) {
    float x;
    std::memcpy(&x, bytes + offset, sizeof x);
    return std::isfinite(x);
}

bool FiniteDoubleAt(const unsigned char* bytes, size_t offset) {
    double x;
    std::memcpy(&x, bytes + offset, sizeof x);
    return std::isfinite(x);
}

struct RunResult {
    uint64_t digest = 0;
    uint32_t nonFiniteStateSteps = 0;
    uint32_t nonFiniteRecordSteps = 0;
    uint32_t firstNonFiniteStep = 0;
    double maxNormError = 0.0;        // max |norm(q) - 1| over the run
    double pathLength = 0.0;          // m, horizontal, from the display positions
    double maxSpeed = 0.0;            // m/s, horizontal
    double totalYawChange = 0.0;      // rad, unwrapped
    DisplayRecord last{};
    SensorRecord lastSensor{};
    double seconds = 0.0;             // wall time
};

RunResult DriveRoute(uint32_t steps) {
    RunResult r;
    Digest digest;
    double commands[UGV_PWM_INPUT_COUNT] = {};
    double data[UGV_COPTER_DATA_COUNT] = {};
    data[0] = 1.0;  // commands from DllInputPWMs
    data[2] = 0.0;  // left pair, right pair
    SensorRecord sensor{};
    GpsRecord gps{};
    DisplayRecord display{};
    double north = 0.0, east = 0.0, yaw = 0.0;
    bool first = true;

    const auto start = std::chrono::steady_clock::now();
    for (uint32_t k = 0; k < steps; ++k) {
        RouteCommands(k, commands[0], commands[1]);
        DllInputPWMs(commands);
        DllInputTerrain(TerrainUnder(display.position_north_m, display.position_east_m));
        DllInCopterData(data);
        Dllstep();
        DlloutputSensors(&sensor);
        DlloutputGPS(&gps);
        DlloutModel3DInfo(&display);
        digest.Add(&sensor, sizeof sensor);
        digest.Add(&gps, sizeof gps);
        digest.Add(&display, sizeof display);

        const double* x = ugv::TheModel.States.X;
        bool statesFinite = true;
        for (int i = 0; i < ugv::kStateCount; ++i) {
            statesFinite = statesFinite && std::isfinite(x[i]);
        }
        // Sensor floats at bytes 4..55, display floats at 16..123, display
        // doubles at 8 and 128..151 (the records are packed: read by copy).
        bool recordsFinite = true;
        const auto* sensorBytes = reinterpret_cast<const unsigned char*>(&sensor);
        const auto* displayBytes = reinterpret_cast<const unsigned char*>(&display);
        for (size_t offset = 4; offset < 56; offset += 4) {
            recordsFinite = recordsFinite && FiniteFloatAt(sensorBytes, offset);
        }
        for (size_t offset = 16; offset < 124; offset += 4) {
            recordsFinite = recordsFinite && FiniteFloatAt(displayBytes, offset);
        }
        for (size_t offset : {size_t{8}, size_t{128}, size_t{136}, size_t{144}}) {
            recordsFinite = recordsFinite && FiniteDoubleAt(displayBytes, offset);
        }
        if (!statesFinite || !recordsFinite) {
            if (r.nonFiniteStateSteps + r.nonFiniteRecordSteps == 0) {
                r.firstNonFiniteStep = k + 1;
            }
            r.nonFiniteStateSteps += statesFinite ? 0 : 1;
            r.nonFiniteRecordSteps += recordsFinite ? 0 : 1;
        }

        const double* q = x + ugv::kQuaternionStates;
        const double norm = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
        r.maxNormError = std::fmax(r.maxNormError, std::fabs(norm - 1.0));

        if (!first) {
            const double dn = display.position_north_m - north;
            const double de = display.position_east_m - east;
            const double d = std::sqrt(dn * dn + de * de);
            r.pathLength += d;
            r.maxSpeed = std::fmax(r.maxSpeed, d / UGV_STEP_SIZE_S);
            double dyaw = static_cast<double>(display.yaw) - yaw;
            dyaw -= 2.0 * M_PI * std::round(dyaw / (2.0 * M_PI));
            r.totalYawChange += std::fabs(dyaw);
        }
        first = false;
        north = display.position_north_m;
        east = display.position_east_m;
        yaw = display.yaw;
    }
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.digest = digest.hash;
    r.last = display;
    r.lastSensor = sensor;
    return r;
}

// The host's settings of the run: start position, heading and origin.
void SetUpRun() {
    const double position[3] = {12.0, -7.5, 0.0};
    const double angles[3] = {0.0, 0.0, 0.6};
    const double origin[3] = {47.397742, 8.545594, 488.0};
    DllInitPosAngState(position, angles);
    DllInitGpsPos(origin);
    DllReInitModel();
}

class LongRun : public ::testing::Test {
protected:
    void SetUp() override { ugv::TheModel = ugv::ModelInstance{}; }  // as after load
};

TEST_F(LongRun, TenMinutesOfDrivingStayFiniteUnitNormAndRepeatBitForBit) {
    SetUpRun();
    const RunResult run = DriveRoute(kTenMinutes);
    std::printf("first run: %.2f s wall, %.2f us/step, digest %016llx\n", run.seconds,
                run.seconds / kTenMinutes * 1e6, static_cast<unsigned long long>(run.digest));
    std::printf("path %.1f m, max speed %.2f m/s, yaw turned %.1f rad, max |norm(q)-1| %.3g\n",
                run.pathLength, run.maxSpeed, run.totalYawChange, run.maxNormError);

    EXPECT_EQ(run.nonFiniteStateSteps, 0u) << "first at step " << run.firstNonFiniteStep;
    EXPECT_EQ(run.nonFiniteRecordSteps, 0u) << "first at step " << run.firstNonFiniteStep;
    // Left alone, RK4 lets the norm wander; the norm-keeping term holds it.
    EXPECT_LT(run.maxNormError, 1e-9);
    // Model time is the step count times the step, never a running sum.
    EXPECT_EQ(run.last.time_s, static_cast<double>(kTenMinutes) * 0.001);
    EXPECT_EQ(run.lastSensor.timestamp_us, 600000000u);
    // The route was driven: kilometres of path, many turns, moderate speeds.
    EXPECT_GT(run.pathLength, 1000.0);
    EXPECT_GT(run.totalYawChange, 20.0 * M_PI);
    EXPECT_LT(run.maxSpeed, 30.0);

    // A reset restarts the run identically; the host-set parameters are kept.
    DllReInitModel();
    const RunResult afterReset = DriveRoute(kTenMinutes);
    EXPECT_EQ(afterReset.digest, run.digest) << "rerun after DllReInitModel differs";

    // So does a fresh instance with the same settings, as after a reload.
    ugv::TheModel = ugv::ModelInstance{};
    SetUpRun();
    const RunResult afterReload = DriveRoute(kTenMinutes);
    EXPECT_EQ(afterReload.digest, run.digest) << "rerun after a reload differs";
}

// A different route gives a different digest: the digest sees the records.
TEST_F(LongRun, DigestTellsRunsApart) {
    SetUpRun();
    const uint64_t base = DriveRoute(2000).digest;
    DllReInitModel();
    EXPECT_EQ(DriveRoute(2000).digest, base);
    const double angles[3] = {0.0, 0.0, 0.61};
    const double position[3] = {12.0, -7.5, 0.0};
    DllInitPosAngState(position, angles);
    DllReInitModel();
    EXPECT_NE(DriveRoute(2000).digest, base);
}

}  // namespace
