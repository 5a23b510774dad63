// Drives an FMU binary through its FMI functions and writes every output after
// every communication step to a file, as raw bits: a drive with changing
// inputs, then a saved state serialised, restored and driven again. The same
// source builds as a Windows console program (LoadLibrary, for the DLLs under
// Wine) and as a Linux program (dlopen), so that the two files can be compared
// byte for byte.
//
//   ugv_fmu_player 2|3 LIBRARY OUTPUT
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include "fmi2_api.h"
#include "fmi3_api.h"
#include "variables.h"

namespace {

using namespace ugv::fmu;

// Exits with status 1 when the library lacks the function, so callers use the returned pointer
// without a null check.
void* Symbol(void* library, const char* name) {
#if defined(_WIN32)
    void* symbol = reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
#else
    void* symbol = dlsym(library, name);
#endif
    if (symbol == nullptr) {
        std::fprintf(stderr, "missing function %s\n", name);
        std::exit(1);
    }
    return symbol;
}

// Zero is the OK status in both FMI versions. Any other value ends the run, a warning (1)
// included, so the output file then stops at the last step that went through.
void Check(int status, const char* what) {
    if (status != 0) {
        std::fprintf(stderr, "%s returned status %d\n", what, status);
        std::exit(1);
    }
}

// Inputs from rational arithmetic only: the two platforms' mathematical
// functions may differ in the last bit, their + - * / do not.
double Triangle(int step, int period) {
    // For step >= 0 the phase lies in 0 to period - 1 and the result in -0.5 to 0.5. With period
    // 4000, step 0 gives -0.5, step 1000 gives 2.0 * 1000 / 4000 - 0.5 = 0, step 2000 gives the
    // peak 0.5 and step 3000 is back at 0.
    const int phase = step % period;
    return 2.0 * (phase < period / 2 ? phase : period - phase) / period - 0.5;
}

// A pure function of the step, which lets the drive after the restore see the same inputs as the
// one before it. values[i] goes to input_refs[i], so the indices rest on the order of the Input
// variables in Variables(), and there must be 49 of them.
void Inputs(int step, double values[49]) {
    for (int i = 0; i < 49; ++i) values[i] = 0.0;
    // Runs from 0.3 at step 0 up to 0.7 at step 2000 and back.
    values[0] = 0.5 + 0.4 * Triangle(step, 4000);   // command[1]
    values[1] = 0.3 - 0.6 * Triangle(step, 2600);   // command[2]
    values[2] = 0.2 * Triangle(step, 1500);          // command[3]
    values[16] = -0.1 * Triangle(step, 3000);        // terrain_height
    values[17] = 1.0;                                // data[1]: commands drive
    values[19] = step < 2000 ? 0.0 : 1.0;            // data[3]: pairs, then four drives
}

// Lengths of successive communication steps in model steps of 1 ms; one round covers 19 of them.
const int kPattern[] = {1, 1, 5, 2, 10};

// One loaded FMU with its output file. version decides which of c2 and c3 is in use; the other
// stays null. main fills the fields and closes the file.
struct Player {
    int version;
    void* library;
    std::vector<uint32_t> input_refs, real_refs;
    // Points into the elements of Variables(), which must stay alive as long as outputs are
    // written.
    std::vector<const Variable*> integers;
    FILE* out;
    fmi2Component c2 = nullptr;
    fmi3Instance c3 = nullptr;

    // T is a function type from the FMI headers and must match the name, since the cast checks
    // nothing. The lookup is repeated on every call.
    template <typename T>
    T* F(const char* name) {
        return reinterpret_cast<T*>(Symbol(library, name));
    }

    void SetInputs(int step) {
        double values[49];
        Inputs(step, values);
        if (version == 2) {
            Check(F<fmi2SetRealTYPE>("fmi2SetReal")(c2, input_refs.data(), input_refs.size(), values), "SetReal");
        } else {
            // FMI 3 takes the number of values apart from the number of references, because a
            // variable may be an array; here each reference stands for one value.
            Check(F<fmi3SetFloat64TYPE>("fmi3SetFloat64")(c3, input_refs.data(), input_refs.size(), values, 49),
                  "SetFloat64");
        }
    }

    void DoStep(double t, double h) {
        if (version == 2) {
            // The last argument tells the FMU whether it may forget states before this point. It
            // must be false, since main later goes back from 3.0 s to 1.5 s.
            Check(F<fmi2DoStepTYPE>("fmi2DoStep")(c2, t, h, fmi2False), "DoStep");
        } else {
            fmi3Boolean event, terminate, early;
            fmi3Float64 last;
            Check(F<fmi3DoStepTYPE>("fmi3DoStep")(c3, t, h, false, &event, &terminate, &early, &last), "DoStep");
        }
    }

    // Appends one record: the real outputs as doubles, then each integer output widened to 64
    // bits, both in Variables() order. Every record therefore has the same length, 8 bytes times
    // the number of outputs, whatever the integer types are.
    void WriteOutputs() {
        std::vector<double> reals(real_refs.size());
        if (version == 2) {
            Check(F<fmi2GetRealTYPE>("fmi2GetReal")(c2, real_refs.data(), real_refs.size(), reals.data()), "GetReal");
        } else {
            Check(F<fmi3GetFloat64TYPE>("fmi3GetFloat64")(c3, real_refs.data(), real_refs.size(), reals.data(),
                                                          reals.size()),
                  "GetFloat64");
        }
        std::fwrite(reals.data(), sizeof(double), reals.size(), out);
        for (const Variable* v : integers) {
            int64_t value = 0;
            const uint32_t vr = v->ValueReference;
            // FMI 2 has a single integer type, so the variable's own type matters only for FMI 3,
            // which has a getter per width.
            if (version == 2) {
                fmi2Integer x;
                Check(F<fmi2GetIntegerTYPE>("fmi2GetInteger")(c2, &vr, 1, &x), "GetInteger");
                value = x;
            } else if (v->Type == ValueType::Int32) {
                fmi3Int32 x;
                Check(F<fmi3GetInt32TYPE>("fmi3GetInt32")(c3, &vr, 1, &x, 1), "GetInt32");
                value = x;
            } else if (v->Type == ValueType::UInt32) {
                fmi3UInt32 x;
                Check(F<fmi3GetUInt32TYPE>("fmi3GetUInt32")(c3, &vr, 1, &x, 1), "GetUInt32");
                value = x;
            } else if (v->Type == ValueType::Int16) {
                fmi3Int16 x;
                Check(F<fmi3GetInt16TYPE>("fmi3GetInt16")(c3, &vr, 1, &x, 1), "GetInt16");
                value = x;
            } else if (v->Type == ValueType::UInt16) {
                fmi3UInt16 x;
                Check(F<fmi3GetUInt16TYPE>("fmi3GetUInt16")(c3, &vr, 1, &x, 1), "GetUInt16");
                value = x;
            } else {
                // Whatever integer type was not matched above is read as UInt8.
                fmi3UInt8 x;
                Check(F<fmi3GetUInt8TYPE>("fmi3GetUInt8")(c3, &vr, 1, &x, 1), "GetUInt8");
                value = x;
            }
            std::fwrite(&value, sizeof value, 1, out);
        }
    }

    // Model steps from `from` to `to`, outputs after every communication step.
    void Drive(int from, int to) {
        // k starts at 0 on each call, so two drives over the same range are cut into the same
        // communication steps.
        for (int step = from, k = 0; step < to; ++k) {
            // The last step is cut to end exactly at `to`. From 0 to 1500, 78 rounds reach 1482,
            // then 1, 1, 5 and 2 reach 1491, and the 10 becomes 9: 395 communication steps in all.
            const int n = kPattern[k % 5] < to - step ? kPattern[k % 5] : to - step;
            SetInputs(step);
            // Time is computed from the step number and not summed up, so rounding errors do not
            // pile up and a repeated drive passes identical times.
            DoStep(step * 0.001, n * 0.001);
            step += n;
            WriteOutputs();
        }
    }
};

// Prints the message text as it comes; the variable arguments are not read.
void Log2(fmi2ComponentEnvironment, fmi2String, fmi2Status, fmi2String, fmi2String message, ...) {
    std::fprintf(stderr, "FMU: %s\n", message);
}

void Log3(fmi3InstanceEnvironment, fmi3Status, fmi3String, fmi3String message) {
    std::fprintf(stderr, "FMU: %s\n", message);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 || (std::strcmp(argv[1], "2") != 0 && std::strcmp(argv[1], "3") != 0)) {
        std::fprintf(stderr, "usage: %s 2|3 LIBRARY OUTPUT\n", argv[0]);
        return 2;
    }
    Player p{};
    p.version = argv[1][0] - '0';
#if defined(_WIN32)
    p.library = reinterpret_cast<void*>(LoadLibraryA(argv[2]));
#else
    // RTLD_NOW resolves the library's undefined functions here, so a missing one fails the load
    // and not a later call.
    p.library = dlopen(argv[2], RTLD_NOW | RTLD_LOCAL);
#endif
    if (p.library == nullptr) {
        std::fprintf(stderr, "cannot load %s\n", argv[2]);
        return 1;
    }
    // Binary mode matters on Windows, where text mode would put a carriage return before every
    // byte of value 10.
    p.out = std::fopen(argv[3], "wb");
    if (p.out == nullptr) return 1;
    // The order of Variables() fixes the layout of the inputs and of each output record.
    for (const Variable& v : Variables()) {
        if (v.Kind == Causality::Input) p.input_refs.push_back(v.ValueReference);
        if (v.Kind == Causality::Output && !IsInteger(v.Type)) p.real_refs.push_back(v.ValueReference);
        if (v.Kind == Causality::Output && IsInteger(v.Type)) p.integers.push_back(&v);
    }
    const std::string token = InstantiationToken(p.version);
    // Non-default parameters: initial north, east, down, yaw; origin.
    const uint32_t parameter_refs[7] = {100, 101, 102, 103, 104, 105, 106};
    const double parameters[7] = {2.0, -1.5, -0.25, 0.75, 47.3977419, 8.5455938, 488.0};
    std::vector<uint8_t> serialized;
    if (p.version == 2) {
        const fmi2CallbackFunctions callbacks = {Log2, nullptr, nullptr, nullptr, nullptr};
        p.c2 = p.F<fmi2InstantiateTYPE>("fmi2Instantiate")("player", fmi2CoSimulation, token.c_str(), nullptr,
                                                            &callbacks, fmi2False, fmi2True);
        if (p.c2 == nullptr) return 1;
        // Parameters go in after instantiation and before initialization mode, so that
        // initialization starts from them.
        Check(p.F<fmi2SetRealTYPE>("fmi2SetReal")(p.c2, parameter_refs, 7, parameters), "SetReal");
        Check(p.F<fmi2SetupExperimentTYPE>("fmi2SetupExperiment")(p.c2, fmi2False, 0.0, 0.0, fmi2False, 0.0),
              "SetupExperiment");
        Check(p.F<fmi2EnterInitializationModeTYPE>("fmi2EnterInitializationMode")(p.c2), "EnterInitializationMode");
        Check(p.F<fmi2ExitInitializationModeTYPE>("fmi2ExitInitializationMode")(p.c2), "ExitInitializationMode");
    } else {
        // Event mode and early return are both declined, so each fmi3DoStep is asked to cover its
        // whole step.
        p.c3 = p.F<fmi3InstantiateCoSimulationTYPE>("fmi3InstantiateCoSimulation")(
            "player", token.c_str(), nullptr, false, true, false, false, nullptr, 0, nullptr, Log3, nullptr);
        if (p.c3 == nullptr) return 1;
        Check(p.F<fmi3SetFloat64TYPE>("fmi3SetFloat64")(p.c3, parameter_refs, 7, parameters, 7), "SetFloat64");
        Check(p.F<fmi3EnterInitializationModeTYPE>("fmi3EnterInitializationMode")(p.c3, false, 0.0, 0.0, false, 0.0),
              "EnterInitializationMode");
        Check(p.F<fmi3ExitInitializationModeTYPE>("fmi3ExitInitializationMode")(p.c3), "ExitInitializationMode");
    }
    p.Drive(0, 1500);
    // Save at 1.5 s, serialised; drive on; restore from the bytes; drive again.
    void* state = nullptr;
    size_t size = 0;
    if (p.version == 2) {
        Check(p.F<fmi2GetFMUstateTYPE>("fmi2GetFMUstate")(p.c2, &state), "GetFMUstate");
        // The size has to be known first: the FMU writes into a buffer that the caller provides.
        Check(p.F<fmi2SerializedFMUstateSizeTYPE>("fmi2SerializedFMUstateSize")(p.c2, state, &size), "Size");
        serialized.resize(size);
        Check(p.F<fmi2SerializeFMUstateTYPE>("fmi2SerializeFMUstate")(
                  p.c2, state, reinterpret_cast<fmi2Byte*>(serialized.data()), size),
              "SerializeFMUstate");
    } else {
        Check(p.F<fmi3GetFMUStateTYPE>("fmi3GetFMUState")(p.c3, &state), "GetFMUState");
        Check(p.F<fmi3SerializedFMUStateSizeTYPE>("fmi3SerializedFMUStateSize")(p.c3, state, &size), "Size");
        serialized.resize(size);
        Check(p.F<fmi3SerializeFMUStateTYPE>("fmi3SerializeFMUState")(p.c3, state, serialized.data(), size),
              "SerializeFMUState");
    }
    // Moves the model on to 3.0 s, so that the restore has something to undo.
    p.Drive(1500, 3000);
    void* restored = nullptr;
    if (p.version == 2) {
        // Builds a new state from the bytes alone instead of reusing `state`, so anything lost in
        // serialisation shows in the next drive.
        Check(p.F<fmi2DeSerializeFMUstateTYPE>("fmi2DeSerializeFMUstate")(
                  p.c2, reinterpret_cast<const fmi2Byte*>(serialized.data()), size, &restored),
              "DeSerializeFMUstate");
        Check(p.F<fmi2SetFMUstateTYPE>("fmi2SetFMUstate")(p.c2, restored), "SetFMUstate");
    } else {
        Check(p.F<fmi3DeserializeFMUStateTYPE>("fmi3DeserializeFMUState")(p.c3, serialized.data(), size, &restored),
              "DeserializeFMUState");
        Check(p.F<fmi3SetFMUStateTYPE>("fmi3SetFMUState")(p.c3, restored), "SetFMUState");
    }
    // Same steps, times and inputs as the drive before, so a complete restore yields the same 395
    // records again. The program does not compare them itself.
    p.Drive(1500, 3000);
    if (p.version == 2) {
        p.F<fmi2FreeInstanceTYPE>("fmi2FreeInstance")(p.c2);
    } else {
        p.F<fmi3FreeInstanceTYPE>("fmi3FreeInstance")(p.c3);
    }
    // Buffered output may fail only when it is flushed, so the result of fclose decides the exit
    // status.
    return std::fclose(p.out) == 0 ? 0 : 1;
}
