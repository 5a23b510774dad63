// Record player: a minimal host that loads the model library by path, resolves
// the thirteen entry points by name, plays one built-in scenario and writes
// the three records of every step to a file.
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

using ugv_windows::RecordFileHeader;
using ugv_windows::Scenario;
using ugv_windows::StepInputs;

#if defined(_WIN32)
constexpr const char kPlatform[] = "windows";
using LibraryHandle = HMODULE;
LibraryHandle OpenLibrary(const char* path) { return LoadLibraryA(path); }
void* FindSymbol(LibraryHandle library, const char* name) {
    // FARPROC to a data pointer, then to the entry point's own type below.
    return reinterpret_cast<void*>(GetProcAddress(library, name));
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
void* FindSymbol(LibraryHandle library, const char* name) { return dlsym(library, name); }
void CloseLibrary(LibraryHandle library) { dlclose(library); }
void PrintLoadError(const char* path) { std::fprintf(stderr, "cannot load %s: %s\n", path, dlerror()); }
#endif

struct EntryPoints {
    UgvDllCreatModelFn CreatModel;
    UgvDllInitPosAngStateFn InitPosAngState;
    UgvDllInitGpsPosFn InitGpsPos;
    UgvDllGetInitInputsFn GetInitInputs;
    UgvDllReInitModelFn ReInitModel;
    UgvDllInputPWMsFn InputPWMs;
    UgvDllInputTerrainFn InputTerrain;
    UgvDllInCopterDataFn InCopterData;
    UgvDllstepFn Step;
    UgvDlloutputSensorsFn OutputSensors;
    UgvDlloutputGPSFn OutputGps;
    UgvDlloutModel3DInfoFn OutModel3DInfo;
    UgvDllDestroyModelFn DestroyModel;
};

template <typename Fn>
bool Resolve(LibraryHandle library, const char* name, Fn& entry) {
    void* address = FindSymbol(library, name);
    if (address == nullptr) {
        std::fprintf(stderr, "entry point %s not found\n", name);
        return false;
    }
    entry = reinterpret_cast<Fn>(address);
    return true;
}

bool ResolveAll(LibraryHandle library, EntryPoints& e) {
    bool ok = true;
    ok &= Resolve(library, UGV_DLL_CREAT_MODEL_SYMBOL, e.CreatModel);
    ok &= Resolve(library, UGV_DLL_INIT_POS_ANG_STATE_SYMBOL, e.InitPosAngState);
    ok &= Resolve(library, UGV_DLL_INIT_GPS_POS_SYMBOL, e.InitGpsPos);
    ok &= Resolve(library, UGV_DLL_GET_INIT_INPUTS_SYMBOL, e.GetInitInputs);
    ok &= Resolve(library, UGV_DLL_RE_INIT_MODEL_SYMBOL, e.ReInitModel);
    ok &= Resolve(library, UGV_DLL_INPUT_PWMS_SYMBOL, e.InputPWMs);
    ok &= Resolve(library, UGV_DLL_INPUT_TERRAIN_SYMBOL, e.InputTerrain);
    ok &= Resolve(library, UGV_DLL_IN_COPTER_DATA_SYMBOL, e.InCopterData);
    ok &= Resolve(library, UGV_DLL_STEP_SYMBOL, e.Step);
    ok &= Resolve(library, UGV_DLL_OUTPUT_SENSORS_SYMBOL, e.OutputSensors);
    ok &= Resolve(library, UGV_DLL_OUTPUT_GPS_SYMBOL, e.OutputGps);
    ok &= Resolve(library, UGV_DLL_OUT_MODEL_3D_INFO_SYMBOL, e.OutModel3DInfo);
    ok &= Resolve(library, UGV_DLL_DESTROY_MODEL_SYMBOL, e.DestroyModel);
    return ok;
}

// NUL-padded copy into a zeroed field, at least one NUL kept.
void CopyName(char* field, size_t size, const char* name) {
    const size_t length = std::strlen(name);
    std::memcpy(field, name, length < size ? length : size - 1);
}

bool Play(const EntryPoints& e, const Scenario& scenario, std::FILE* out) {
    RecordFileHeader header{};
    std::memcpy(header.Magic, ugv_windows::kRecordFileMagic, sizeof header.Magic);
    header.Steps = scenario.Steps;
    header.SensorBytes = UGV_SENSOR_RECORD_SIZE;
    header.GpsBytes = UGV_GPS_RECORD_SIZE;
    header.DisplayBytes = UGV_DISPLAY_RECORD_SIZE;
    CopyName(header.Scenario, sizeof header.Scenario, scenario.Name);
    CopyName(header.Platform, sizeof header.Platform, kPlatform);
    if (std::fwrite(&header, sizeof header, 1, out) != 1) return false;

    e.CreatModel();
    e.InitPosAngState(scenario.InitialPosition, scenario.InitialAngles);
    if (scenario.SetOrigin) e.InitGpsPos(scenario.Origin);
    double initial_inputs[UGV_INITIAL_INPUT_COUNT];
    e.GetInitInputs(initial_inputs);
    e.ReInitModel();

    unsigned char step_bytes[ugv_windows::kStepBytes];
    StepInputs inputs;
    for (uint32_t step = 0; step < scenario.Steps; ++step) {
        scenario.Inputs(step, inputs);
        if (inputs.ChangeOrigin) e.InitGpsPos(inputs.Origin);
        e.InputPWMs(inputs.Commands);
        e.InputTerrain(inputs.Terrain);
        e.InCopterData(inputs.Data);
        e.Step();
        e.OutputSensors(step_bytes);
        e.OutputGps(step_bytes + UGV_SENSOR_RECORD_SIZE);
        e.OutModel3DInfo(step_bytes + UGV_SENSOR_RECORD_SIZE + UGV_GPS_RECORD_SIZE);
        if (std::fwrite(step_bytes, sizeof step_bytes, 1, out) != 1) return false;
    }
    e.DestroyModel();
    return true;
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
        for (const Scenario* s = ugv_windows::Scenarios(); s->Name != nullptr; ++s) {
            std::printf("%-18s %5u steps  %s\n", s->Name, s->Steps, s->Description);
        }
        return 0;
    }
    if (argc != 4) return Usage();

    const Scenario* scenario = ugv_windows::FindScenario(argv[2]);
    if (scenario == nullptr) {
        std::fprintf(stderr, "unknown scenario %s (see --list)\n", argv[2]);
        return 2;
    }
    LibraryHandle library = OpenLibrary(argv[1]);
    if (library == nullptr) {
        PrintLoadError(argv[1]);
        return 1;
    }
    EntryPoints entries{};
    if (!ResolveAll(library, entries)) return 1;

    std::FILE* out = std::fopen(argv[3], "wb");
    if (out == nullptr) {
        std::fprintf(stderr, "cannot write %s\n", argv[3]);
        return 1;
    }
    const bool written = Play(entries, *scenario, out);
    const bool closed = std::fclose(out) == 0;
    CloseLibrary(library);
    if (!written || !closed) {
        std::fprintf(stderr, "writing %s failed\n", argv[3]);
        return 1;
    }
    return 0;
}
