// junit_unavailable.cpp - the JUnit report of a build without the XML library
// (the Windows build): main refuses --junit there, so nothing calls these.
#include <stdexcept>

#include "junit_report.h"

namespace ugv_run {

std::string junit_xml(const JunitRun &) { throw std::runtime_error("JUnit reports are not in this build"); }

void write_junit(const std::filesystem::path &, const std::string &) {
    throw std::runtime_error("JUnit reports are not in this build");
}

}  // namespace ugv_run
