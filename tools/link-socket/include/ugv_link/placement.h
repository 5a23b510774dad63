// placement.h - where a lockstep's two processes run (Linux CPU affinity).
//
// A lockstep over loopback is a strict ping-pong: one side runs while the
// other waits. Two processes on different CPUs pay a cross-CPU wake-up (and an
// idle CPU's exit from its sleep state) on every hand-off; on one CPU the
// hand-off is a plain context switch, several times cheaper, and nothing is
// lost since the two never run at once. Parallel runs on one machine each
// claim their own CPU through a lock file per CPU, so no fixed table is
// needed and a CPU is freed when its run ends, however it ends.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace ugv_link {

// The CPUs this thread may run on (its affinity mask, which taskset and the
// cgroup's cpuset narrow), in ascending order.
std::vector<int> allowed_cpus();

// "3", "3,4", "0-3,8" (ranges); throws std::invalid_argument for anything else.
std::vector<int> parse_cpu_list(const std::string &text);
// "3,4".
std::string cpu_list_text(const std::vector<int> &cpus);

// CPUs held for this process by a lock file each (flock, released when the
// object goes or the process ends; the descriptors are close-on-exec, so a
// child does not keep them). Movable, not copyable.
class CpuClaim {
public:
    CpuClaim() = default;
    // `count` CPUs of the allowed set that no other claim holds, searched from
    // the allowed set's element `hint` (modulo its size) upwards. Empty when
    // fewer than `count` are free (more runs than CPUs: the scheduler then
    // places them) or the lock folder cannot be used.
    static CpuClaim take(std::size_t count, unsigned hint);
    // The listed CPUs, locked whether or not another claim holds them (an
    // explicit choice is the user's).
    static CpuClaim of(std::vector<int> cpus);

    CpuClaim(CpuClaim &&other) noexcept;
    CpuClaim &operator=(CpuClaim &&other) noexcept;
    CpuClaim(const CpuClaim &) = delete;
    CpuClaim &operator=(const CpuClaim &) = delete;
    ~CpuClaim();

    const std::vector<int> &cpus() const { return cpus_; }
    bool empty() const { return cpus_.empty(); }

private:
    void release();
    std::vector<int> cpus_;
    std::vector<int> lock_fds_;
};

// The folder of the lock files: $UGV_CPU_LOCK_DIR, else
// $XDG_RUNTIME_DIR/ugv-run-cpus, else /tmp/ugv-run-cpus-UID.
std::string cpu_lock_folder();

// Restricts a thread (0: the calling one) or, from a child before exec, the
// process to come to `cpus`; false with `error` set when the kernel refuses.
bool pin_to(const std::vector<int> &cpus, pid_t thread, std::string *error);

}  // namespace ugv_link
