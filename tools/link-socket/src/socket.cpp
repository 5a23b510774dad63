// socket.cpp - POSIX sockets, every wait through poll().
#include "ugv_link/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ugv_link {

// Call it right after the failure, before another call can change errno.
std::string errno_text() { return std::strerror(errno); }

// A colon in the address marks IPv6, whose brackets keep the port apart: "::1" with port 80
// becomes "[::1]:80".
std::string endpoint_text(const std::string &address, std::uint16_t port) {
    const bool v6 = address.find(':') != std::string::npos;
    return (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

// Only the first address found is used. Every failure returns with fd still -1 and error set, and
// whatever was opened by then is released.
BoundSocket bind_numeric(const std::string &address, std::uint16_t port, int type) {
    BoundSocket result;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = type;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    addrinfo *found = nullptr;
    const std::string port_text = std::to_string(port);
    const int status = getaddrinfo(address.c_str(), port_text.c_str(), &hints, &found);
    if (status != 0 || found == nullptr) {
        result.error = "cannot listen on '" + address + "': not a numeric IP address";
        return result;
    }
    // Both flags are set as the socket is created, so there is no moment at which a child started
    // by another thread could inherit it.
    const int fd = socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, found->ai_protocol);
    if (fd < 0) {
        freeaddrinfo(found);
        result.error = "socket: " + errno_text();
        return result;
    }
    const bool stream = type == SOCK_STREAM;
    if (stream) {
        const int yes = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    }
    if (bind(fd, found->ai_addr, found->ai_addrlen) != 0 || (stream && listen(fd, 1) != 0)) {
        // Taken before freeaddrinfo and close, either of which may overwrite errno.
        const std::string why = errno_text();
        freeaddrinfo(found);
        close(fd);
        result.error = "cannot listen on " + endpoint_text(address, port) + (stream ? "" : " (UDP)") + ": " + why;
        return result;
    }
    freeaddrinfo(found);
    sockaddr_storage bound{};
    socklen_t bound_length = sizeof bound;
    // For port 0 the kernel picks the port at bind, so the number has to be asked back; it comes
    // in network byte order.
    getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &bound_length);
    result.fd = fd;
    result.port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&bound)->sin6_port
                                                    : reinterpret_cast<sockaddr_in *>(&bound)->sin_port);
    return result;
}

Clock::time_point deadline_after(double seconds) {
    // The explicit cast is needed because fractional seconds do not convert to whole clock ticks
    // by themselves; what is below one tick is cut off.
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

Wait wait_for(int fd, short events, Clock::time_point until, const std::atomic<bool> *cancel) {
    for (;;) {
        Clock::duration slice{};
        if (const Wait ends = next_slice(until, cancel, slice); ends != Wait::ready) {
            return ends;
        }
        pollfd p{fd, events, 0};
        // Rounded up, since 0.4 ms cut to 0 would make poll return at once and the loop spin until
        // the deadline. The price is an overrun of less than 1 ms.
        const int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count());
        const int ready = poll(&p, 1, ms);
        if (ready > 0) {
            return Wait::ready;
        }
        // A timeout (0) or a signal goes round again, and next_slice decides whether the wait is
        // over.
        if (ready < 0 && errno != EINTR) {
            return Wait::failed;
        }
    }
}

bool make_reads_blocking(int fd) {
    // The flags are read first so that the others survive the change.
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

bool set_receive_timeout(int fd, Clock::duration timeout, Clock::duration &current) {
    const auto us = std::max<long long>(1, std::chrono::duration_cast<std::chrono::microseconds>(timeout).count());
    // Saves a system call per read: while much time is left, each slice is the same 100 ms.
    if (std::chrono::microseconds(us) == current) {
        return true;
    }
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(us / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
        return false;
    }
    // Stores the rounded value, the one compared above, and only once the socket has accepted it.
    current = std::chrono::microseconds(us);
    return true;
}

}  // namespace ugv_link
