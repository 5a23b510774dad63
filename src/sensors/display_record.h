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
void ComputeDisplayHeldValues(ModelInstance& m, bool majorPass);
void WriteDisplayRecord(ModelInstance& m);

}  // namespace ugv
