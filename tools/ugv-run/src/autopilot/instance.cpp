// instance.cpp - lock files and bind tests.
#include "autopilot/instance.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace ugv_run {

// Picks an instance number that no other run uses, by locking a file for that number and then
// trying to bind its ports. reserve_instance walks the range and returns the first number that
// passes both tests as an InstanceReservation, which owns the lock's descriptor and closes it when
// it ends. The lock comes first, so two runs sharing a lock folder never test the same number at
// once. The test sockets are closed again: the ports are only known to be free, not held.
bool port_free(const PortUse &use) {
    const int fd = ::socket(AF_INET, use.type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(use.port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

InstanceReservation::InstanceReservation(int instance, int lock_fd, std::filesystem::path lock_file,
                                         std::vector<PortUse> ports)
    : instance_(instance), lock_fd_(lock_fd), lock_file_(std::move(lock_file)), ports_(std::move(ports)) {}

// The source is left with -1, so its destructor does not close the descriptor that now belongs
// here.
InstanceReservation::InstanceReservation(InstanceReservation &&other) noexcept
    : instance_(std::exchange(other.instance_, -1)), lock_fd_(std::exchange(other.lock_fd_, -1)),
      lock_file_(std::move(other.lock_file_)), ports_(std::move(other.ports_)) {}

InstanceReservation &InstanceReservation::operator=(InstanceReservation &&other) noexcept {
    if (this != &other) {
        // The lock held so far is given up first. Without the self-assignment test this would
        // close the very descriptor to be kept.
        if (lock_fd_ >= 0) {
            ::close(lock_fd_);
        }
        instance_ = std::exchange(other.instance_, -1);
        lock_fd_ = std::exchange(other.lock_fd_, -1);
        lock_file_ = std::move(other.lock_file_);
        ports_ = std::move(other.ports_);
    }
    return *this;
}

InstanceReservation::~InstanceReservation() {
    // The lock file stays: removing it would race with a run that opened it.
    if (lock_fd_ >= 0) {
        ::close(lock_fd_);
    }
}

std::filesystem::path default_lock_folder() {
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    // A relative path or a missing folder counts as unset.
    if (runtime != nullptr && *runtime == '/' && std::filesystem::is_directory(runtime)) {
        return runtime;
    }
    return "/tmp";
}

InstanceReservation reserve_instance(const std::string &name, int first, int last,
                                     const std::function<std::vector<PortUse>(int)> &ports,
                                     const std::filesystem::path &lock_folder) {
    std::string last_problem;
    for (int n = first; n <= last; ++n) {
        const std::filesystem::path lock_file = lock_folder / ("ugv-run-" + name + "-" + std::to_string(n) + ".lock");
        // O_NOFOLLOW refuses a symbolic link at this name, which matters in a shared folder such
        // as /tmp.
        const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0) {
            // Kept for the final error, so that an unusable lock folder is not mistaken for busy
            // ports.
            last_problem = lock_file.string() + ": " + std::strerror(errno);
            continue;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);  // another run holds this instance
            continue;
        }
        std::vector<PortUse> uses = ports(n);
        bool all_free = true;
        for (const PortUse &use : uses) {
            if (!port_free(use)) {
                all_free = false;
                break;
            }
        }
        if (!all_free) {
            ::close(fd);
            continue;
        }
        // The descriptor stays open and passes to the reservation; every rejected number has
        // closed its own.
        return InstanceReservation(n, fd, lock_file, std::move(uses));
    }
    throw std::runtime_error("no " + name + " instance from " + std::to_string(first) + " to " + std::to_string(last) +
                             " has all its ports free" + (last_problem.empty() ? "" : " (" + last_problem + ")"));
}

}  // namespace ugv_run
