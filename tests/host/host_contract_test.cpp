// Host-call semantics of the entry points, observed in the model instance.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "instance/model_instance.h"
#include "step/step.h"

#include "host/entry_points.h"

namespace ugv {
namespace {

uint64_t Bits(double x) { return std::bit_cast<uint64_t>(x); }

// The raw bytes of the three output records, 244 in all. Byte arrays have no padding between them,
// so memcmp compares record content only. Each array must be as large as what its output call
// writes.
struct Records {
    unsigned char sensor[60];
    unsigned char gps[32];
    unsigned char display[152];
    bool operator==(const Records& o) const { return std::memcmp(this, &o, sizeof *this) == 0; }
};

Records CopyRecords() {
    Records r;
    DlloutputSensors(r.sensor);
    DlloutputGPS(r.gps);
    DlloutModel3DInfo(r.display);
    return r;
}

bool AllZero(const Records& r) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(&r);
    for (size_t i = 0; i < sizeof r; ++i) {
        if (p[i] != 0) return false;
    }
    return true;
}

class HostContract : public ::testing::Test {
protected:
    // TheModel is one global shared by all tests in the process. A fresh instance is needed
    // because DllReInitModel keeps the parameters, and a changed origin or pose would carry over
    // into the next test.
    void SetUp() override { TheModel = ModelInstance{}; }  // as after load
    ModelInstance& m = TheModel;
};

TEST_F(HostContract, GetInitInputsAfterLoadAndAfterReset) {
    double out[16];
    // Filled with NaN patterns so that an element the call leaves unwritten cannot pass for zero.
    std::memset(out, 0xFF, sizeof out);
    DllGetInitInputs(out);
    for (double v : out) EXPECT_EQ(Bits(v), Bits(0.0));
    m.Parameters.Actuators.InitialInputs[3] = 12.5;
    m.Parameters.Actuators.InitialInputs[15] = -1.0;
    DllReInitModel();
    DllGetInitInputs(out);
    EXPECT_EQ(out[3], 12.5);
    EXPECT_EQ(out[15], -1.0);
}

TEST_F(HostContract, GpsOriginAltitudeIsSignFlipped) {
    EXPECT_EQ(m.Parameters.Origin.GpsOriginAltitudeNegated, -50.0);
    const double origin[3] = {47.0, 8.5, 50.0};
    DllInitGpsPos(origin);
    EXPECT_EQ(m.Parameters.Origin.GpsOriginLatitude, 47.0);
    EXPECT_EQ(m.Parameters.Origin.GpsOriginLongitude, 8.5);
    EXPECT_EQ(m.Parameters.Origin.GpsOriginAltitudeNegated, -50.0);
    const double zero[3] = {0.0, 0.0, 0.0};
    DllInitGpsPos(zero);
    // Negating 0.0 gives -0.0, whereas subtracting it from zero would give +0.0; the bit
    // comparison tells them apart.
    EXPECT_EQ(Bits(m.Parameters.Origin.GpsOriginAltitudeNegated), Bits(-0.0));
    DllReInitModel();
    // Two resets show that the sign is flipped once, when the origin is set, and not again at each
    // reset.
    DllReInitModel();
    EXPECT_EQ(Bits(m.Parameters.Origin.GpsOriginAltitudeNegated), Bits(-0.0));
    // Non-finite values are stored unchanged apart from the sign bit.
    const double nan = std::bit_cast<double>(uint64_t{0x7FF8000000000123});
    const double odd[3] = {nan, std::numeric_limits<double>::infinity(), nan};
    DllInitGpsPos(odd);
    EXPECT_EQ(Bits(m.Parameters.Origin.GpsOriginLatitude), 0x7FF8000000000123u);
    // Only the top bit differs from the input; the NaN payload 0x123 survives.
    EXPECT_EQ(Bits(m.Parameters.Origin.GpsOriginAltitudeNegated), 0xFFF8000000000123u);
}

TEST_F(HostContract, InitPosAngStateSetsPositionAndOnlyTheYaw) {
    const double position[3] = {10.0, 20.0, -5.0};
    const double angles[3] = {0.3, 0.2, 1.0};
    DllInitPosAngState(position, angles);
    EXPECT_EQ(m.Parameters.Attitude.InitialEulerAngles[0], 0.0);
    EXPECT_EQ(m.Parameters.Attitude.InitialEulerAngles[1], 0.0);
    EXPECT_EQ(m.Parameters.Attitude.InitialEulerAngles[2], 1.0);
    // The second reset shows that the position is kept as a setting and reloaded, not consumed by
    // the first reset.
    for (int reset = 0; reset < 2; ++reset) {
        DllReInitModel();
        EXPECT_EQ(m.States.X[kPositionStates], 10.0);
        EXPECT_EQ(m.States.X[kPositionStates + 1], 20.0);
        EXPECT_EQ(m.States.X[kPositionStates + 2], -5.0);
    }
}

TEST_F(HostContract, InputsAreCopiedUnchangedAndClearedByReset) {
    double commands[16];
    double data[32];
    for (int i = 0; i < 16; ++i) commands[i] = 0.1 * i;
    // Element 0 becomes -0.0, so the byte comparison below also covers the sign of zero.
    for (int i = 0; i < 32; ++i) data[i] = -1.0 * i;
    commands[5] = std::bit_cast<double>(uint64_t{0xFFF0000000000001});  // signalling-NaN pattern
    DllInputPWMs(commands);
    DllInCopterData(data);
    DllInputTerrain(-0.0);
    // Compared as bytes because NaN is unequal to itself, and a copy that turned the signalling
    // pattern into a quiet one would otherwise go unseen.
    EXPECT_EQ(std::memcmp(m.Inputs.PwmInputs, commands, sizeof commands), 0);
    EXPECT_EQ(std::memcmp(m.Inputs.CopterData, data, sizeof data), 0);
    EXPECT_EQ(Bits(m.Inputs.TerrainHeight), Bits(-0.0));
    DllReInitModel();
    const ExternalInputs zero{};
    EXPECT_EQ(std::memcmp(&m.Inputs, &zero, sizeof zero), 0);
}

TEST_F(HostContract, InputsWrittenBeforeResetAreLost) {
    double commands[16] = {0.9, 0.9};
    double data[32] = {1.0};
    DllInputPWMs(commands);
    DllInCopterData(data);
    DllInputTerrain(3.0);
    // The reset comes after the inputs, so it wipes them before the step can use them. A host has
    // to write its inputs between the reset and the step.
    DllReInitModel();
    Dllstep();
    // CopterData[0] is zero: the default (zero) commands drive the channels.
    EXPECT_EQ(m.Signals.Actuators.ChannelCommand[0], 0.0);
    EXPECT_EQ(m.Inputs.TerrainHeight, 0.0);
}

TEST_F(HostContract, RecordsAreZeroBeforeTheFirstStepAndStableBetweenSteps) {
    EXPECT_TRUE(AllZero(CopyRecords()));
    DllReInitModel();
    EXPECT_TRUE(AllZero(CopyRecords()));
    Dllstep();
    const Records first = CopyRecords();
    EXPECT_FALSE(AllZero(first));
    // Reading the records must not change them: a second copy without a step in between is
    // identical.
    EXPECT_TRUE(first == CopyRecords());
    DisplayRecord display;
    std::memcpy(&display, first.display, sizeof display);
    EXPECT_EQ(display.time_s, 0.001);  // the records of this step, not the previous one
    DllReInitModel();
    EXPECT_TRUE(AllZero(CopyRecords()));
}

TEST_F(HostContract, CreateAndDestroyChangeNothing) {
    DllReInitModel();
    Dllstep();
    const Records before = CopyRecords();
    // Keeps the bytes of the whole instance, so a change in any internal state shows, not only one
    // that reaches the records.
    std::vector<unsigned char> image(sizeof(ModelInstance));
    std::memcpy(image.data(), &m, sizeof m);
    _DllCreatModel__YAXXZ();
    DllDestroyModel();
    EXPECT_EQ(std::memcmp(image.data(), &m, sizeof m), 0);
    Dllstep();
    DisplayRecord display;
    DlloutModel3DInfo(&display);
    // The clock goes on from the first step's 0.001 s, so the destroy call did not restart the
    // run.
    EXPECT_EQ(display.time_s, 0.002);
    EXPECT_FALSE(before == CopyRecords());
}

// Runs n steps of a fixed drive from a reset and returns the last records.
Records DriveFromReset(const double data[32], int steps) {
    // The reset comes first because it clears the inputs, which are then written before each step.
    DllReInitModel();
    const double commands[16] = {0.4, 0.2, 0.0, 0.0, 0.3};
    for (int k = 0; k < steps; ++k) {
        DllInputPWMs(commands);
        DllInputTerrain(0.0);
        DllInCopterData(data);
        Dllstep();
    }
    return CopyRecords();
}

TEST_F(HostContract, OnlyCopterDataElementsZeroAndTwoMatter) {
    double data[32] = {1.0};
    const Records reference = DriveFromReset(data, 300);
    for (int i = 0; i < 32; ++i) {
        // Large, distinct values, so that an element that did enter the model would be likely to
        // show in the records.
        if (i != 0 && i != 2) data[i] = 1e6 + i;
    }
    data[1] = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(reference == DriveFromReset(data, 300));
    // The other elements keep their odd values, which were just shown to have no effect, so any
    // difference comes from this element alone.
    data[2] = 1.0;  // four drive commands: channel 2 now takes PwmInputs[1]
    EXPECT_FALSE(reference == DriveFromReset(data, 300));
}

// The first run stores its records and the second is compared with them step by step, which names
// the first step that differs. State that a reset failed to restore would show up here.
TEST_F(HostContract, ResetStartedRunsAreByteIdenticalAtEveryStep) {
    const double commands[16] = {0.5, -0.3, 0.0, 0.0, 0.2, 0.1, 0.7, 0.9};
    const double data[32] = {1.0};
    std::vector<Records> first;
    for (int run = 0; run < 2; ++run) {
        DllReInitModel();
        for (int k = 0; k < 1000; ++k) {
            DllInputPWMs(commands);
            // A terrain height that varies within 0.01 of zero, computed from k alone so that both
            // runs get the same inputs.
            DllInputTerrain(0.01 * std::sin(0.01 * k));
            DllInCopterData(data);
            Dllstep();
            const Records r = CopyRecords();
            if (run == 0) {
                first.push_back(r);
            } else {
                ASSERT_TRUE(first[k] == r) << "step " << k + 1;
            }
        }
    }
}

}  // namespace
}  // namespace ugv
