// Golden digests of the records of every step of a set of runs that exercise
// the whole model: a digest may change only with an intended, explained change
// of behaviour, never with a refactoring or an optimisation.
//
// To print the current digests: golden_record_tests --gtest_also_run_disabled_tests
//   --gtest_filter=*PrintDigests*
#include <gtest/gtest.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>

#include "instance/model_instance.h"
#include "step/step.h"

namespace ugv {
namespace {

struct RecordedRun {
    const char* name;
    int steps;
    std::function<void(ModelInstance&)> setup;              // parameters, before the reset
    std::function<void(ModelInstance&, int step)> inputs;  // host inputs before step k (0-based)
};

void Commands(ModelInstance& m, double left, double right) {
    m.Inputs.PwmInputs[0] = left;
    m.Inputs.PwmInputs[1] = right;
    m.Inputs.CopterData[0] = 1.0;
}

const RecordedRun kRuns[] = {
    {"rest", 3000, [](ModelInstance&) {}, [](ModelInstance&, int) {}},
    {"square", 12000,
     [](ModelInstance& m) {
         m.Parameters.RigidBody.InitialPosition[0] = 1.0;
         m.Parameters.Attitude.InitialEulerAngles[2] = 0.25;
     },
     [](ModelInstance& m, int k) {
         // Straight legs of 2.5 s, quarter turns to the right in between.
         const int phase = (k / 500) % 6;
         if (phase < 5) {
             Commands(m, 0.12, 0.12);
         } else {
             Commands(m, 0.45, -0.45);
         }
     }},
    {"skid-turn", 5000, [](ModelInstance&) {},
     [](ModelInstance& m, int) { Commands(m, 0.3, -0.3); }},
    {"drop", 4000,
     [](ModelInstance& m) { m.Parameters.RigidBody.InitialPosition[2] = -2.0; },
     [](ModelInstance& m, int) { m.Inputs.TerrainHeight = 0.0; }},
    {"ramp", 6000, [](ModelInstance&) {},
     [](ModelInstance& m, int k) {
         Commands(m, 0.1, 0.1);
         // Ground rising by 10 % ahead of the vehicle, following its north position.
         const double north = m.Records.Display.position_north_m;
         m.Inputs.TerrainHeight = north > 2.0 ? -0.1 * (north - 2.0) : 0.0;
         (void)k;
     }},
    {"four-drive-and-origin", 4000,
     [](ModelInstance& m) {
         m.Parameters.Origin.GpsOriginLatitude = -33.5;
         m.Parameters.Origin.GpsOriginLongitude = 179.9999;
         m.Parameters.Origin.GpsOriginAltitudeNegated = -0.0;
     },
     [](ModelInstance& m, int k) {
         m.Inputs.CopterData[0] = 1.0;
         m.Inputs.CopterData[2] = 1.0;
         m.Inputs.PwmInputs[0] = 0.5;
         m.Inputs.PwmInputs[1] = 0.2;
         m.Inputs.PwmInputs[5] = 0.9;
         m.Inputs.PwmInputs[6] = -0.1;
         m.Inputs.TerrainHeight = 0.02 * std::sin(0.003 * k);
     }},
    {"non-finite-inputs", 1500, [](ModelInstance&) {},
     [](ModelInstance& m, int k) {
         Commands(m, 0.3, 0.1);
         if (k >= 700 && k < 710) {
             m.Inputs.TerrainHeight = std::numeric_limits<double>::quiet_NaN();
         } else if (k >= 710 && k < 720) {
             m.Inputs.TerrainHeight = -std::numeric_limits<double>::infinity();
         } else if (k >= 1000) {
             m.Inputs.PwmInputs[4] = 1e308;
             m.Inputs.PwmInputs[1] = -1e-310;
         } else {
             m.Inputs.TerrainHeight = 0.0;
         }
     }},
};

// FNV-1a, 64 bits, over the bytes of the three records after every step.
uint64_t DigestOf(const RecordedRun& run) {
    ModelInstance& m = TheModel;
    m = ModelInstance{};
    run.setup(m);
    ResetModel(m);
    uint64_t h = 0xcbf29ce484222325ull;
    for (int k = 0; k < run.steps; ++k) {
        run.inputs(m, k);
        StepModel(m);
        const unsigned char* parts[] = {reinterpret_cast<const unsigned char*>(&m.Records.Sensor),
                                        reinterpret_cast<const unsigned char*>(&m.Records.Gps),
                                        reinterpret_cast<const unsigned char*>(&m.Records.Display)};
        const size_t sizes[] = {sizeof(SensorRecord), sizeof(GpsRecord), sizeof(DisplayRecord)};
        for (int r = 0; r < 3; ++r) {
            for (size_t i = 0; i < sizes[r]; ++i) {
                h = (h ^ parts[r][i]) * 0x100000001b3ull;
            }
        }
    }
    m = ModelInstance{};
    return h;
}

struct Golden {
    const char* name;
    uint64_t digest;
};

// Recorded with the model as first completed; unchanged by the speed work.
const Golden kGolden[] = {
    {"rest", 0x4a19af912bd5b69full},
    {"square", 0x7d0181a942f34f1dull},
    {"skid-turn", 0x200808f4b1b3e5e9ull},
    {"drop", 0xd2323101bdc855b2ull},
    {"ramp", 0x2633f4102717c684ull},
    {"four-drive-and-origin", 0x9036c7bb313590e9ull},
    {"non-finite-inputs", 0x17f59e37dd106d9full},
};

TEST(GoldenRecords, DigestsAreUnchanged) {
    for (const RecordedRun& run : kRuns) {
        const Golden* golden = nullptr;
        for (const Golden& g : kGolden) {
            if (std::string(g.name) == run.name) golden = &g;
        }
        ASSERT_NE(golden, nullptr) << run.name;
        EXPECT_EQ(DigestOf(run), golden->digest) << run.name;
    }
}

TEST(GoldenRecords, DISABLED_PrintDigests) {
    for (const RecordedRun& run : kRuns) {
        std::printf("    {\"%s\", 0x%016" PRIx64 "ull},\n", run.name, DigestOf(run));
    }
}

}  // namespace
}  // namespace ugv
