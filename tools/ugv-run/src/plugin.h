// plugin.h - the parts of ugv-run that drive or watch a run from outside its
// core: the command sources over an autopilot link, the live view and the
// live Foxglove feed.
//
// Each plug-in registers its own options, and main walks one table of them:
// add_options before the command line is parsed; then serve_instead for the
// plug-in that replaces_run (the view's replay); else, for the plug-ins asked
// for, validate against the number of scenarios and, for a run of one
// scenario, make_source and make_observer. The options that ask for two
// command sources exclude each other.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "command_source.h"
#include "run.h"
#include "scenario.h"

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace ugv_run {

class Plugin {
public:
    virtual ~Plugin() = default;

    // Registers the plug-in's options and returns the one that asks for it;
    // messages about the plug-in name that option.
    virtual CLI::Option *add_options(CLI::App &app) = 0;
    // Whether it gives the run its commands: such plug-ins exclude each other.
    virtual bool is_command_source() const { return false; }
    // Whether the command line asked this plug-in for something other than a
    // run (the view's replay); serve_instead then does it and returns the exit
    // status.
    virtual bool replaces_run() const { return false; }
    virtual int serve_instead(const std::vector<std::string> & /*scenarios*/, const std::atomic<bool> * /*cancel*/) {
        return 0;
    }
    // When asked for: why the options cannot serve `scenarios` scenarios, or
    // empty when they can.
    virtual std::string validate(std::size_t /*scenarios*/) const { return {}; }
    // Whether the scenario itself asks for this plug-in (an [autopilot]
    // table), without its option on the command line.
    virtual bool wanted_by(const Scenario & /*scenario*/) const { return false; }
    // When asked for, for a run of `scenario`; throw std::exception when
    // the plug-in cannot start (reported as bad input, exit status 2).
    // `output_folder` is where the run's logs go (it may not exist yet).
    virtual std::unique_ptr<CommandSource> make_source(const Scenario & /*scenario*/,
                                                       const std::filesystem::path & /*output_folder*/,
                                                       const std::atomic<bool> * /*cancel*/) {
        return nullptr;
    }
    virtual std::unique_ptr<RunObserver> make_observer(const std::atomic<bool> * /*cancel*/) { return nullptr; }
};

// A plug-in that gives the run its commands from an outside autopilot, which
// drives one vehicle.
class CommandSourcePlugin : public Plugin {
public:
    bool is_command_source() const final { return true; }
    std::string validate(std::size_t scenarios) const override {
        return scenarios > 1 ? "one scenario at a time (one autopilot drives one vehicle)" : "";
    }
};

// The plug-ins (sources/, view/), one object each, kept for the process; in
// a build without them (Windows) stand-ins that refuse their options
// (unavailable_plugins.cpp).
Plugin &mavlink_plugin();    // --mavlink-listen: a MAVLink HIL autopilot (PX4)
Plugin &ardupilot_plugin();  // --ardupilot: ArduPilot's JSON physics interface
Plugin &autopilot_plugin();  // --autopilot, [autopilot]: starts PX4 or ArduPilot and flies a mission
Plugin &view_plugin();       // --view, --replay: the live 3-D view, where it is built
Plugin &foxglove_plugin();   // --foxglove: the live Foxglove feed, built with the view

}  // namespace ugv_run
