// foxglove_server.h - the run's topics served live over the Foxglove
// WebSocket protocol (subprotocol foxglove.websocket.v1), on civetweb.
//
// The channels are registered once, before serving, by the topic mapping
// (ugv_mcap::TopicWriter over this sink), so they are the channels of
// run.mcap with the same schemas (ros2msg) and encoding (cdr). A client gets
// serverInfo (capability "time"), one advertise of every channel, then for
// each subscription a Message Data frame per message and, as the run goes, a
// Time frame of the simulated clock before the messages of each new time.
//
// The run thread never waits for a client: each client has a queue of at
// most kClientQueueBytes that its own sender thread writes out. A message
// that does not fit is dropped for that client (with a status warning once
// per episode), so a client that reads slowly or never loses messages and
// nothing else. A message nobody subscribed to is not encoded at all.
//
// Clients may send subscribe and unsubscribe (JSON text, one frame of at most
// kMaxClientMessageBytes); anything else gets a status error and changes
// nothing. A fragmented, oversized or extended frame closes that client.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "civet_listener.h"
#include "ugv_mcap/message_sink.h"

namespace ugv_view {

inline constexpr int kMaxFoxgloveClients = 8;
inline constexpr std::size_t kClientQueueBytes = 8u << 20;
inline constexpr std::size_t kMaxClientMessageBytes = 65536;
// A browser page of the Foxglove web app.
inline constexpr const char *kFoxgloveAppOrigin = "https://app.foxglove.dev";

struct FoxgloveServerOptions {
    ListenOptions listen;
    // Origins accepted besides kFoxgloveAppOrigin and pages of this server
    // (a client without an Origin is not a browser page and is accepted).
    std::vector<std::string> origins;
    std::string name = "ugv-run";  // serverInfo's name
};

class FoxgloveServer final : public ugv_mcap::MessageSink {
public:
    // Listens at once (a client connected before serve() gets its first
    // frames then); throws std::runtime_error saying why when it cannot.
    explicit FoxgloveServer(const FoxgloveServerOptions &options);
    ~FoxgloveServer() override;
    FoxgloveServer(const FoxgloveServer &) = delete;
    FoxgloveServer &operator=(const FoxgloveServer &) = delete;

    int port() const;
    std::string url() const;  // ws://ADDR:PORT/

    // Channels, before serve().
    std::uint16_t add_schema(std::string_view name, std::string_view encoding, std::string_view data) override;
    std::uint16_t add_channel(std::uint16_t schema_id, std::string_view topic, std::string_view message_encoding,
                              const Metadata &metadata) override;
    // The last message of `topic` is kept and sent to each new subscriber (a
    // topic written once, such as /origin).
    void latch(std::string_view topic);
    // Clients get serverInfo (naming `scenario` in its metadata) and the
    // channels from now on.
    void serve(const std::string &scenario);

    // The run side: messages (after a Time of their log time when it is new)
    // to the clients subscribed to the channel, and the simulated clock.
    bool wants(std::uint16_t channel_id) const override;
    void write_message(std::uint16_t channel_id, std::uint64_t log_time_ns, std::uint64_t publish_time_ns,
                       std::span<const std::uint8_t> data, std::uint32_t sequence) override;
    void set_time(std::uint64_t time_ns);
    int clients() const { return client_count_.load(std::memory_order_relaxed); }
    bool any_subscription() const;

    // The run is over: a status saying so, then waits (at most `timeout_s`)
    // until every client's queue has been written out.
    void finish(double timeout_s);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    std::atomic<int> client_count_{0};
    friend struct Impl;
};

}  // namespace ugv_view
