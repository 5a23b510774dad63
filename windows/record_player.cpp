// Record player: a minimal host that loads the model library by path, resolves
// the thirteen entry points by name, plays one scenario (tests/scenarios) and
// writes the three records of every step to a file.
//
// The same source builds as a Windows console program (LoadLibrary and
// GetProcAddress on ugv_plant.dll) and as a Linux program (dlopen and dlsym on
// libugv_plant.so), so both platforms' builds of the model can be driven
// identically and their records compared.
//
//   ugv_record_player --list
//   ugv_record_player LIBRARY SCENARIO OUTPUT
#include <cstdio>
#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include "record_file.h"
#include "scenarios.h"
#include "ugv_plant.h"

namespace {

using ugv_scenarios::Scenario;
using ugv_windows::RecordFileHeader;

#if defined(_WIN32)
constexpr const char kPlatform[] = "windows";
using LibraryHandle = HMODULE;
LibraryHandle OpenLibrary(const char* path) { return LoadLibraryA(path); }
// GetProcAddress with the lookup signature of UgvResolveEntryPoints: the
// FARPROC as a data pointer, copied into the entry point's own type there.
void* FindSymbol(void* library, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}
void CloseLibrary(LibraryHandle library) { FreeLibrary(library); }
void PrintLoadError(const char* path) {
    std::fprintf(stderr, "cannot load %s: error %lu\n", path,
                 static_cast<unsigned long>(GetLastError()));
}
#else
constexpr const char kPlatform[] = "linux";
using LibraryHandle = void*;
LibraryHandle OpenLibrary(const char* path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }
void* FindSymbol(void* library, const char* name) { return dlsym(library, name); }
void CloseLibrary(LibraryHandle library) { dlclose(library); }
void PrintLoadError(const char* path) { std::fprintf(stderr, "cannot load %s: %s\n", path, dlerror()); }
#endif

// NUL-padded copy into a zeroed field, at least one NUL kept.
void CopyName(char* field, size_t size, const char* name) {
    const size_t length = std::strlen(name);
    std::memcpy(field, name, length < size ? length : size - 1);
}

bool WriteStep(void* file, uint32_t /*step*/, const unsigned char* records) {
    return std::fwrite(records, ugv_windows::kStepBytes, 1, static_cast<std::FILE*>(file)) == 1;
}

bool Play(const UgvPlantEntryPoints& plant, const Scenario& scenario, std::FILE* out) {
    RecordFileHeader header{};
    std::memcpy(header.Magic, ugv_windows::kRecordFileMagic, sizeof header.Magic);
    header.Steps = scenario.Steps;
    header.SensorBytes = UGV_SENSOR_RECORD_SIZE;
    header.GpsBytes = UGV_GPS_RECORD_SIZE;
    header.DisplayBytes = UGV_DISPLAY_RECORD_SIZE;
    CopyName(header.Scenario, sizeof header.Scenario, scenario.Name);
    CopyName(header.Platform, sizeof header.Platform, kPlatform);
    if (std::fwrite(&header, sizeof header, 1, out) != 1) return false;
    return ugv_scenarios::Play(plant, scenario, WriteStep, out);
}

int Usage() {
    std::fprintf(stderr,
                 "usage: ugv_record_player LIBRARY SCENARIO OUTPUT\n"
                 "       ugv_record_player --list\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--list") == 0) {
        for (const Scenario* s = ugv_scenarios::Scenarios(); s->Name != nullptr; ++s) {
            std::printf("%-21s %5u steps  %s\n", s->Name, s->Steps, s->Description);
        }
        return 0;
    }
    if (argc != 4) return Usage();

    const Scenario* scenario = ugv_scenarios::FindScenario(argv[2]);
    if (scenario == nullptr) {
        std::fprintf(stderr, "unknown scenario %s (see --list)\n", argv[2]);
        return 2;
    }
    LibraryHandle library = OpenLibrary(argv[1]);
    if (library == nullptr) {
        PrintLoadError(argv[1]);
        return 1;
    }
    UgvPlantEntryPoints plant{};
    const char* missing[UGV_ENTRY_POINT_COUNT];
    const int missing_count = UgvResolveEntryPoints(&plant, FindSymbol, library, missing);
    for (int i = 0; i < missing_count; ++i) {
        std::fprintf(stderr, "entry point %s not found\n", missing[i]);
    }
    if (missing_count > 0) return 1;

    std::FILE* out = std::fopen(argv[3], "wb");
    if (out == nullptr) {
        std::fprintf(stderr, "cannot write %s\n", argv[3]);
        return 1;
    }
    const bool written = Play(plant, *scenario, out);
    const bool closed = std::fclose(out) == 0;
    CloseLibrary(library);
    if (!written || !closed) {
        std::fprintf(stderr, "writing %s failed\n", argv[3]);
        return 1;
    }
    return 0;
}
