// civet_listener.cpp - civetweb's start with its limits, the reason a port
// cannot be had, the Host and Origin guard.
#include "civet_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <civetweb.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace ugv_view {
namespace {

// A request's headers must be in within this time; a page whose socket takes
// nothing for this long is given up as well (civetweb has one limit for both).
constexpr const char *kRequestTimeoutMs = "2000";
// Passed to civetweb as text, as its options are.
constexpr const char *kMaxRequestBytes = "8192";

// Each byte goes through unsigned char because std::tolower is undefined for negative values,
// which a plain char may hold for non-ASCII bytes.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// A colon is enough to tell the families apart, since dotted IPv4 has none. This does not check
// the address: inet_pton does that in the callers that parse it.
bool is_ipv6(const std::string &address) { return address.find(':') != std::string::npos; }

// The address as a URL's host: IPv6 in brackets.
std::string url_host(const std::string &address) { return is_ipv6(address) ? "[" + address + "]" : address; }

// Why binding address:port fails, found by trying it: civetweb reports only that it failed.
std::string bind_problem(const std::string &address, int port, const std::string &option) {
    // Zeroed storage large enough for either family, so the fields not set below, such as the IPv6
    // scope, stay 0.
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family = AF_INET;
    if (is_ipv6(address)) {
        auto *v6 = reinterpret_cast<sockaddr_in6 *>(&storage);
        if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) != 1) {
            return "not a numeric IP address";
        }
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<std::uint16_t>(port));
        length = sizeof *v6;
        family = AF_INET6;
    } else {
        auto *v4 = reinterpret_cast<sockaddr_in *>(&storage);
        if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) != 1) {
            return "not a numeric IP address";
        }
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<std::uint16_t>(port));
        length = sizeof *v4;
    }
    const int probe = ::socket(family, SOCK_STREAM, 0);
    if (probe < 0) {
        return std::strerror(errno);
    }
    // Without this option a port whose old connections still linger could be reported as in use,
    // although civetweb could have bound it.
    const int one = 1;
    ::setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);  // as civetweb binds
    // errno is copied before the close below, which may overwrite it. It stays 0 when both bind
    // and listen succeed.
    int error = 0;
    if (::bind(probe, reinterpret_cast<sockaddr *>(&storage), length) != 0 || ::listen(probe, 1) != 0) {
        error = errno;
    }
    ::close(probe);
    const std::string choose = "choose another with " + option + " PORT, or " + option + " 0 for any free port";
    switch (error) {
    // The probe got the port, so the address is not the cause and no better reason can be given.
    case 0:
        return "civetweb could not start";
    case EADDRINUSE:
        return "port " + std::to_string(port) + " is in use (another program, or another ugv-run, listens there); " +
               choose;
    case EADDRNOTAVAIL:
        return address + " is not an address of this machine";
    case EACCES:
        return "ports below 1024 need privileges; " + choose;
    default:
        return std::strerror(error);
    }
}

}  // namespace

// Returns the complaint as text and an empty string for a usable name, the form a CLI11 check
// expects.
std::string host_name_problem(std::string_view name) {
    if (name.empty() || name.size() > 253) {
        return "a host name of 1 to 253 characters";
    }
    std::string_view bare = name;
    // One character cannot be both brackets, so the size is at least 2 here and the subtraction
    // does not wrap. "[]" leaves an empty text, which inet_pton refuses.
    if (bare.front() == '[' && bare.back() == ']') {
        bare = bare.substr(1, bare.size() - 2);
        in6_addr ignored{};
        return inet_pton(AF_INET6, std::string(bare).c_str(), &ignored) == 1 ? "" : "not an IPv6 address in brackets";
    }
    // A colon means either a bare IPv6 address or a name with a port: "::1" is accepted,
    // "robot:8080" is refused.
    if (bare.find(':') != std::string_view::npos) {
        in6_addr ignored{};
        if (inet_pton(AF_INET6, std::string(bare).c_str(), &ignored) == 1) {
            return "";
        }
        return "a name without the port (the server's own port is added)";
    }
    // Numeric IPv4 passes here too, being digits and dots.
    const bool plain = std::all_of(bare.begin(), bare.end(), [](unsigned char c) {
        return std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_';
    });
    return plain ? "" : "a host name has letters, digits, '-', '_' and '.' only";
}

bool is_loopback_address(const std::string &address) {
    if (is_ipv6(address)) {
        in6_addr a{};
        if (inet_pton(AF_INET6, address.c_str(), &a) != 1) {
            return false;
        }
        if (IN6_IS_ADDR_LOOPBACK(&a)) {
            return true;
        }
        return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
    }
    in_addr a{};
    return inet_pton(AF_INET, address.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

bool is_wildcard_address(const std::string &address) {
    if (is_ipv6(address)) {
        in6_addr a{};
        return inet_pton(AF_INET6, address.c_str(), &a) == 1 && IN6_IS_ADDR_UNSPECIFIED(&a);
    }
    in_addr a{};
    return inet_pton(AF_INET, address.c_str(), &a) == 1 && a.s_addr == INADDR_ANY;
}

HostGuard::HostGuard(const ListenOptions &options, int port) {
    std::vector<std::string> names;
    if (!is_wildcard_address(options.bind_address)) {
        names.push_back(url_host(options.bind_address));
    }
    if (is_loopback_address(options.bind_address) || is_wildcard_address(options.bind_address)) {
        names.insert(names.end(), {"localhost", "127.0.0.1", "[::1]"});
    }
    for (const std::string &name : options.host_names) {
        // An IPv6 address in a Host header stands in brackets, so one given bare gets them here or
        // it would not match.
        const bool bare_ipv6 = name.find(':') != std::string::npos && name.front() != '[';
        names.push_back(bare_ipv6 ? "[" + name + "]" : name);
    }
    for (const std::string &name : names) {
        hosts_.push_back(lower(name) + ":" + std::to_string(port));
        // Browsers leave the default port of http out of the Host header, so the bare name must
        // match as well.
        if (port == 80) {
            hosts_.push_back(lower(name));
        }
    }
}

// The whole value is compared, port included, so "localhost" alone does not match when the server
// is on 8765. A default-constructed guard has an empty list and refuses whatever Host is given.
bool HostGuard::host_allowed(const char *host) const {
    if (host == nullptr) {
        return true;
    }
    return std::find(hosts_.begin(), hosts_.end(), lower(host)) != hosts_.end();
}

bool HostGuard::is_own_origin(std::string_view origin) const {
    constexpr std::string_view kScheme = "http://";
    if (!origin.starts_with(kScheme)) {
        return false;
    }
    const std::string host = lower(origin.substr(kScheme.size()));
    return std::find(hosts_.begin(), hosts_.end(), host) != hosts_.end();
}

// Lengths are compared first, so std::equal cannot read past the end of `name`. The first header
// that matches wins, and the returned pointer belongs to civetweb's request data, not to the
// caller.
const char *header_of(const mg_request_info *info, std::string_view name) {
    for (int i = 0; i < info->num_headers; ++i) {
        const std::string_view header = info->http_headers[i].name;
        if (header.size() == name.size() &&
            std::equal(header.begin(), header.end(), name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            })) {
            return info->http_headers[i].value;
        }
    }
    return nullptr;
}

CivetServer start_civet_server(const ListenOptions &options, const std::string &option, int worker_threads,
                               const mg_callbacks &callbacks, void *user_data) {
    const std::string listen = url_host(options.bind_address) + ":" + std::to_string(options.port);
    const std::string threads = std::to_string(worker_threads);
    // Only a numeric address: civetweb would read other text as something
    // else (a list of ports, an "s" or "r" suffix).
    in6_addr parsed{};
    // in6_addr is the larger of the two address types, so one buffer serves both families; the
    // parsed value itself is not used.
    if (inet_pton(is_ipv6(options.bind_address) ? AF_INET6 : AF_INET, options.bind_address.c_str(), &parsed) != 1) {
        throw std::runtime_error("cannot listen on " + listen + ": not a numeric IP address");
    }
    // Name and value pairs, closed by nullptr. They point into `listen` and `threads`, so both
    // strings must stay alive and unchanged through mg_start.
    const char *config[] = {
        "listening_ports", listen.c_str(),
        "num_threads", threads.c_str(),
        "decode_url", "no",
        "enable_directory_listing", "no",
        "enable_keep_alive", "no",
        "request_timeout_ms", kRequestTimeoutMs,
        "websocket_timeout_ms", "2000",
        "enable_websocket_ping_pong", "yes",
        "max_request_size", kMaxRequestBytes,
        nullptr,
    };
    CivetServer server;
    server.context = mg_start(&callbacks, user_data, config);
    // The probe runs after civetweb has failed, so its answer describes the port a moment later.
    if (server.context == nullptr) {
        throw std::runtime_error("cannot listen on " + listen + ": " +
                                 bind_problem(options.bind_address, options.port, option));
    }
    // With options.port 0 the system picks the port, so the real one is asked for. The URL and the
    // callers' HostGuard depend on it.
    mg_server_port ports[2]{};
    if (mg_get_server_ports(server.context, 2, ports) < 1) {
        // The caller gets no context when this throws, so the server must be stopped here.
        mg_stop(server.context);
        throw std::runtime_error("cannot listen on " + listen);
    }
    server.port = ports[0].port;
    // A wildcard bind is reached on loopback too (a browser does not open 0.0.0.0).
    const std::string reached = !is_wildcard_address(options.bind_address) ? url_host(options.bind_address)
                                : is_ipv6(options.bind_address)            ? "[::1]"
                                                                           : "127.0.0.1";
    server.url = "http://" + reached + ":" + std::to_string(server.port) + "/";
    return server;
}

std::string printable(std::string_view text) {
    std::string out;
    for (const char c : text.substr(0, 80)) {
        out += (c >= 0x20 && c < 0x7f) ? c : '?';
    }
    if (text.size() > 80) {
        out += "...";
    }
    return out;
}

}  // namespace ugv_view
