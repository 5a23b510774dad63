// Fuzz target of ugv-run's mission reader: any byte string as a mission file
// (.plan or QGC WPL) must load, or fail with an InputError with a message. A
// mission that loads holds only items that can be sent: positions finite
// and on the globe, jumps to items it has; its route and its checks against
// both autopilots then run without any other exception.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <typeinfo>
#include <unistd.h>

#include "mission/mission_file.h"

namespace {

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "mission_file_fuzzer: %s\n", what.c_str());
    std::abort();
}

// Never destroyed: the exit handler that removes its folder runs after the
// static destructors.
const std::filesystem::path& WorkFile() {
    static const std::filesystem::path* const file = [] {
        const auto folder = std::filesystem::temp_directory_path() / ("ugv-fuzz-mission-" + std::to_string(getpid()));
        std::filesystem::create_directories(folder);
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(WorkFile().parent_path(), ignored);
        });
        return new std::filesystem::path(folder / "mission");
    }();
    return *file;
}

void UseMission(const ugv_run::Mission& mission) {
    if (mission.items.empty()) {
        Fail("a loaded mission has no items");
    }
    for (const ugv_run::MissionItem& item : mission.items) {
        if (ugv_run::has_position(item) &&
            !(std::fabs(item.params[4]) <= 90.0 && std::fabs(item.params[5]) <= 180.0 && std::isfinite(item.params[6]))) {
            Fail("a loaded position item is not a finite place on the globe");
        }
        if (item.command == ugv_run::kCmdDoJump &&
            !(item.jump_target >= 0 && static_cast<std::size_t>(item.jump_target) < mission.items.size())) {
            Fail("a loaded DO_JUMP goes to an item the mission does not have");
        }
    }
    const ugv_run::Origin origin{47.4, 8.5, 488.0};
    const ugv_run::PlannedRoute route = ugv_run::planned_route(mission, origin);
    for (const ugv_run::PlannedRoute::Point& point : route.points) {
        if (!std::isfinite(point.north_m) || !std::isfinite(point.east_m)) {
            Fail("a route point is not finite");
        }
    }
    for (const ugv_run::AutopilotKind kind : {ugv_run::AutopilotKind::px4, ugv_run::AutopilotKind::ardupilot}) {
        try {
            ugv_run::check_mission(mission, kind, origin, 100e3);
        } catch (const ugv_run::InputError&) {
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    {
        std::ofstream out(WorkFile(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    ugv_run::Mission mission;
    try {
        mission = ugv_run::read_mission_file(WorkFile());
    } catch (const ugv_run::InputError& error) {
        if (std::string(error.what()).empty()) {
            Fail("an InputError without a message");
        }
        return 0;
    } catch (const std::exception& error) {
        Fail(std::string("read_mission_file threw ") + typeid(error).name() + ": " + error.what());
    }
    UseMission(mission);
    return 0;
}
