// instance.h - choosing an autopilot instance whose ports are all free, and
// holding it for the run.
//
// Each SITL instance N uses ports of its own (PX4 `-i N`: the simulator's
// TCP 4560 + N, its MAVLink UDP ports; ArduPilot `-I N`: TCP 5760 + 10 N and
// the next ones, UDP 9002 + 10 N for the physics). An instance is taken when
// its lock file can be locked (flock, so that two runs starting at once never
// pick the same N) and every port binds; the lock is held until the
// reservation ends, and passed on to the autopilot's supervisor so that it
// lasts as long as the autopilot's processes.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace ugv_run {

struct PortUse {
    int type = SOCK_STREAM;  // SOCK_STREAM (TCP) or SOCK_DGRAM (UDP)
    std::uint16_t port = 0;
    std::string role;        // for the summary: "simulator", "ground station", ...
};

// Whether nothing on this machine holds the port: binding it on every
// address (0.0.0.0, without SO_REUSEADDR) works.
bool port_free(const PortUse &use);

class InstanceReservation {
public:
    InstanceReservation() = default;
    InstanceReservation(int instance, int lock_fd, std::filesystem::path lock_file, std::vector<PortUse> ports);
    InstanceReservation(InstanceReservation &&other) noexcept;
    InstanceReservation &operator=(InstanceReservation &&other) noexcept;
    InstanceReservation(const InstanceReservation &) = delete;
    InstanceReservation &operator=(const InstanceReservation &) = delete;
    ~InstanceReservation();

    int instance() const { return instance_; }
    int lock_fd() const { return lock_fd_; }
    const std::filesystem::path &lock_file() const { return lock_file_; }
    const std::vector<PortUse> &ports() const { return ports_; }

private:
    int instance_ = -1;
    int lock_fd_ = -1;
    std::filesystem::path lock_file_;
    std::vector<PortUse> ports_;
};

// The folder of the lock files: $XDG_RUNTIME_DIR when set, else /tmp.
std::filesystem::path default_lock_folder();

// The first instance from `first` to `last` whose lock file
// `lock_folder/ugv-run-NAME-N.lock` locks and whose ports(N) are all free.
// Throws std::runtime_error when none is.
InstanceReservation reserve_instance(const std::string &name, int first, int last,
                                     const std::function<std::vector<PortUse>(int)> &ports,
                                     const std::filesystem::path &lock_folder = default_lock_folder());

}  // namespace ugv_run
