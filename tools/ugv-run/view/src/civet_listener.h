// civet_listener.h - what the view and the Foxglove feed share of civetweb:
// starting a server on one address with limits that half-open connections
// cannot exhaust, saying plainly why it cannot listen, and the guard that
// keeps other web sites out.
//
// A browser page of any site may send requests to 127.0.0.1, and a site whose
// name it rebinds to 127.0.0.1 makes the browser treat the server as its own
// (DNS rebinding). Both servers therefore answer only requests whose Host
// names them as they are really reached (HostGuard), and accept a WebSocket
// from a browser page only when its Origin is one they serve, or one named.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct mg_callbacks;
struct mg_connection;
struct mg_context;
struct mg_request_info;

namespace ugv_view {

struct ListenOptions {
    std::string bind_address = "127.0.0.1";  // numeric IPv4 or IPv6
    int port = 0;                            // 0: any free port
    // Names besides the loopback ones under which the server is reached (a
    // non-loopback bind needs them: the machine's name or address as the
    // browser's address bar has it), without the port.
    std::vector<std::string> host_names;
};

// Why `name` cannot name the server (--view-host, --foxglove-host), or empty.
std::string host_name_problem(std::string_view name);

bool is_loopback_address(const std::string &numeric_address);
bool is_wildcard_address(const std::string &numeric_address);

// The Host header values a request may carry: the bound address (unless a
// wildcard), localhost, 127.0.0.1 and [::1] when the bind reaches loopback,
// and the given names, each with the port (and also bare when it is 80).
// Compared without regard to case, as host names are.
class HostGuard {
public:
    HostGuard() = default;
    HostGuard(const ListenOptions &options, int port);

    // No Host header at all is allowed: no browser sends a request without one.
    bool host_allowed(const char *host) const;
    // "http://" and an allowed Host value: a page this server serves.
    bool is_own_origin(std::string_view origin) const;
    const std::vector<std::string> &hosts() const { return hosts_; }

private:
    std::vector<std::string> hosts_;  // lower case
};

// The value of request header `name` (any case), or nullptr.
const char *header_of(const mg_request_info *info, std::string_view name);

struct CivetServer {
    mg_context *context = nullptr;
    int port = 0;
    std::string url;  // http://ADDR:PORT/ (127.0.0.1 or [::1] for a wildcard bind)
};

// Starts civetweb on options.bind_address:options.port with `worker_threads`
// threads, keep-alive off and a short time limit for a request's headers.
// `option` names the option that chose the port, for the message. Throws
// std::runtime_error saying why it cannot listen (the port in use, an address
// not of this machine, a privileged port, not an address).
CivetServer start_civet_server(const ListenOptions &options, const std::string &option, int worker_threads,
                               const mg_callbacks &callbacks, void *user_data);

// Text safe to print from a header a client sent: printable ASCII, at most 80 characters.
std::string printable(std::string_view text);

}  // namespace ugv_view
