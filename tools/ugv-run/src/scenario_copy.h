// scenario_copy.h - the scenario.toml every run folder gets: a copy of the
// scenario that made the run, so that the folder describes itself (and can be
// replayed in the view).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "record_log.h"
#include "scenario.h"

namespace ugv_run {

// The name of the copy in a run folder, and of the grid copied beside it.
inline constexpr const char *kScenarioCopyName = "scenario.toml";
inline constexpr const char *kGridCopyName = "terrain-grid.csv";

// Writes the copy (and, for grid terrain, the grid beside it, which the copy
// then names) into `folder` (the run's staging folder) and returns the names
// of the files written. Throws std::runtime_error.
// The copy is the file as read, unless the run differs from it (a --duration
// override) or has a grid: then it is the same document written anew, with the
// duration run and the grid's new name.
std::vector<std::string> write_scenario_copy(const Scenario &scenario, const std::filesystem::path &folder);

}  // namespace ugv_run
