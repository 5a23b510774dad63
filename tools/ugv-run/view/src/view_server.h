// view_server.h - the web server of the live view (civetweb).
//
// Serves the page's own assets from a fixed table and one WebSocket, /ws. The
// run publishes its latest frame and a history sampled in simulated time; one
// sender thread per page sends at most 60 messages per wall-clock second, each
// built from the newest state, so a slow or stalled page only loses frames and
// never holds the run. Pages send small text commands: "pause", "resume",
// "speed X" (0 = as fast as possible) and, once the run is over, "seek T".
// A pause belongs to the pages that asked for it: "resume" from any page
// ends it, and so does the last of them leaving.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "civet_listener.h"
#include "view_frame.h"

namespace ugv_view {

struct ViewServerOptions {
    ListenOptions listen;
    double speed = 1.0;  // initial pace
};

inline constexpr int kMaxPages = 8;

class ViewServer {
public:
    // Listens at once; throws std::runtime_error saying why when it cannot.
    explicit ViewServer(const ViewServerOptions &options);
    ~ViewServer();
    ViewServer(const ViewServer &) = delete;
    ViewServer &operator=(const ViewServer &) = delete;

    int port() const;
    std::string url() const;  // http://ADDR:PORT/

    // The run side.
    void describe(std::string run_message);            // sent first to every page
    void publish(const ViewFrame &frame, double realtime_factor);  // the newest live frame
    void record(const ViewFrame &frame);              // appended to the history
    void set_history(std::vector<ViewFrame> frames);  // a saved run
    void finish();                                    // the run is over: pages may seek
    // Waits (at most `timeout_s`) until every page has been sent the end of the run.
    void wait_until_pages_have_end(double timeout_s) const;
    int pages() const;

    // What the pages asked of the live run.
    bool paused() const { return paused_.load(std::memory_order_relaxed); }
    double speed() const { return speed_.load(std::memory_order_relaxed); }
    // Blocks while paused (returns at once otherwise, or when `cancel` is set).
    void wait_while_paused(const std::atomic<bool> *cancel) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    std::atomic<bool> paused_{false};
    std::atomic<double> speed_{1.0};
    friend struct Impl;
};

}  // namespace ugv_view
