// GPS receiver: position error (5 Hz), velocity error filters, terrain-limited
// down position, geodetic conversion and the 32-byte GPS record.
#pragma once

#include "instance/pass_flags.h"

namespace ugv {

struct ModelInstance;

// Length of (x0, x1) without overflow or underflow of the squares.
double ScaledNorm2(double x0, double x1);

// Noise term and held values in their groups; the receiver's position and
// velocity and the record with WriteRecords.
void ComputeGps(ModelInstance& m, const PassFlags& pass);
void ComputeGpsVelocityErrorInput(ModelInstance& m);

}  // namespace ugv
