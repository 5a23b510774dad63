// unavailable_plugins.cpp - the plug-ins of a build that has none of them (the
// Windows build: no socket links to the autopilots, no process launcher for
// them, no web server for the view and the Foxglove feed). Each stand-in takes the options that ask
// for its plug-in, so that they are refused by name ("not in this build",
// exit status 2) instead of as unknown options.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include "plugin.h"

namespace ugv_run {
namespace {

constexpr int kExitBadInput = 2;

class UnavailablePlugin final : public Plugin {
public:
    UnavailablePlugin(std::initializer_list<const char *> options, bool wanted_by_autopilot_table)
        : names_(options.begin(), options.end()), wanted_by_autopilot_table_(wanted_by_autopilot_table) {}

    CLI::Option *add_options(CLI::App &app) override {
        for (const std::string &name : names_) {
            // Takes a value when given one, so that any use of the option
            // reaches the refusal.
            options_.push_back(app.add_option(name, value_, "not in this build")->expected(0, 1));
        }
        return options_.front();
    }

    // Asked for on the command line: refused before anything else.
    bool replaces_run() const override { return asked() != nullptr; }
    int serve_instead(const std::vector<std::string> &, const std::atomic<bool> *) override {
        std::fprintf(stderr, "ugv-run: %s: not in this build\n", asked()->get_name().c_str());
        return kExitBadInput;
    }

    // A scenario's [autopilot] table asks for the autopilot without an option.
    bool wanted_by(const Scenario &scenario) const override {
        return wanted_by_autopilot_table_ && scenario.autopilot.has_value();
    }
    std::unique_ptr<CommandSource> make_source(const Scenario &, const std::filesystem::path &,
                                               const std::atomic<bool> *) override {
        throw std::runtime_error("the scenario's [autopilot] table: starting an autopilot is not in this build");
    }

private:
    const CLI::Option *asked() const {
        for (const CLI::Option *option : options_) {
            if (option->count() > 0) {
                return option;
            }
        }
        return nullptr;
    }

    std::vector<std::string> names_;
    bool wanted_by_autopilot_table_;
    std::vector<CLI::Option *> options_;
    std::string value_;
};

}  // namespace

Plugin &mavlink_plugin() {
    static UnavailablePlugin plugin({"--mavlink-listen"}, false);
    return plugin;
}

Plugin &ardupilot_plugin() {
    static UnavailablePlugin plugin({"--ardupilot"}, false);
    return plugin;
}

Plugin &autopilot_plugin() {
    static UnavailablePlugin plugin({"--autopilot", "--mission", "--autopilot-dir"}, true);
    return plugin;
}

Plugin &view_plugin() {
    static UnavailablePlugin plugin({"--view", "--replay"}, false);
    return plugin;
}

Plugin &foxglove_plugin() {
    static UnavailablePlugin plugin({"--foxglove"}, false);
    return plugin;
}

}  // namespace ugv_run
