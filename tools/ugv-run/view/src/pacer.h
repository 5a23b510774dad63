// pacer.h - holds a run to a multiple of real time, for the live view and
// the Foxglove feed.
//
// The pace is kept from a reference point (a simulated time and the wall
// clock then), set anew whenever the speed changes or the run was held, so
// that a pause is not made up for afterwards. Speeds are 0 (as fast as
// possible) or kMinSpeed to kMaxSpeed times real time; every wall-clock time
// is computed saturating, so no duration overflows the clock.
#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

namespace ugv_view {

inline constexpr double kMinSpeed = 1e-3;
inline constexpr double kMaxSpeed = 1e6;

inline bool speed_accepted(double speed) { return speed == 0.0 || (speed >= kMinSpeed && speed <= kMaxSpeed); }

using Clock = std::chrono::steady_clock;

// `from` plus `seconds` (>= 0, infinity included), or Clock::time_point::max()
// when that is beyond the clock's range.
inline Clock::time_point saturating_add(Clock::time_point from, double seconds) {
    if (!(seconds > 0.0)) {
        return from;
    }
    const double room = std::chrono::duration<double>(Clock::time_point::max() - from).count();
    if (seconds >= room * 0.5) {  // with a margin for the rounding of the conversion
        return Clock::time_point::max();
    }
    return from + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

class Pacer {
public:
    void reset(double time_s, double speed) {
        wall_ = Clock::now();
        time_s_ = time_s;
        speed_ = speed;
    }
    double speed() const { return speed_; }

    // Sleeps until simulated time `time_s` is due, in slices of at most 50 ms
    // after each of which `interrupted()` may end the wait (a new speed, a
    // pause, Ctrl-C). Returns the time it woke.
    template <typename Interrupted>
    Clock::time_point hold(double time_s, Interrupted interrupted) const {
        Clock::time_point now = Clock::now();
        if (speed_ <= 0.0) {
            return now;
        }
        const Clock::time_point due = saturating_add(wall_, (time_s - time_s_) / speed_);
        while (due > now) {
            std::this_thread::sleep_until(std::min(due, now + std::chrono::milliseconds(50)));
            now = Clock::now();
            if (interrupted()) {
                break;
            }
        }
        return now;
    }

private:
    Clock::time_point wall_ = Clock::now();
    double time_s_ = 0.0;
    double speed_ = -1.0;
};

}  // namespace ugv_view
