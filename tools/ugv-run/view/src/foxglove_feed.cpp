// foxglove_feed.cpp - the feed's options, its observer of the run and the
// plug-in that offers it to ugv-run.
#include "foxglove_feed.h"

#include <algorithm>
#include <cstdio>
#include <thread>

#include "plugin.h"
#include "view_cli.h"

namespace ugv_view {

// CLI11 writes the parsed values straight into these members, so this object must stay in place
// until parsing is done. Through needs(option) the other options are refused unless --foxglove is
// given too.
void FoxgloveCommandLine::add_to(CLI::App &app) {
    option = app.add_option("--foxglove", listen.port,
                            "serve the run live to Foxglove (Foxglove WebSocket protocol) on this TCP port (0: any "
                            "free port); the address is printed on standard error")
                 ->check(CLI::Range(0, 65535));
    app.add_option("--foxglove-bind", listen.bind_address, "numeric address the Foxglove feed listens on")
        ->default_val("127.0.0.1")
        ->needs(option);
    // CLI11 takes an empty string from a check as acceptance and other text as the error, which is
    // how host_name_problem answers.
    app.add_option("--foxglove-host", listen.host_names,
                   "a name (or address) besides the loopback ones under which the feed is reached, without the "
                   "port; repeatable (a non-loopback --foxglove-bind needs it)")
        ->check([](const std::string &name) { return host_name_problem(name); })
        ->needs(option);
    app.add_option("--foxglove-origin", origins,
                   "a browser page's origin (such as http://viewer.example:8080) that may connect besides the "
                   "Foxglove web app (https://app.foxglove.dev); repeatable")
        ->check([](const std::string &origin) -> std::string {
            // Where char is signed, non-ASCII bytes are negative and fail the first comparison;
            // where it is unsigned, they fail the second.
            const bool plain = !origin.empty() && origin.size() <= 200 &&
                               std::all_of(origin.begin(), origin.end(), [](char c) { return c > 0x20 && c < 0x7f; });
            return plain ? "" : "an origin of printable characters without spaces";
        })
        ->needs(option);
    app.add_option("--foxglove-wait", wait_s,
                   "with --foxglove: seconds to wait at step 0 for the first client (default: until one connects; "
                   "0: start at once)")
        ->check(CLI::Range(0.0, std::numeric_limits<double>::infinity()))
        ->needs(option);
}

namespace {

// Bounds the second wait in on_start, for a client that connects but does not subscribe.
constexpr auto kSubscriptionGrace = std::chrono::seconds(2);

FoxgloveServerOptions server_options(const FoxgloveCommandLine &options) {
    FoxgloveServerOptions server;
    server.listen = options.listen;
    server.origins = options.origins;
    return server;
}

}  // namespace

// The members are built in the order of their declaration: the server listens first, then the
// topic writer gets it as its sink, then the step writer gets the topic writer. latch() marks only
// channels that exist already, so it has to come after them.
FoxgloveFeed::FoxgloveFeed(const FoxgloveCommandLine &options, Pace pace, long every, const std::atomic<bool> *cancel)
    : server_(server_options(options)), topics_(server_), steps_(topics_, every), cancel_(cancel),
      wait_s_(options.wait_s), pace_(pace) {
    server_.latch("/origin");  // written once, at the start
    std::fprintf(stderr, "foxglove: %s\n", server_.url().c_str());
    std::fflush(stderr);
}

// The start records are written before serve(): nobody can be subscribed yet, but a latched
// channel keeps its message and hands it to later subscribers. After that this call may block,
// which holds the run at step 0.
void FoxgloveFeed::on_start(const ugv_run::Scenario &scenario, const ugv_run::CommandSource &, long) {
    steps_.write_start(scenario);
    server_.serve(scenario.name);
    if (wait_s_ > 0.0) {
        std::fprintf(stderr, "foxglove: waiting for a client before the first step\n");
        std::fflush(stderr);
        // wait_s_ is infinite by default, which a plain conversion to the clock's duration could
        // not represent.
        const Clock::time_point until = saturating_add(Clock::now(), wait_s_);
        const auto cancelled = [this] { return cancel_ != nullptr && cancel_->load(); };
        while (server_.clients() == 0 && Clock::now() < until && !cancelled()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Then for its first subscription, which follows the advertise within
        // a round trip (a client that subscribes to nothing gets its grace).
        const Clock::time_point grace = std::min(until, Clock::now() + kSubscriptionGrace);
        // This also ends when the last client leaves, and the run then starts without one.
        while (server_.clients() > 0 && !server_.any_subscription() && Clock::now() < grace && !cancelled()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
}

// Without clients the records are skipped, but the pacing below still applies. Writing comes
// before the hold, so a step's data is queued before the run sleeps.
void FoxgloveFeed::on_step(const ugv_run::StepRecords &records) {
    if (server_.clients() > 0) {
        if (records.step % steps_.truth_period() == 0) {
            // The cast comes before the multiplication, so the product is computed in 64 bits.
            server_.set_time(static_cast<std::uint64_t>(records.step) * ugv_run::kNsPerStep);
        }
        steps_.write_step(records);
    }
    if (pace_.pace && pace_.speed > 0.0) {
        // Reset here and not in on_start, so that time spent waiting for a client does not count
        // as a delay to catch up.
        if (records.step == 1) {
            pacer_.reset(0.0, pace_.speed);  // the pace starts with the first step
        }
        pacer_.hold(records.time_s, [this] { return cancel_ != nullptr && cancel_->load(); });
    }
}

// The run's end is held for at most one second while the clients' queues drain.
void FoxgloveFeed::on_end(const ugv_run::RunSummary &) { server_.finish(1.0); }

namespace {

class FoxglovePlugin final : public ugv_run::Plugin {
public:
    // get_option throws when --every is not registered, so the options of the run must be added
    // before this plug-in's. The exclusion of the replay option is set only if that option exists
    // by now.
    CLI::Option *add_options(CLI::App &app) override {
        options_.add_to(app);
        every_ = app.get_option("--every");
        ViewCommandLine &view = view_command_line();
        view.feed_option = options_.option;  // --speed serves the feed too
        if (view.replay_option != nullptr) {
            options_.option->excludes(view.replay_option);
        }
        return options_.option;
    }

    std::string validate(std::size_t scenarios) const override {
        return scenarios > 1 ? "one scenario at a time" : "";
    }

    // Listens at once; throws std::runtime_error when it cannot.
    std::unique_ptr<ugv_run::RunObserver> make_observer(const std::atomic<bool> *cancel) override {
        const ViewCommandLine &view = view_command_line();
        FoxgloveFeed::Pace pace;
        // A count of 0 means the view was not asked for on the command line, so the feed has to
        // keep the pace itself.
        pace.pace = view.view_option == nullptr || view.view_option->count() == 0;  // else the view paces
        pace.speed = view.speed;
        // every_ is converted here because its value exists only after parsing.
        return std::make_unique<FoxgloveFeed>(options_, pace, every_->as<long>(), cancel);
    }

private:
    FoxgloveCommandLine options_;
    CLI::Option *every_ = nullptr;
};

}  // namespace

}  // namespace ugv_view

// A function-local static is built on the first call and lives until the program ends, so the
// option pointers and bound members in it stay valid through parsing and the run.
ugv_run::Plugin &ugv_run::foxglove_plugin() {
    static ugv_view::FoxglovePlugin plugin;
    return plugin;
}
