// view_cli.cpp - the view options, the live observer, the replay front end and
// the plug-in that offers them to ugv-run.
#include "view_cli.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "plugin.h"
#include "run_folder.h"

namespace ugv_view {
namespace {

constexpr long kHistoryEverySteps = 20;  // 50 history frames per simulated second
// About 60 frames a second by the wall clock, not by model time, so a fast run passes many steps
// between two frames.
constexpr auto kPublishInterval = std::chrono::microseconds(16667);

ViewServerOptions server_options(const ViewCommandLine &options) {
    ViewServerOptions server;
    server.listen = options.listen;
    server.speed = options.speed;
    return server;
}

// Polls ten times a second. With a null `cancel` the loop has no exit, so only the end of the
// process stops the serving.
void wait_for_cancel(const std::atomic<bool> *cancel) {
    while (cancel == nullptr || !cancel->load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace

// --view is registered first because the other options name it in needs(). The check of --speed
// captures `this`, so this object must stay where it is for as long as `app` may parse.
void ViewCommandLine::add_to(CLI::App &app) {
    view_option = app.add_option("--view", listen.port,
                                 "serve a live 3-D view of the run in the browser on this TCP port (0: any free "
                                 "port); the address is printed on standard error")
                      ->check(CLI::Range(0, 65535));
    app.add_option("--view-bind", listen.bind_address, "numeric address the view listens on")
        ->default_val("127.0.0.1")
        ->needs(view_option);
    app.add_option("--view-host", listen.host_names,
                   "a name (or address) besides the loopback ones under which the view is reached, as the "
                   "browser's address bar has it, without the port; repeatable (a non-loopback --view-bind needs "
                   "it: requests that name the server otherwise are refused)")
        ->check([](const std::string &name) { return host_name_problem(name); })
        ->needs(view_option);
    // Checked once the whole command line is read (the default is set before the check).
    app.add_option("--speed", speed,
                   "with --view or --foxglove: pace of the run, times real time (0: as fast as possible; else "
                   "0.001 to 1e6)")
        ->default_val(1.0)
        ->check([this](const std::string &text) -> std::string {
            // The counts are read when the check runs, not when it is registered. feed_option
            // stays null when nothing has registered --foxglove, and then --view alone decides.
            if (view_option->count() == 0 && (feed_option == nullptr || feed_option->count() == 0)) {
                return "needs --view or --foxglove";
            }
            double value = 0.0;
            try {
                value = std::stod(text);
            } catch (const std::exception &) {
                // Reached for text without a leading number and for a number outside the range of
                // double: stod throws in both cases.
                return "not a number: " + text;
            }
            // CLI11 takes an empty string as valid and other text as the error to show.
            return speed_accepted(value) ? "" : "0 (as fast as possible) or 0.001 to 1e6 times real time";
        });
    app.add_option("--view-wait", wait_s,
                   "with --view: seconds to wait at step 0 for the first page (default: until one connects; "
                   "0: start at once)")
        ->check(CLI::Range(0.0, std::numeric_limits<double>::infinity()))
        ->needs(view_option);
    app.add_flag("--view-exit", exit_with_run, "with --view: stop serving when the run ends")->needs(view_option);
    replay_option = app.add_option("--replay", replay_folder,
                                   "serve the saved run folder RUN_DIR in the view (with --view PORT) instead of "
                                   "running a scenario")
                        ->needs(view_option);
}

// The server listens from the initializer list on, so a port that cannot be opened throws here,
// before the run starts. The address is flushed at once so that it can be opened while on_start
// waits for a page.
LiveView::LiveView(const ViewCommandLine &options, const std::atomic<bool> *cancel)
    : server_(server_options(options)), cancel_(cancel), wait_s_(options.wait_s),
      exit_with_run_(options.exit_with_run) {
    std::fprintf(stderr, "view: %s\n", server_.url().c_str());
    std::fflush(stderr);
}

// The body runs before the members are destroyed, so server_ goes on serving while this waits.
// Without on_end, as when the run broke off, ended_ is false and there is no wait.
LiveView::~LiveView() {
    if (!ended_ || (cancel_ != nullptr && cancel_->load())) {
        return;
    }
    if (exit_with_run_) {
        // Returns as soon as each connected page has been sent the end, and at once when there is
        // none; one second is the limit.
        server_.wait_until_pages_have_end(1.0);  // the last frame reaches the pages
        return;
    }
    std::fflush(stdout);
    std::fprintf(stderr, "view: run over; replay at %s until Ctrl-C\n", server_.url().c_str());
    std::fflush(stderr);
    wait_for_cancel(cancel_);
}

// `source` is kept by address and asked for its waypoint in on_step and on_end, so it must outlive
// the run. The description goes first: a page is sent nothing until there is one.
void LiveView::on_start(const ugv_run::Scenario &scenario, const ugv_run::CommandSource &source, long total_steps) {
    source_ = &source;
    server_.describe(describe_run(scenario, true, static_cast<double>(total_steps) * UGV_STEP_SIZE_S, source.name()));
    // The initial pose, before the first step.
    ViewFrame initial;
    initial.north_m = scenario.initial.north_m;
    initial.east_m = scenario.initial.east_m;
    initial.down_m = scenario.initial_down_m();
    // A turn about the down axis needs only q0 and q3, the cosine and sine of half the angle. A
    // yaw of 90 degrees gives a half angle of 0.785 rad and 0.707 for both.
    const double half_yaw = scenario.initial.yaw_deg * 0.017453292519943295 / 2.0;
    initial.quaternion[0] = static_cast<float>(std::cos(half_yaw));
    initial.quaternion[3] = static_cast<float>(std::sin(half_yaw));
    initial.yaw_rad = static_cast<float>(2.0 * half_yaw);
    initial.heading_deg = ugv_run::heading_deg_of(initial.yaw_rad);
    // Down is positive downwards, hence the minus: an origin at 100 m and a down of -2 m give 102
    // m.
    initial.true_altitude_m = scenario.origin.altitude_m - initial.down_m;
    initial.target_waypoint = source.target_waypoint();
    // Published for the pages that are watching now, and recorded so that the trail and the later
    // replay begin at the starting pose.
    server_.publish(initial, 0.0);
    server_.record(initial);
    if (wait_s_ > 0.0) {
        std::fprintf(stderr, "view: waiting for a page before the first step\n");
        std::fflush(stderr);
        // The default wait is infinite, which no time_point can hold, so a plain addition will not
        // do here.
        const Clock::time_point until = saturating_add(Clock::now(), wait_s_);
        while (server_.pages() == 0 && Clock::now() < until && !(cancel_ != nullptr && cancel_->load())) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
}

void LiveView::on_step(const ugv_run::StepRecords &records) {
    if (last_records_ == nullptr) {
        // The pace starts with the first step, once every observer has had
        // its start (the Foxglove feed may wait for its client after the view).
        const Clock::time_point now = Clock::now();
        last_publish_ = now;
        rate_wall_ = now;
        rate_time_s_ = 0.0;
        pacer_.reset(0.0, server_.speed());
    }
    // on_end reads the last step through this pointer, so the caller's records must still be there
    // when the run ends.
    last_records_ = &records;
    // This stands before the early return below on purpose. After it, a run at speed 0 would
    // record only steps divisible by both 16 and 20, one in 80 instead of one in 20.
    if (records.step % kHistoryEverySteps == 0) {
        server_.record(frame_of(records, source_->target_waypoint()));
    }
    double speed = server_.speed();
    // As fast as possible: look at the clock only every 16 steps.
    if (speed == 0.0 && (records.step & 15) != 0 && !server_.paused()) {
        return;
    }
    const double time_s = records.time_s;
    if (server_.paused()) {
        // Shows the very step the run stands at; the last regular frame may be up to one publish
        // interval old.
        server_.publish(frame_of(records, source_->target_waypoint()), 0.0);
        server_.wait_while_paused(cancel_);
        // The speed may have been changed during the pause, so it is read again. Pacer and rate
        // both restart from this step, or the paused time would be caught up afterwards and would
        // drag down the real-time factor.
        speed = server_.speed();
        pacer_.reset(time_s, speed);
        rate_wall_ = Clock::now();
        rate_time_s_ = time_s;
    }
    // Restarting at the present model time applies a new speed to the coming steps only, not to
    // the time already run.
    if (speed != pacer_.speed()) {
        pacer_.reset(time_s, speed);
    }
    // A new speed, a pause or Ctrl-C acts at once.
    const Clock::time_point now = pacer_.hold(time_s, [&] {
        // This only cuts the wait short; the new speed or the pause itself is taken up by a later
        // call of on_step.
        return server_.speed() != speed || server_.paused() || (cancel_ != nullptr && cancel_->load());
    });
    if (now - last_publish_ >= kPublishInterval) {
        const double wall = std::chrono::duration<double>(now - rate_wall_).count();
        // Averaged over at least a quarter second to keep the number steady: 0.5 s of model time
        // in 0.25 s of wall time gives 2. Frames in between repeat the last value.
        if (wall >= 0.25) {
            realtime_factor_ = (time_s - rate_time_s_) / wall;
            rate_wall_ = now;
            rate_time_s_ = time_s;
        }
        server_.publish(frame_of(records, source_->target_waypoint()), realtime_factor_);
        last_publish_ = now;
    }
}

void LiveView::on_end(const ugv_run::RunSummary &) {
    // A run that ends at step 1010 was last recorded at 1000, so its final state is added here;
    // one that ends at 1000 has it already. This must precede finish(), after which pages take the
    // end time from the history.
    if (last_records_ != nullptr && last_records_->step % kHistoryEverySteps != 0) {
        server_.record(frame_of(*last_records_, source_->target_waypoint()));
    }
    ended_ = true;
    server_.finish();
}

int serve_replay(const ViewCommandLine &options, const std::atomic<bool> *cancel) {
    SavedRun run;
    try {
        // The folder is read before the port is opened, so a bad folder is reported without a
        // server ever having started.
        run = read_run_folder(options.replay_folder);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "ugv-run: --replay %s: %s\n", options.replay_folder.c_str(), error.what());
        return 2;
    }
    try {
        ViewServer server(server_options(options));
        // Taken before the frames are moved into the server below; back() must not be called on an
        // empty run.
        const double duration = run.frames.empty() ? 0.0 : run.frames.back().time_s;
        server.describe(describe_run(run.scenario, false, duration, run.command_source));
        server.set_history(std::move(run.frames));
        // Switches the pages to playback, so it follows set_history: the history must be complete
        // by then.
        server.finish();
        std::fprintf(stderr, "view: %s\nview: replay of %s until Ctrl-C\n", server.url().c_str(),
                     options.replay_folder.c_str());
        std::fflush(stderr);
        wait_for_cancel(cancel);
    } catch (const std::runtime_error &error) {
        std::fprintf(stderr, "ugv-run: --view: %s\n", error.what());
        return 2;
    }
    return 0;
}

namespace {

class ViewPlugin final : public ugv_run::Plugin {
public:
    CLI::Option *add_options(CLI::App &app) override {
        options_.add_to(app);
        return options_.view_option;
    }

    ViewCommandLine &options() { return options_; }

    // replay_option is null until add_options has run, so that call has to come first.
    bool replaces_run() const override { return options_.replay_option->count() > 0; }

    int serve_instead(const std::vector<std::string> &scenarios, const std::atomic<bool> *cancel) override {
        if (!scenarios.empty()) {
            std::fprintf(stderr, "ugv-run: --replay serves a saved run folder; it takes no SCENARIO\n");
            return 2;
        }
        return serve_replay(options_, cancel);
    }

    std::string validate(std::size_t scenarios) const override {
        return scenarios > 1 ? "one scenario at a time" : "";
    }

    // Listens at once; throws std::runtime_error when it cannot.
    std::unique_ptr<ugv_run::RunObserver> make_observer(const std::atomic<bool> *cancel) override {
        return std::make_unique<LiveView>(options_, cancel);
    }

private:
    ViewCommandLine options_;
};

}  // namespace

}  // namespace ugv_view

namespace ugv_view {
namespace {
// Built on the first call, so it does not depend on the order in which other statics are set up.
// view_plugin() and view_command_line() both reach this one object, which is how a feed_option set
// through one is seen by the check of --speed in the other.
ViewPlugin &the_view_plugin() {
    static ViewPlugin plugin;
    return plugin;
}
}  // namespace

ViewCommandLine &view_command_line() { return the_view_plugin().options(); }

}  // namespace ugv_view

ugv_run::Plugin &ugv_run::view_plugin() { return ugv_view::the_view_plugin(); }
