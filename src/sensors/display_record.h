// The 152-byte display (pose) record: truth without sensor errors.
#pragma once

#include <cstdint>

#include "dynamics/attitude.h"

namespace ugv {

struct ModelInstance;

struct DisplayParameters {
    double DisplayVehicleId = 1.0;
    int8_t DisplayVehicleType = 50;
    double SpeedToRpm = 9.549296585513721;  // 30 / pi
    DcmToQuaternionParameters DisplayConversion;
};

struct DisplaySignals {
    uint32_t HeldVehicleId;
    int32_t HeldVehicleType;
    double PitchAngle;  // rad
};

struct DisplayWork {
    DcmToQuaternionState DisplayQuaternion;
};

void ResetDisplay(ModelInstance& m);
// Held identifiers (major pass) and the display quaternion (its latches in the
// major pass, its value where the records are written).
void ComputeDisplayHeldValues(ModelInstance& m, bool majorPass, bool writeRecords);
void WriteDisplayRecord(ModelInstance& m);

}  // namespace ugv
