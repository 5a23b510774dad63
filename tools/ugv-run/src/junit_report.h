// junit_report.h - a run's verdict as a JUnit XML report (--junit), the form
// CI systems read: one test suite for the run, one test case per check.
#pragma once

#include <filesystem>
#include <string>

#include "mission/mission_checks.h"

namespace ugv_run {

struct JunitRun {
    std::string scenario;              // the suite's name
    std::filesystem::path scenario_file;
    std::string command_source;        // empty when the run did not get to make one
    double wall_s = 0.0;
    const Verdict *verdict = nullptr;  // the checks, one test case each
    // Why the run failed before its checks could be judged (a link failure,
    // the library, the output); empty when it ran through.
    std::string failure;
};

// The report: <testsuites> holding one <testsuite> named after the scenario.
// A failed check is a <failure> whose message names the check and its
// figure, a check that does not apply is <skipped>. A run that failed before
// its checks is one failed test case "run" naming the failure, and a run
// with no check on one passed test case "run". Text that XML cannot carry
// (invalid UTF-8, control characters) is replaced by U+FFFD. Throws
// std::runtime_error when the XML writer fails.
std::string junit_xml(const JunitRun &run);

// Writes the text to `path` through a temporary file renamed into place.
void write_junit(const std::filesystem::path &path, const std::string &xml);

}  // namespace ugv_run
