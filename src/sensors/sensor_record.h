// Magnetometer, air data (dynamic pressure, pressure altitude, absolute and
// differential pressure), temperature, and the 60-byte sensor record.
#pragma once

#include "instance/pass_flags.h"

namespace ugv {

struct ModelInstance;

void HoldAirspeedFactors(ModelInstance& m);
// Held values and noise terms in their groups; the magnetometer, the air data
// and the record with WriteRecords.
void ComputeSensorRecord(ModelInstance& m, const PassFlags& pass);

}  // namespace ugv
