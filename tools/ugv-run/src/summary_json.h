// summary_json.h - a run's summary as one JSON object (--summary-json), for
// scripts and campaign workers that read the outcome of a run.
#pragma once

#include <filesystem>
#include <string>

#include "mission/mission_checks.h"
#include "run.h"

namespace ugv_run {

// Every figure of the printed summary plus the exit status the run ends with
// (0 ran through, 1 a check failed, 4 the command source ended it early, 128
// + the signal's number when a signal stopped it), its reason and the
// verdict's checks (none when `verdict` is null). Numbers are written in the
// shortest form that reads back exactly; non-finite ones as null.
std::string summary_json(const RunSummary &summary, int exit_status, const Verdict *verdict = nullptr);

// Writes the text to `path` through a temporary file renamed into place, or to
// standard output for "-". Throws std::runtime_error.
void write_summary_json(const std::filesystem::path &path, const std::string &text);

}  // namespace ugv_run
