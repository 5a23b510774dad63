// foxglove_server.cpp - civetweb handlers, the clients' queues and senders,
// the protocol's JSON (nlohmann/json) and binary frames.
#include "foxglove_server.h"

#include <civetweb.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

namespace ugv_view {
namespace {

using nlohmann::json;

// A connected client keeps its worker, so this must exceed kMaxFoxgloveClients for plain HTTP
// requests to find one free.
constexpr int kWorkerThreads = 64;  // each client holds one while connected (see civet_listener.h)
// Sizes the per-channel arrays below, which are indexed by channel id without a further check.
// add_channel() keeps the ids under this bound.
constexpr std::size_t kMaxChannels = 64;
constexpr int kMaxRefusalNotes = 10;  // refused clients told of on standard error
constexpr auto kSenderNap = std::chrono::milliseconds(1);
const char *const kSubprotocols[] = {"foxglove.websocket.v1", "foxglove.sdk.v1"};

// The first byte of a binary frame tells its layout: message_frame() writes the first kind,
// time_frame() the second.
constexpr std::uint8_t kMessageData = 0x01;
constexpr std::uint8_t kTime = 0x02;

// The level goes into the JSON as its number, so a warning is sent as "level":1 and the values
// must not be reordered.
enum StatusLevel { kInfo = 0, kWarning = 1, kError = 2 };

// Writes the lowest byte first whatever the machine's own byte order. The value 0x0102 in 4 bytes
// becomes 02 01 00 00; bits beyond `bytes` are cut off.
void append_le(std::string &out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out += static_cast<char>((value >> (8 * i)) & 0xff);
    }
}

// Nine bytes: the kind, then the time in nanoseconds as 64 bits.
std::string time_frame(std::uint64_t time_ns) {
    std::string frame(1, static_cast<char>(kTime));
    append_le(frame, time_ns, 8);
    return frame;
}

// Text as JSON may carry it: invalid UTF-8 from a client is replaced, not thrown.
std::string dump(const json &value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string status_message(StatusLevel level, const std::string &message) {
    return dump(json{{"op", "status"}, {"level", level}, {"message", message}});
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// A frame ready to send; the opcode says whether the client sees it as text (JSON) or binary.
struct Outgoing {
    int opcode;
    std::string bytes;
};

}  // namespace

// Shared between the server's client list and the sender thread. civetweb holds only a raw pointer
// to it, so the object must stay in the list until the close handler has found it.
struct FeedClient {
    // Valid until on_ws_close returns, which is why that handler waits for the sender.
    mg_connection *conn = nullptr;
    // Must be joined before the last reference goes, since destroying a joinable thread ends the
    // program.
    std::thread sender;
    // Under the server's mutex:
    std::deque<Outgoing> queue;
    std::size_t queued_bytes = 0;  // in the queue and being written
    // Goes from false to true and not back. From then on enqueue() ignores the client and its
    // sender returns.
    bool closed = false;
    bool dropping = false;         // messages are being dropped (told once per episode)
    std::uint64_t dropped = 0;
    // 64 bits wide, so that the full range of unsigned 32-bit ids fits beside -1.
    std::array<std::int64_t, kMaxChannels> subscription_of;  // the client's id per channel, -1: none
    FeedClient() { subscription_of.fill(-1); }
};

// Three kinds of thread meet here: the run's, civetweb's workers and one sender per client. The
// mutex guards the clients, their queues, the clock and the latched messages. The lists of schemas
// and channels are filled before serve() and not extended afterwards, so wants() can read them
// without the lock.
struct FoxgloveServer::Impl {
    struct Channel {
        std::string topic, encoding;
        std::uint16_t schema_id = 0;
        bool latched = false;
        std::string last;  // the latched channel's last message, as written
        std::uint64_t last_time_ns = 0;
        bool has_last = false;
    };
    struct Schema {
        std::string name, encoding, data;
    };

    FoxgloveServer &owner;
    FoxgloveServerOptions options;
    mg_context *context = nullptr;
    int port = 0;
    std::string url;
    HostGuard guard;
    std::vector<std::string> origins;  // lower case
    std::string server_info, advertise;

    // Ids start at 1, which leaves 0 to mean no schema.
    std::vector<Schema> schemas;  // id - 1
    std::vector<Channel> channels;
    // Changed under the mutex but atomic, so that wants() and any_subscription() can read the
    // counts without taking it.
    std::array<std::atomic<int>, kMaxChannels> subscribers{};  // clients subscribed, per channel
    // Set under the mutex by serve(). Until then clients may connect, but they get no greeting and
    // cannot subscribe.
    std::atomic<bool> open{false};

    mutable std::mutex mutex;
    // Shared by senders waiting for frames and by finish() waiting for empty queues. Notifying
    // just one waiter could wake the wrong one, hence notify_all throughout.
    mutable std::condition_variable changed;
    std::vector<std::shared_ptr<FeedClient>> clients;
    // Handshakes accepted by on_ws_connect that are not in `clients` yet. They count towards the
    // limit, so that several at once cannot exceed it.
    int connecting = 0;
    bool has_time = false;
    std::uint64_t time_ns = 0;
    int refusal_notes = 0;

    explicit Impl(FoxgloveServer &server, const FoxgloveServerOptions &o) : owner(server), options(o) {
        for (const std::string &origin : o.origins) {
            origins.push_back(lower(origin));
        }
        // Added as it stands and compared with a lowered origin, so the constant has to be lower
        // case.
        origins.push_back(kFoxgloveAppOrigin);
    }

    // Queues a frame for one client (under the mutex). A droppable frame that
    // does not fit is dropped, and the client told once.
    void enqueue(FeedClient &client, int opcode, std::string bytes, bool droppable) {
        if (client.closed) {
            return;
        }
        // The bytes now being written count too, so a client that stops reading cannot gain room
        // merely because its sender took the queue. Frames that are not droppable pass this limit.
        if (droppable && client.queued_bytes + bytes.size() > kClientQueueBytes) {
            ++client.dropped;
            if (!client.dropping) {
                client.dropping = true;
                // The notice is not droppable, so this inner call skips the limit and cannot
                // recurse again.
                enqueue(client, MG_WEBSOCKET_OPCODE_TEXT,
                        status_message(kWarning, "send buffer limit reached: messages are dropped until the "
                                                 "client reads what it was sent"),
                        false);
            }
            return;
        }
        // Counted before the move below, which leaves `bytes` without its content.
        client.queued_bytes += bytes.size();
        const bool was_empty = client.queue.empty();
        client.queue.push_back({opcode, std::move(bytes)});
        if (was_empty) {
            changed.notify_all();  // the sender waits only on an empty queue
        }
    }

    // Droppable, so a client that keeps sending bad requests without reading the answers cannot
    // grow its queue without bound. The caller holds the mutex.
    void status(FeedClient &client, StatusLevel level, const std::string &message) {
        enqueue(client, MG_WEBSOCKET_OPCODE_TEXT, status_message(level, message), true);
    }

    // The clock only moves forward, and a repeated time is not sent again, so several messages of
    // one instant cost one time frame. The calls 0, 10, 10, 5 send 0 and 10; has_time is what lets
    // the first 0 through.
    void set_time_locked(std::uint64_t ns) {
        if (has_time && ns <= time_ns) {
            return;
        }
        has_time = true;
        time_ns = ns;
        const std::string frame = time_frame(ns);
        for (const auto &client : clients) {
            enqueue(*client, MG_WEBSOCKET_OPCODE_BINARY, frame, true);
        }
    }

    std::string message_frame(std::uint32_t subscription, std::uint64_t log_time_ns,
                              std::span<const std::uint8_t> data) const {
        std::string frame(1, static_cast<char>(kMessageData));
        // The header takes 13 bytes: 1 for the kind, 4 for the subscription id and 8 for the time.
        frame.reserve(13 + data.size());
        append_le(frame, subscription, 4);
        append_le(frame, log_time_ns, 8);
        frame.append(reinterpret_cast<const char *>(data.data()), data.size());
        return frame;
    }

    // Takes the mutex itself, so it must not be called with it held: std::mutex is not recursive.
    // After kMaxRefusalNotes lines it stays silent, which keeps a client that retries from
    // flooding the terminal.
    void note_refusal(const std::string &what) {
        std::lock_guard lock(mutex);
        if (refusal_notes < kMaxRefusalNotes) {
            ++refusal_notes;
            std::fprintf(stderr, "foxglove: %s\n", what.c_str());
            std::fflush(stderr);
        }
    }

    bool origin_accepted(std::string_view origin) const {
        return guard.is_own_origin(origin) ||
               std::find(origins.begin(), origins.end(), lower(origin)) != origins.end();
    }

    void count_clients() { owner.client_count_.store(static_cast<int>(clients.size())); }  // under the mutex
    // serverInfo, advertise and the clock so far: a client's first frames (under the mutex).
    void greet(FeedClient &client) {
        // None of these may be dropped: without the advertise a client does not know the channels
        // and has nothing to subscribe to.
        enqueue(client, MG_WEBSOCKET_OPCODE_TEXT, server_info, false);
        enqueue(client, MG_WEBSOCKET_OPCODE_TEXT, advertise, false);
        if (has_time) {
            enqueue(client, MG_WEBSOCKET_OPCODE_BINARY, time_frame(time_ns), false);
        }
    }
    void handle_text(FeedClient &client, std::string_view text);
    void subscribe(FeedClient &client, const json &subscriptions);
    void unsubscribe(FeedClient &client, const json &ids);
    void sender_loop(const std::shared_ptr<FeedClient> &client);
};

namespace {

// Answers plain HTTP requests with a hint where to connect. The returned status tells civetweb
// that the request has been handled.
int handle_http(mg_connection *conn, void *data) {
    const auto *impl = static_cast<const FoxgloveServer::Impl *>(data);
    const mg_request_info *info = mg_get_request_info(conn);
    if (!impl->guard.host_allowed(header_of(info, "Host"))) {
        mg_send_http_error(conn, 403, "this server is reached as %s\n", impl->url.c_str());
        return 403;
    }
    const std::string text = "ugv-run's live Foxglove WebSocket feed (foxglove.websocket.v1): open it in "
                             "Foxglove as a Foxglove WebSocket connection to " +
                             impl->url + "\n";
    mg_response_header_start(conn, 200);
    mg_response_header_add(conn, "Content-Type", "text/plain; charset=utf-8", -1);
    const std::string length = std::to_string(text.size());
    mg_response_header_add(conn, "Content-Length", length.c_str(), -1);
    mg_response_header_send(conn);
    // HEAD gets the same headers, the length included, but no body.
    if (std::string_view(info->request_method) != "HEAD") {
        mg_write(conn, text.data(), text.size());
    }
    return 200;
}

// A return of 1 refuses the handshake, 0 lets it go on. The first three checks change no
// connection state. Only the last takes a place in `connecting`, which on_ws_ready or on_ws_close
// gives back.
int on_ws_connect(const mg_connection *conn, void *data) {
    auto *impl = static_cast<FoxgloveServer::Impl *>(data);
    const mg_request_info *info = mg_get_request_info(conn);
    const char *host = header_of(info, "Host");
    if (!impl->guard.host_allowed(host)) {
        impl->note_refusal("refused a client that asked for Host '" + printable(host) +
                           "' (if that is how this server is reached, name it with --foxglove-host NAME)");
        return 1;
    }
    // A page of another site in the user's browser must not read the run.
    const char *origin = header_of(info, "Origin");
    // A client without an Origin header is let through here, because programs other than browsers
    // usually send none.
    if (origin != nullptr && !impl->origin_accepted(origin)) {
        impl->note_refusal("refused a client from Origin '" + printable(origin) +
                           "' (to accept it, add --foxglove-origin '" + printable(origin) + "')");
        return 1;
    }
    if (info->acceptedWebSocketSubprotocol == nullptr) {
        impl->note_refusal("refused a client that does not offer the subprotocol foxglove.websocket.v1");
        return 1;
    }
    std::lock_guard lock(impl->mutex);
    // The check and the increment share one lock, so two handshakes cannot both take the last
    // place.
    if (static_cast<int>(impl->clients.size()) + impl->connecting >= kMaxFoxgloveClients) {
        return 1;
    }
    ++impl->connecting;
    return 0;
}

// Moves the client from `connecting` to `clients` under one lock, so the sum that on_ws_connect
// checks does not dip in between.
void on_ws_ready(mg_connection *conn, void *data) {
    auto *impl = static_cast<FoxgloveServer::Impl *>(data);
    auto client = std::make_shared<FeedClient>();
    client->conn = conn;
    {
        std::lock_guard lock(impl->mutex);
        --impl->connecting;
        impl->clients.push_back(client);
        impl->count_clients();
        // serve() sets `open` and greets under the same mutex, so a client is greeted either here
        // or there, not twice and not left out.
        if (impl->open.load()) {
            impl->greet(*client);
        }  // else serve() greets it
    }
    // The list holds the owning reference; this pointer is how the data and close handlers find
    // their client again.
    mg_set_user_connection_data(conn, client.get());
    // The thread's own copy of the shared pointer keeps the client alive for the loop. Frames
    // queued by the greeting are not missed, as the loop looks at the queue before it sleeps.
    client->sender = std::thread([impl, client] { impl->sender_loop(client); });
}

// Runs on the client's civetweb worker. A return of 1 keeps the connection, 0 closes it.
int on_ws_data(mg_connection *conn, int bits, char *data, std::size_t length, void *cbdata) {
    auto *impl = static_cast<FoxgloveServer::Impl *>(cbdata);
    auto *client = static_cast<FeedClient *>(mg_get_user_connection_data(conn));
    // The low four bits are the opcode, 0x80 marks the final fragment and 0x70 covers the
    // extension bits. A whole text frame arrives as 0x81, while 0x01 is the start of a split
    // message and is turned away below.
    const int opcode = bits & 0x0f;
    if (opcode == MG_WEBSOCKET_OPCODE_PING || opcode == MG_WEBSOCKET_OPCODE_PONG) {
        return 1;
    }
    // One whole frame without extension bits, of a bounded size; anything
    // else (a close among them) ends this client.
    if (client == nullptr || (bits & 0x80) == 0 || (bits & 0x70) != 0 || length > kMaxClientMessageBytes ||
        (opcode != MG_WEBSOCKET_OPCODE_TEXT && opcode != MG_WEBSOCKET_OPCODE_BINARY)) {
        return 0;
    }
    // An exception must not travel through civetweb's C code, so it is caught here.
    try {
        if (opcode == MG_WEBSOCKET_OPCODE_BINARY) {
            std::lock_guard lock(impl->mutex);
            impl->status(*client, kError, "this server takes no client messages (no clientPublish capability)");
        } else {
            impl->handle_text(*client, std::string_view(data, length));
        }
    } catch (const std::exception &) {
        return 0;  // out of memory: this client goes
    }
    return 1;
}

// Undoes what the connection took: its place, its subscriptions and its thread. Everything but the
// join happens under the mutex.
void on_ws_close(const mg_connection *conn, void *data) {
    auto *impl = static_cast<FoxgloveServer::Impl *>(data);
    auto *raw = static_cast<FeedClient *>(mg_get_user_connection_data(conn));
    std::shared_ptr<FeedClient> client;
    {
        std::lock_guard lock(impl->mutex);
        // on_ws_ready has not run, so there is no client to remove, just the place taken in
        // on_ws_connect.
        if (raw == nullptr) {
            impl->connecting = std::max(0, impl->connecting - 1);  // closed during the handshake
            return;
        }
        const auto it = std::find_if(impl->clients.begin(), impl->clients.end(),
                                     [raw](const auto &c) { return c.get() == raw; });
        if (it == impl->clients.end()) {
            return;
        }
        client = *it;
        impl->clients.erase(it);
        impl->count_clients();
        // The counts must fall with the client, or wants() would go on asking for messages that
        // nobody receives.
        for (std::size_t channel = 0; channel < kMaxChannels; ++channel) {
            if (client->subscription_of[channel] >= 0) {
                --impl->subscribers[channel];
            }
        }
        // Set under the mutex: otherwise the sender could test it, miss the notification and sleep
        // on, and the join below would not return.
        client->closed = true;
    }
    impl->changed.notify_all();
    // The connection stays valid until this returns: let the sender finish with it.
    if (client->sender.joinable()) {
        client->sender.join();
    }
}

// A nonzero return tells civetweb that the message is dealt with, so it writes no log of its own.
int quiet_log(const mg_connection *, const char *) { return 1; }

// A JSON number that is a whole number in [0, max].
bool whole_number(const json &value, std::uint64_t max, std::uint64_t &out) {
    // The parser stores non-negative integers as unsigned, so -1 and 1.0 are both refused. `out`
    // has meaning only when the result is true.
    if (value.is_number_unsigned()) {
        out = value.get<std::uint64_t>();
        return out <= max;
    }
    return false;
}

}  // namespace

void FoxgloveServer::Impl::handle_text(FeedClient &client, std::string_view text) {
    // Parsed before the lock is taken, so a long message does not hold up the run. With exceptions
    // turned off, bad JSON yields a discarded value, tested below.
    const json message = json::parse(text, nullptr, false);
    std::lock_guard lock(mutex);
    if (!open.load()) {
        status(client, kError, "the feed starts with the run: wait for its advertise");
        return;
    }
    // The order matters: looking up a missing key in a const json object is undefined, so
    // contains() has to come first.
    if (message.is_discarded() || !message.is_object() || !message.contains("op") || !message["op"].is_string()) {
        status(client, kError, "not a JSON object with an \"op\"");
        return;
    }
    const std::string op = message["op"].get<std::string>();
    if (op == "subscribe" && message.contains("subscriptions") && message["subscriptions"].is_array()) {
        subscribe(client, message["subscriptions"]);
    } else if (op == "unsubscribe" && message.contains("subscriptionIds") && message["subscriptionIds"].is_array()) {
        unsubscribe(client, message["subscriptionIds"]);
    } else if (op == "subscribe" || op == "unsubscribe") {
        status(client, kError, "a " + op + " message without its array");
    } else {
        status(client, kError, "unsupported client operation \"" + printable(op) + "\"");
    }
}

// Items are judged one by one: a bad one gets a status message and the rest still count. The
// caller holds the mutex. {"id":7,"channelId":2} sets subscription_of[2] to 7 and raises
// subscribers[2] by one, and messages of channel 2 then reach this client marked with 7.
void FoxgloveServer::Impl::subscribe(FeedClient &client, const json &subscriptions) {
    for (const json &item : subscriptions) {
        std::uint64_t id = 0, channel = 0;
        if (!item.is_object() || !item.contains("id") || !item.contains("channelId") ||
            !whole_number(item["id"], std::numeric_limits<std::uint32_t>::max(), id) ||
            !whole_number(item["channelId"], std::numeric_limits<std::uint32_t>::max(), channel)) {
            status(client, kError, "a subscription needs an \"id\" and a \"channelId\", whole numbers below 2^32");
            continue;
        }
        // Keeps the index within the arrays, since a client may send any number below 2^32.
        if (channel >= channels.size()) {
            status(client, kWarning, "channel " + std::to_string(channel) + " is not available; ignoring subscription");
            continue;
        }
        // Message frames carry the subscription id and not the channel, so one id on two channels
        // would leave the client unable to tell them apart.
        const bool id_in_use = std::any_of(client.subscription_of.begin(), client.subscription_of.end(),
                                           [id](std::int64_t s) { return s == static_cast<std::int64_t>(id); });
        if (id_in_use) {
            status(client, kError, "subscription id " + std::to_string(id) + " is in use");
            continue;
        }
        if (client.subscription_of[channel] >= 0) {
            status(client, kError, "channel " + std::to_string(channel) + " is subscribed already (subscription " +
                                       std::to_string(client.subscription_of[channel]) + ")");
            continue;
        }
        client.subscription_of[channel] = static_cast<std::int64_t>(id);
        ++subscribers[channel];
        const Channel &c = channels[channel];
        // A late subscriber gets the last message at once, with its original time, and need not
        // wait for a next one that may not come.
        if (c.latched && c.has_last) {
            enqueue(client, MG_WEBSOCKET_OPCODE_BINARY,
                    message_frame(static_cast<std::uint32_t>(id), c.last_time_ns,
                                  std::span(reinterpret_cast<const std::uint8_t *>(c.last.data()), c.last.size())),
                    true);
        }
    }
}

void FoxgloveServer::Impl::unsubscribe(FeedClient &client, const json &ids) {
    for (const json &item : ids) {
        std::uint64_t id = 0;
        if (!whole_number(item, std::numeric_limits<std::uint32_t>::max(), id)) {
            status(client, kError, "a subscription id is a whole number below 2^32");
            continue;
        }
        // The position found is the channel. An id is never negative here, so the search cannot
        // hit an unused entry.
        const auto it = std::find(client.subscription_of.begin(), client.subscription_of.end(),
                                  static_cast<std::int64_t>(id));
        if (it == client.subscription_of.end()) {
            status(client, kWarning, "no subscription " + std::to_string(id) + "; nothing to unsubscribe");
            continue;
        }
        *it = -1;
        --subscribers[static_cast<std::size_t>(it - client.subscription_of.begin())];
    }
}

// One such thread runs per client, so a slow connection blocks its own sender and not the run or
// the other clients.
void FoxgloveServer::Impl::sender_loop(const std::shared_ptr<FeedClient> &client) {
    std::deque<Outgoing> batch;
    for (;;) {
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return client->closed || !client->queue.empty(); });
            if (client->closed) {
                return;
            }
            // Takes all waiting frames in one step and leaves the emptied batch as the new queue.
            // queued_bytes stays as it is, since these bytes are still unsent.
            batch.swap(client->queue);
        }
        std::size_t written = 0;
        for (const Outgoing &frame : batch) {
            // Written without the mutex, because this call can block on a slow client. A result of
            // 0 or less means that the connection is closed or failed.
            if (mg_websocket_write(client->conn, frame.opcode, frame.bytes.data(), frame.bytes.size()) <= 0) {
                std::lock_guard lock(mutex);
                client->closed = true;  // the connection closes; its close handler removes the client
                changed.notify_all();
                return;
            }
            written += frame.bytes.size();
        }
        batch.clear();
        {
            std::lock_guard lock(mutex);
            // Lowered after the whole batch is written, so finish() sees 0 only when nothing is
            // left in hand.
            client->queued_bytes -= written;
            // Half the limit, so the warning does not repeat each time the queue hovers around it.
            // If the limit were 100, a client at 60 could receive fitting frames again, but a
            // further drop would bring no new warning until it had been below 50.
            if (client->queued_bytes < kClientQueueBytes / 2) {
                client->dropping = false;
            }
            changed.notify_all();
        }
        // Frames gather for a moment rather than each waking this thread: the
        // run then hands over most of them without a system call.
        std::this_thread::sleep_for(kSenderNap);
    }
}

// Impl is built first because its address is handed to civetweb. The handlers are registered last,
// after the guard and the URL they read have been set.
FoxgloveServer::FoxgloveServer(const FoxgloveServerOptions &options)
    : impl_(std::make_unique<Impl>(*this, options)) {
    // Calls of mg_init_library and mg_exit_library must balance. The destructor does not run when
    // a constructor throws, so the catch below makes the matching call.
    mg_init_library(0);
    mg_callbacks callbacks{};
    callbacks.log_message = quiet_log;
    CivetServer server;
    try {
        server = start_civet_server(options.listen, "--foxglove", kWorkerThreads, callbacks, impl_.get());
    } catch (...) {
        mg_exit_library();
        throw;
    }
    impl_->context = server.context;
    impl_->port = server.port;
    impl_->url = "ws://" + server.url.substr(std::string_view("http://").size());
    // Takes the bound port from the server, as the one in the options may be 0.
    impl_->guard = HostGuard(options.listen, server.port);
    // Static, so that it stays valid for as long as civetweb may read it.
    static mg_websocket_subprotocols subprotocols{
        static_cast<int>(std::size(kSubprotocols)), const_cast<const char **>(kSubprotocols)};
    mg_set_request_handler(impl_->context, "/", handle_http, impl_.get());
    mg_set_websocket_handler_with_subprotocols(impl_->context, "/", &subprotocols, on_ws_connect, on_ws_ready,
                                               on_ws_data, on_ws_close, impl_.get());
}

// The clients are marked closed first, so their senders stop taking new frames. The mutex is free
// again before mg_stop, since the close handlers it waits for need it. Impl is released after this
// body, when no handler can use it any more.
FoxgloveServer::~FoxgloveServer() {
    {
        std::lock_guard lock(impl_->mutex);
        for (const auto &client : impl_->clients) {
            client->closed = true;
        }
    }
    impl_->changed.notify_all();
    mg_stop(impl_->context);  // closes every client; the close handlers join the senders
    mg_exit_library();
}

int FoxgloveServer::port() const { return impl_->port; }
std::string FoxgloveServer::url() const { return impl_->url; }

// The size after the insertion is the new id: the first schema gets 1.
std::uint16_t FoxgloveServer::add_schema(std::string_view name, std::string_view encoding, std::string_view data) {
    impl_->schemas.push_back({std::string(name), std::string(encoding), std::string(data)});
    return static_cast<std::uint16_t>(impl_->schemas.size());
}

// The id returned is the channel's index, starting at 0, and clients see the same number in the
// advertise. Adding after serve() is refused because the advertise has been built by then and the
// channels are read without the lock.
std::uint16_t FoxgloveServer::add_channel(std::uint16_t schema_id, std::string_view topic,
                                          std::string_view message_encoding, const Metadata &) {
    if (impl_->open.load() || impl_->channels.size() >= kMaxChannels || schema_id == 0 ||
        schema_id > impl_->schemas.size()) {
        throw std::logic_error("foxglove: channels are added before serving, with a schema, at most 64");
    }
    Impl::Channel channel;
    channel.topic = topic;
    channel.encoding = message_encoding;
    channel.schema_id = schema_id;
    impl_->channels.push_back(std::move(channel));
    return static_cast<std::uint16_t>(impl_->channels.size() - 1);
}

// An unknown topic changes nothing. It must be called before the channel's first message, since
// write_message() keeps a copy only for channels already latched.
void FoxgloveServer::latch(std::string_view topic) {
    for (Impl::Channel &channel : impl_->channels) {
        if (channel.topic == topic) {
            channel.latched = true;
        }
    }
}

// Both texts are finished before `open` is set, and greet() is reached only after that, so no
// client gets an empty greeting.
void FoxgloveServer::serve(const std::string &scenario) {
    Impl &s = *impl_;
    json channels = json::array();
    for (std::size_t id = 0; id < s.channels.size(); ++id) {
        const Impl::Channel &c = s.channels[id];
        // Schema ids start at 1, the vector at 0; add_channel() has refused ids outside that
        // range.
        const Impl::Schema &schema = s.schemas[c.schema_id - 1];
        channels.push_back({{"id", id},
                            {"topic", c.topic},
                            {"encoding", c.encoding},
                            {"schemaName", schema.name},
                            {"schema", schema.data},
                            {"schemaEncoding", schema.encoding}});
    }
    s.advertise = dump(json{{"op", "advertise"}, {"channels", channels}});
    // The start time serves as the session id, so a client can tell a new run from a reconnection
    // to the same one.
    const auto session = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    s.server_info = dump(json{{"op", "serverInfo"},
                              {"name", s.options.name},
                              {"capabilities", json::array({"time"})},
                              {"supportedEncodings", json::array()},
                              {"metadata", {{"scenario", scenario}}},
                              {"sessionId", std::to_string(session)}});
    std::lock_guard lock(s.mutex);
    s.open.store(true);
    // Clients that connected before the run was ready get their first frames now.
    for (const auto &client : s.clients) {
        s.greet(*client);
    }
}

// Lets the writer skip building messages that nobody takes. A latched channel is wanted even
// without subscribers, because its last message is kept for later ones. The relaxed read may be
// slightly old, which matters for a message or so around a change of subscription.
bool FoxgloveServer::wants(std::uint16_t channel_id) const {
    return channel_id < impl_->channels.size() &&
           (impl_->channels[channel_id].latched || impl_->subscribers[channel_id].load(std::memory_order_relaxed) > 0);
}

void FoxgloveServer::write_message(std::uint16_t channel_id, std::uint64_t log_time_ns, std::uint64_t,
                                   std::span<const std::uint8_t> data, std::uint32_t) {
    Impl &s = *impl_;
    if (channel_id >= s.channels.size()) {
        return;
    }
    std::lock_guard lock(s.mutex);
    Impl::Channel &channel = s.channels[channel_id];
    // Kept before the test for subscribers, so the message is there even when nobody listens yet.
    if (channel.latched) {
        channel.last.assign(reinterpret_cast<const char *>(data.data()), data.size());
        channel.last_time_ns = log_time_ns;
        channel.has_last = true;
    }
    if (s.subscribers[channel_id].load(std::memory_order_relaxed) == 0) {
        return;
    }
    // The clock goes ahead of the data, so a client does not see a message later than its time. It
    // reaches the unsubscribed clients as well.
    s.set_time_locked(log_time_ns);
    // The frame is built anew per client because it carries that client's own subscription id.
    for (const auto &client : s.clients) {
        const std::int64_t subscription = client->subscription_of[channel_id];
        if (subscription >= 0) {
            s.enqueue(*client, MG_WEBSOCKET_OPCODE_BINARY,
                      s.message_frame(static_cast<std::uint32_t>(subscription), log_time_ns, data), true);
        }
    }
}

bool FoxgloveServer::any_subscription() const {
    return std::any_of(impl_->subscribers.begin(), impl_->subscribers.end(),
                       [](const std::atomic<int> &count) { return count.load(std::memory_order_relaxed) > 0; });
}

void FoxgloveServer::set_time(std::uint64_t time_ns) {
    // Checked before locking, so a run without clients pays little. The stored time stays behind
    // meanwhile and moves on with the next call that finds a client.
    if (clients() == 0) {
        return;
    }
    std::lock_guard lock(impl_->mutex);
    impl_->set_time_locked(time_ns);
}

// Queues the closing notice past the size limit, then waits for the senders to empty the queues or
// for the timeout.
void FoxgloveServer::finish(double timeout_s) {
    std::unique_lock lock(impl_->mutex);
    for (const auto &client : impl_->clients) {
        impl_->enqueue(*client, MG_WEBSOCKET_OPCODE_TEXT, status_message(kInfo, "the run is over"), false);
    }
    // The wait releases the mutex, which the senders need in order to lower queued_bytes. With no
    // clients the condition holds at once, and closed ones are not waited for.
    impl_->changed.wait_for(lock, std::chrono::duration<double>(timeout_s), [this] {
        return std::all_of(impl_->clients.begin(), impl_->clients.end(),
                           [](const auto &c) { return c->closed || c->queued_bytes == 0; });
    });
}

}  // namespace ugv_view
