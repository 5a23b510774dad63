// view_server.cpp - civetweb handlers, the pages and their sender threads.
#include "view_server.h"

#include <civetweb.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "pacer.h"
#include "view_assets.h"

namespace ugv_view {
namespace {

constexpr auto kFrameInterval = std::chrono::microseconds(16667);  // 60 messages per second at most
constexpr std::size_t kMaxCommandBytes = 64;      // longest page command accepted
// This is 262144 frames; at 50 per simulated second the first thinning comes after about 87
// minutes of model time.
constexpr std::size_t kHistoryCapacity = 1u << 18;  // frames kept for replay before thinning
constexpr std::size_t kMaxSamplesPerMessage = 240;
// Higher than the limit above because one message has to carry the whole trail: a full history
// goes out with every 66th frame, 3972 points.
constexpr std::size_t kMaxSamplesOnReset = 4000;
// Each page holds a worker thread while connected; the rest serve page loads
// and outlast half-open connections (see civet_listener.h).
constexpr int kWorkerThreads = 64;

// Parses "WORD" or "WORD NUMBER"; false for anything else.
bool parse_command(std::string_view text, std::string_view &word, double &number, bool &has_number) {
    // `word` is a view into `text` and lives no longer than it. "speed 2" gives the word speed and
    // the number 2, "pause" a word alone; without a space, substr takes the whole text.
    const std::size_t space = text.find(' ');
    word = text.substr(0, space);
    has_number = space != std::string_view::npos;
    if (!has_number) {
        return !word.empty();
    }
    const std::string_view rest = text.substr(space + 1);
    const auto result = std::from_chars(rest.data(), rest.data() + rest.size(), number);
    // The number must reach the end of the text, so "seek 1.5x" is refused. from_chars also reads
    // "inf" and "nan", hence the test for a finite value.
    return result.ec == std::errc() && result.ptr == rest.data() + rest.size() && std::isfinite(number);
}

}  // namespace

// One connected page. The server's list and the sender thread each hold a shared_ptr, and the
// connection carries a plain pointer, so the object must stay in one of them while the connection
// can still call back.
struct Client {
    mg_connection *conn = nullptr;
    std::thread sender;
    bool closed = false;  // under the server's mutex
    bool has_end = false; // the end of the run has been sent (under the mutex)
    // Playback of a finished run, per page (under the server's mutex).
    bool paused = false;
    double speed = 1.0;
    // Model time the page has reached in the replay. A seek may store any finite number here;
    // build_messages brings it into the range of the history.
    double cursor_s = 0.0;
    // Asks for the whole trail again on the next tick, even if the cursor lands on the frame
    // already shown.
    bool seek_pending = false;
    bool pausing = false;  // this page asked for the live run's pause (under the mutex)
};

// State shared by the run's thread, the web server's workers and one sender per page. The fields
// from run_message on are guarded by the mutex. Those before it are set in the server's
// constructor before the handlers are registered, and are read without it.
struct ViewServer::Impl {
    ViewServer &owner;
    mg_context *context = nullptr;
    int port = 0;
    std::string url;
    HostGuard guard;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;  // pages, pause, frames
    std::string run_message;
    ViewFrame latest;
    // Counts published frames, so a sender can tell whether `latest` is new to its page without
    // comparing frames.
    std::uint64_t latest_sequence = 0;
    double realtime_factor = 0.0;
    // Must be in order of time: the replay finds its frame by binary search.
    std::vector<ViewFrame> history;
    std::uint64_t history_epoch = 0;   // bumped when the history is thinned or replaced
    std::size_t record_stride = 1;     // keep one frame in this many (doubles on thinning)
    std::size_t record_count = 0;
    bool ended = false;
    bool live = true;
    std::vector<std::shared_ptr<Client>> clients;
    int connecting = 0;                // handshakes between connect and ready

    explicit Impl(ViewServer &server) : owner(server) {}

    void sender_loop(const std::shared_ptr<Client> &client);
    void handle_command(Client &client, std::string_view text);
    // The live run is paused while any page that asked for it is connected.
    void update_pause();
    // Messages for one tick of one page, built under the mutex.
    struct Progress {
        bool described = false;
        bool end_sent = false;
        // No real epoch has this value, so the first tick always finds a difference and sends the
        // full history.
        std::uint64_t epoch = ~std::uint64_t{0};
        std::uint64_t sequence = 0;
        std::size_t samples_sent = 0;  // history frames already sent as samples
        std::size_t frame_index = ~std::size_t{0};
        PlaybackState state;
        Clock::time_point last_tick = Clock::now();
    };
    void build_messages(Client &client, Progress &progress, std::vector<std::string> &out);
};

namespace {

int handle_http(mg_connection *conn, void *data) {
    const auto *impl = static_cast<const ViewServer::Impl *>(data);
    const mg_request_info *info = mg_get_request_info(conn);
    if (!impl->guard.host_allowed(header_of(info, "Host"))) {
        mg_send_http_error(conn, 403, "this server is reached as %s\n", impl->url.c_str());
        return 403;
    }
    const std::string_view method = info->request_method != nullptr ? info->request_method : "";
    if (method != "GET" && method != "HEAD") {
        mg_send_http_error(conn, 405, "%s", "the view serves GET requests only\n");
        return 405;
    }
    // URL decoding is off: the path is matched as sent, so an encoded or dotted
    // spelling of an asset is not found either.
    std::string_view path = info->local_uri_raw != nullptr ? info->local_uri_raw : "";
    if (path == "/") {
        path = "/index.html";
    }
    const ViewAsset *asset = find_view_asset(path);
    if (asset == nullptr) {
        mg_send_http_error(conn, 404, "%s", "not found\n");
        return 404;
    }
    mg_response_header_start(conn, 200);
    // The copy gives a terminated string for c_str(), which a string_view does not promise.
    std::string type(asset->mime_type);
    if (type.starts_with("text/")) {
        type += "; charset=utf-8";
    }
    mg_response_header_add(conn, "Content-Type", type.c_str(), -1);
    const std::string length = std::to_string(asset->size);
    mg_response_header_add(conn, "Content-Length", length.c_str(), -1);
    // The browser may keep a copy but must ask before using it, so a page from an earlier build is
    // not mixed with newer scripts.
    mg_response_header_add(conn, "Cache-Control", "no-cache", -1);
    mg_response_header_add(conn, "X-Content-Type-Options", "nosniff", -1);
    mg_response_header_send(conn);
    // HEAD gets the same headers, length included, but no body.
    if (method == "GET") {
        mg_write(conn, asset->data, asset->size);
    }
    return 200;
}

// A nonzero return makes civetweb refuse the connection. Each accepted one is counted in
// `connecting` until on_ws_ready or on_ws_close takes it back.
int on_ws_connect(const mg_connection *conn, void *data) {
    auto *impl = static_cast<ViewServer::Impl *>(data);
    const mg_request_info *info = mg_get_request_info(conn);
    // A page of another site in the same browser must not drive the run: the
    // Host must name this server as it is reached, and a browser's Origin be
    // a page of it (tools without one may connect).
    const char *origin = header_of(info, "Origin");
    if (!impl->guard.host_allowed(header_of(info, "Host")) ||
        (origin != nullptr && !impl->guard.is_own_origin(origin))) {
        return 1;
    }
    std::lock_guard lock(impl->mutex);
    // Handshakes under way count as pages, so several arriving together cannot pass the limit
    // between them.
    if (static_cast<int>(impl->clients.size()) + impl->connecting >= kMaxPages) {
        return 1;
    }
    ++impl->connecting;
    return 0;
}

void on_ws_ready(mg_connection *conn, void *data) {
    auto *impl = static_cast<ViewServer::Impl *>(data);
    auto client = std::make_shared<Client>();
    client->conn = conn;
    {
        // Both changes fall under one lock, so the sum tested in on_ws_connect stays the same as
        // the handshake becomes a page.
        std::lock_guard lock(impl->mutex);
        --impl->connecting;
        impl->clients.push_back(client);
    }
    mg_set_user_connection_data(conn, client.get());
    client->sender = std::thread([impl, client] { impl->sender_loop(client); });
    impl->changed.notify_all();
}

int on_ws_data(mg_connection *conn, int bits, char *data, std::size_t length, void *cbdata) {
    auto *impl = static_cast<ViewServer::Impl *>(cbdata);
    auto *client = static_cast<Client *>(mg_get_user_connection_data(conn));
    // `bits` is the first byte of the frame: the low four bits are the opcode, 0x80 marks the
    // final fragment and 0x70 the extension bits. A complete text frame is 0x81. Returning 0
    // closes the connection, 1 keeps it open.
    const int opcode = bits & 0x0f;
    if (opcode == MG_WEBSOCKET_OPCODE_PING || opcode == MG_WEBSOCKET_OPCODE_PONG) {
        return 1;
    }
    // Only short text commands in one frame without extension bits; anything
    // else ends this page.
    if (client == nullptr || opcode != MG_WEBSOCKET_OPCODE_TEXT || (bits & 0x80) == 0 || (bits & 0x70) != 0 ||
        length > kMaxCommandBytes) {
        return 0;
    }
    // The data carries no terminating zero, so the length has to go with it.
    impl->handle_command(*client, std::string_view(data, length));
    return 1;
}

// Takes the page off the list under the mutex but joins its sender after letting go of it. The
// sender needs the same mutex to see `closed`, so a join inside the lock would never return.
void on_ws_close(const mg_connection *conn, void *data) {
    auto *impl = static_cast<ViewServer::Impl *>(data);
    auto *raw = static_cast<Client *>(mg_get_user_connection_data(conn));
    std::shared_ptr<Client> client;
    {
        std::lock_guard lock(impl->mutex);
        if (raw == nullptr) {
            // Closed during the handshake.
            impl->connecting = std::max(0, impl->connecting - 1);
            return;
        }
        const auto it = std::find_if(impl->clients.begin(), impl->clients.end(),
                                     [raw](const auto &c) { return c.get() == raw; });
        if (it == impl->clients.end()) {
            return;
        }
        client = *it;
        impl->clients.erase(it);
        client->closed = true;
        // A page that leaves takes its pause request with it; otherwise the run could stay paused
        // with nobody there to resume it.
        impl->update_pause();
    }
    impl->changed.notify_all();
    // The connection stays valid until this returns: let the sender finish with it.
    if (client->sender.joinable()) {
        client->sender.join();
    }
}

// A nonzero return tells civetweb that the message has been dealt with, so it writes no log of its
// own.
int quiet_log(const mg_connection *, const char *) { return 1; }

}  // namespace

// The same words act on two things. During a live run, pause, resume and speed change the one run
// that all pages watch; once it has ended they change only this page's own playback. Seek is
// ignored until then.
void ViewServer::Impl::handle_command(Client &client, std::string_view text) {
    std::string_view word;
    double number = 0.0;
    bool has_number = false;
    if (!parse_command(text, word, number, has_number)) {
        return;  // not a command: ignored
    }
    std::lock_guard lock(mutex);
    if (word == "pause" && !has_number) {
        if (ended) {
            client.paused = true;
        } else {
            client.pausing = true;
            update_pause();
        }
    } else if (word == "resume" && !has_number) {
        if (ended) {
            client.paused = false;
        } else {
            // Any page may resume for all: each request is cleared, as a single one left over
            // would keep the run paused.
            for (const auto &c : clients) {
                c->pausing = false;
            }
            update_pause();
        }
    } else if (word == "speed" && has_number && speed_accepted(number)) {
        if (ended) {
            client.speed = number;
        } else {
            // LiveView::on_step reads this at its next look and restarts its pacer.
            owner.speed_.store(number);
        }
    } else if (word == "seek" && has_number && ended) {
        client.cursor_s = number;
        client.seek_pending = true;
    }
    changed.notify_all();
}

// Call with the mutex held. Once the run has ended the result is false whatever the pages asked
// for. The notification wakes wait_while_paused, so a resume need not wait for its next poll.
void ViewServer::Impl::update_pause() {
    const bool any = !ended && std::any_of(clients.begin(), clients.end(), [](const auto &c) { return c->pausing; });
    owner.paused_.store(any);
    changed.notify_all();
}

// Call with the mutex held. The run message comes first, then samples and a frame: from the newest
// state while the run is live, from the page's own cursor once it has ended.
void ViewServer::Impl::build_messages(Client &client, Progress &p, std::vector<std::string> &out) {
    const Clock::time_point now = Clock::now();
    const double elapsed = std::chrono::duration<double>(now - p.last_tick).count();
    // Updated on every tick, also while paused, so resuming moves the cursor by one tick and not
    // by the length of the pause.
    p.last_tick = now;
    if (!p.described) {
        if (run_message.empty()) {
            return;
        }
        out.push_back(run_message);
        p.described = true;
    }
    const auto append_samples = [&](std::size_t first, std::size_t end, bool reset) {
        // An empty range is still sent on a reset, because the page must drop its old trail.
        if (end <= first && !reset) {
            return;
        }
        const std::size_t count = end > first ? end - first : 0;
        const std::size_t limit = reset ? kMaxSamplesOnReset : kMaxSamplesPerMessage;
        // Division rounded up, so the points stay within the limit: 4000 frames on a reset give
        // stride 1, 4001 give stride 2.
        const std::size_t stride = std::max<std::size_t>(1, (count + limit - 1) / limit);
        std::string message;
        append_samples_message(message, history, first, end, stride, reset);
        out.push_back(std::move(message));
    };

    if (!ended) {
        // After a thinning samples_sent no longer points at the same frames, so the page starts
        // over with the whole history.
        if (p.epoch != history_epoch) {
            append_samples(0, history.size(), true);
            p.epoch = history_epoch;
        } else {
            append_samples(p.samples_sent, history.size(), false);
        }
        p.samples_sent = history.size();
        const PlaybackState state{realtime_factor, owner.speed(), owner.paused(), false};
        // The real-time factor needs no test of its own, since it changes only together with the
        // sequence. While the run stands paused nothing more is sent after the first frame.
        if (latest_sequence != p.sequence || state.paused != p.state.paused || state.speed != p.state.speed) {
            std::string message;
            append_frame_message(message, latest, state);
            out.push_back(std::move(message));
            p.sequence = latest_sequence;
            p.state = state;
        }
        return;
    }

    // Without frames there is no start or end time to send and no frame to show, so the page gets
    // only the run message.
    if (history.empty()) {
        return;
    }
    const double first_time = history.front().time_s;
    const double end_time = history.back().time_s;
    if (!p.end_sent) {
        std::string message = "{\"type\":\"end\",\"start\":";
        append_json_number(message, first_time);
        message += ",\"end\":";
        append_json_number(message, end_time);
        message += '}';
        out.push_back(std::move(message));
        p.end_sent = true;
        // A finished live run stays at its last frame; a saved run plays from the start.
        client.cursor_s = live ? end_time : first_time;
        client.paused = live;
        client.seek_pending = true;
    }
    if (!client.paused) {
        // Speed 0 (as fast as possible) replays at 100 times real time.
        client.cursor_s += elapsed * (client.speed > 0.0 ? client.speed : 100.0);
    }
    client.cursor_s = std::clamp(client.cursor_s, first_time, end_time);
    // Finds the first frame later than the cursor and steps back one. With frames at 0, 0.02 and
    // 0.04 s and the cursor at 0.03 that is frame 1. The clamp above keeps the cursor at or after
    // the first frame, so the subtraction cannot go below 0.
    const auto after = std::upper_bound(history.begin(), history.end(), client.cursor_s,
                                        [](double t, const ViewFrame &f) { return t < f.time_s; });
    const std::size_t index = static_cast<std::size_t>(after - history.begin()) - 1;
    // The page's trail can be extended only if it is the beginning of the new one. After a seek, a
    // change of history or a step backwards, and on the first tick, it is sent afresh up to the
    // cursor.
    if (client.seek_pending || p.epoch != history_epoch || index < p.frame_index || p.frame_index == ~std::size_t{0}) {
        append_samples(0, index + 1, true);
        client.seek_pending = false;
        p.epoch = history_epoch;
    } else if (index > p.frame_index) {
        append_samples(p.frame_index + 1, index + 1, false);
    }
    const PlaybackState state{client.paused ? 0.0 : client.speed, client.speed, client.paused, true};
    // At speed 1 there are more ticks than recorded frames, 60 against 50 a second, so some ticks
    // stay on the same frame and send nothing.
    if (index != p.frame_index || state.paused != p.state.paused || state.speed != p.state.speed) {
        std::string message;
        append_frame_message(message, history[index], state);
        out.push_back(std::move(message));
        p.frame_index = index;
        p.state = state;
    }
}

// Messages are built under the mutex but written without it, so a slow connection holds up its own
// page and not the run, which takes the same mutex in publish() and record().
void ViewServer::Impl::sender_loop(const std::shared_ptr<Client> &client) {
    Progress progress;
    std::vector<std::string> messages;
    Clock::time_point next = Clock::now();
    for (;;) {
        messages.clear();
        {
            std::unique_lock lock(mutex);
            if (client->closed) {
                return;
            }
            build_messages(*client, progress, messages);
        }
        for (const std::string &message : messages) {
            if (mg_websocket_write(client->conn, MG_WEBSOCKET_OPCODE_TEXT, message.data(), message.size()) <= 0) {
                std::lock_guard lock(mutex);
                client->closed = true;  // the connection closes; its close handler removes the page
                return;
            }
        }
        // Set after the writes, not when the message is built: LiveView may stop the server as
        // soon as every page has this. The last frame goes out in the same batch as the end
        // message.
        if (progress.end_sent && !client->has_end) {
            std::lock_guard lock(mutex);
            client->has_end = true;
            changed.notify_all();
        }
        // Counted from the previous due time, so the time spent building and writing does not
        // stretch the interval.
        next += kFrameInterval;
        const Clock::time_point now = Clock::now();
        if (next < now) {
            next = now;  // a page that fell behind gets the newest state, not a backlog
        }
        std::unique_lock lock(mutex);
        // The condition is `closed` alone, so the other notifications do not send messages ahead
        // of the tick.
        changed.wait_until(lock, next, [&] { return client->closed; });
    }
}

ViewServer::ViewServer(const ViewServerOptions &options) : impl_(std::make_unique<Impl>(*this)) {
    speed_.store(options.speed);
    mg_init_library(0);
    mg_callbacks callbacks{};
    callbacks.log_message = quiet_log;
    CivetServer server;
    try {
        server = start_civet_server(options.listen, "--view", kWorkerThreads, callbacks, impl_.get());
    } catch (...) {
        // The destructor does not run when the constructor throws, so the library is released
        // here.
        mg_exit_library();
        throw;
    }
    impl_->context = server.context;
    impl_->port = server.port;
    impl_->url = server.url;
    // Made only after the start because a requested port 0 is replaced by the one actually opened.
    // The handlers come last, since they read the guard and the address from their first call on.
    impl_->guard = HostGuard(options.listen, server.port);
    mg_set_request_handler(impl_->context, "/", handle_http, impl_.get());
    mg_set_websocket_handler(impl_->context, "/ws", on_ws_connect, on_ws_ready, on_ws_data, on_ws_close, impl_.get());
}

// The flags are set first so that the senders stop by themselves. The lock must be released before
// mg_stop, because the close handlers take it as they remove their pages.
ViewServer::~ViewServer() {
    {
        std::lock_guard lock(impl_->mutex);
        for (const auto &client : impl_->clients) {
            client->closed = true;
        }
    }
    impl_->changed.notify_all();
    mg_stop(impl_->context);  // closes every page; the close handlers join the senders
    mg_exit_library();
}

int ViewServer::port() const { return impl_->port; }
std::string ViewServer::url() const { return impl_->url; }

// Each page is sent this once, on the first tick that finds it set; a later call reaches only
// pages that have not had one.
void ViewServer::describe(std::string run_message) {
    std::lock_guard lock(impl_->mutex);
    impl_->run_message = std::move(run_message);
}

// Replaces the previous frame rather than queueing it: pages pick up the newest on their own tick,
// so the run never waits for them.
void ViewServer::publish(const ViewFrame &frame, double realtime_factor) {
    std::lock_guard lock(impl_->mutex);
    impl_->latest = frame;
    impl_->realtime_factor = realtime_factor;
    ++impl_->latest_sequence;
}

void ViewServer::record(const ViewFrame &frame) {
    std::lock_guard lock(impl_->mutex);
    Impl &s = *impl_;
    // With stride 2 the calls counted 0, 2, 4 are kept and those in between dropped.
    if (s.record_count++ % s.record_stride != 0) {
        return;
    }
    if (s.history.size() >= kHistoryCapacity) {
        // Thin to every second frame and keep half as many from now on.
        std::size_t kept = 0;
        for (std::size_t i = 0; i < s.history.size(); i += 2) {
            // `kept` never runs ahead of i, so the frames can be moved down in place.
            s.history[kept++] = s.history[i];
        }
        s.history.resize(kept);
        s.record_stride *= 2;
        // The frame being added counts as number 0 of the new stride. The last one kept was at
        // index 262142 and this one would be 262144, so the spacing of two carries on.
        s.record_count = 1;
        ++s.history_epoch;
    }
    s.history.push_back(frame);
}

// The frames must be in order of time. Clearing `live` makes each page play from the start instead
// of standing at the end.
void ViewServer::set_history(std::vector<ViewFrame> frames) {
    std::lock_guard lock(impl_->mutex);
    impl_->history = std::move(frames);
    impl_->live = false;
    ++impl_->history_epoch;
}

void ViewServer::finish() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->ended = true;
    }
    // Cleared after `ended` is set: from then on update_pause can only store false, so no late
    // request can pause the finished run.
    paused_.store(false);
    impl_->changed.notify_all();
}

void ViewServer::wait_until_pages_have_end(double timeout_s) const {
    std::unique_lock lock(impl_->mutex);
    impl_->changed.wait_for(lock, std::chrono::duration<double>(timeout_s), [this] {
        return std::all_of(impl_->clients.begin(), impl_->clients.end(), [](const auto &c) { return c->has_end; });
    });
}

// Pages still in their handshake are not counted, so on_start goes on waiting until one is really
// connected.
int ViewServer::pages() const {
    std::lock_guard lock(impl_->mutex);
    return static_cast<int>(impl_->clients.size());
}

void ViewServer::wait_while_paused(const std::atomic<bool> *cancel) const {
    std::unique_lock lock(impl_->mutex);
    while (paused_.load() && !(cancel != nullptr && cancel->load())) {
        // Nobody signals `changed` when `cancel` is set, so the wait is cut into pieces of 100 ms
        // to look at it.
        impl_->changed.wait_for(lock, std::chrono::milliseconds(100));
    }
}

}  // namespace ugv_view
