// Layout of the 36 continuous states integrated by RK4.
#pragma once

namespace ugv {

constexpr int kStateCount = 36;

// First index of each block of ContinuousStates.
constexpr int kAccelFilterStates = 0;   // 0..5: x (s1, s2), y (s1, s2), z (s1, s2)
constexpr int kQuaternionStates = 6;    // 6..9: q0 (scalar), q1, q2, q3, body to NED
constexpr int kBodyRateStates = 10;     // 10..12: p, q, r (rad/s)
constexpr int kPositionStates = 13;     // 13..15: north, east, down (m)
constexpr int kBodyVelocityStates = 16; // 16..18: u, v, w (m/s)
constexpr int kGyroFilterStates = 19;   // 19..24: x (s1, s2), y (s1, s2), z (s1, s2)
constexpr int kGpsVelocityErrorStates = 25;  // 25..27: north, east, down
constexpr int kActuatorLagStates = 28;  // 28..35: channels in reverse order

// Channels are numbered 1 to 8; channel k's lag is state 36 - k.
constexpr int ActuatorLagState(int channel) { return kStateCount - channel; }

struct ContinuousStates {
    double X[kStateCount];
};

}  // namespace ugv
