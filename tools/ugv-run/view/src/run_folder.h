// run_folder.h - a saved run folder read back for the view's replay.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "scenario.h"
#include "view_frame.h"

namespace ugv_view {

struct SavedRun {
    ugv_run::Scenario scenario;   // from the folder's scenario.toml
    std::string command_source;
    std::vector<ViewFrame> frames;  // one per log row
};

// Reads display.csv, gps.csv, inputs.csv and scenario.toml of a folder written
// by ugv-run. Throws std::runtime_error (or ugv_run::InputError for the
// scenario) naming the file and line.
SavedRun read_run_folder(const std::filesystem::path &folder);

}  // namespace ugv_view
