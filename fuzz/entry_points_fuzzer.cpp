// Fuzz target of the thirteen host entry points.
//
// The input is a small program: one header byte, then operations, each an
// operation byte followed by its arguments. Every double argument comes from
// FuzzInput::Double, so NaN of either sign and any payload, infinities, huge,
// tiny and subnormal values and -0.0 reach every argument of every call, in
// any order: settings before or after the reset, steps before any reset,
// record copies at any time.
//
// The program runs twice, first from the load-time instance, then after a
// reset of the instance that the first run left behind (its parameters put
// back by hand, as the reset keeps host settings), and everything handed back
// to the host (the three records at every copy and the initial inputs) must
// be byte-identical between the two runs: a run depends on the calls alone,
// and a reset leaves nothing of the run before it. Besides, every copy writes exactly the record's size
// (exact-size heap buffers, checked by AddressSanitizer), the display
// record's alignment gap stays zero, and the origin altitude is stored with
// only its sign bit flipped. Any violation aborts, so the fuzzer reports it.
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_input.h"
#include "instance/model_instance.h"

#include "host/entry_points.h"

namespace {

using ugv_fuzz::Digest;
using ugv_fuzz::FuzzInput;

// Bounds that keep one input fast: steps over the whole program, operations.
constexpr int kMaxSteps = 300;
constexpr int kMaxOperations = 200;

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "entry_points_fuzzer: %s\n", what);
    std::abort();
}

// The host's arrays, each on the heap with exactly the documented length, so
// that a read or write past it is an AddressSanitizer error.
struct HostArrays {
    std::unique_ptr<double[]> position{new double[3]};
    std::unique_ptr<double[]> angles{new double[3]};
    std::unique_ptr<double[]> origin{new double[3]};
    std::unique_ptr<double[]> initialInputs{new double[16]};
    std::unique_ptr<double[]> commands{new double[16]()};
    std::unique_ptr<double[]> data{new double[32]()};
    std::unique_ptr<unsigned char[]> sensor{new unsigned char[60]};
    std::unique_ptr<unsigned char[]> gps{new unsigned char[32]};
    std::unique_ptr<unsigned char[]> display{new unsigned char[152]};
};

// UGV_FUZZ_TRACE=1 prints the calls of a run (both runs) to stderr, with
// every argument exactly (%a) and readably, to turn an input into a report.
bool Tracing() {
    static const bool tracing = std::getenv("UGV_FUZZ_TRACE") != nullptr;
    return tracing;
}

void TraceCall(const char* name, const double* values = nullptr, int count = 0) {
    if (!Tracing()) {
        return;
    }
    std::fprintf(stderr, "%s(", name);
    for (int i = 0; i < count; ++i) {
        std::fprintf(stderr, "%s%.17g [%a]", i ? ", " : "", values[i], values[i]);
    }
    std::fprintf(stderr, ")\n");
}

void Fill(FuzzInput& in, double* values, int count) {
    for (int i = 0; i < count; ++i) {
        values[i] = in.Double();
    }
}

// What a run copied out, in order, for the report of a difference.
struct Copy {
    const char* what;
    int stepsBefore;
    std::vector<unsigned char> bytes;
};
using CopyTrace = std::vector<Copy>;

enum class Start {
    // The instance as after loading the library; the header byte chooses an
    // explicit first reset or the implicit one of a step before any reset.
    FromLoad,
    // The instance as the previous run left it, its parameters put back to
    // the defaults by hand, then DllReInitModel: the reset alone must clear
    // everything else that the previous run changed. (A program that starts
    // with the implicit reset of a first step runs from load again.)
    ResetAfterRun,
};

// Runs the program once; returns the digest of everything copied out, the
// final records included.
uint64_t RunProgram(const uint8_t* bytes, size_t size, Start start, CopyTrace* trace = nullptr) {
    FuzzInput in(bytes, size);
    HostArrays a;
    Digest digest;
    int steps = 0;
    auto copied = [&](const char* what, const void* p, size_t n) {
        digest.Add(p, n);
        if (trace) {
            const auto* b = static_cast<const unsigned char*>(p);
            trace->push_back({what, steps, std::vector<unsigned char>(b, b + n)});
        }
    };

    const uint8_t header = in.Byte();
    // The implicit reset of a first step happens only on a never-reset
    // instance, so such a program is rerun from the load-time instance.
    if (start == Start::FromLoad || (header & 1u) != 0) {
        ugv::TheModel = ugv::ModelInstance{};
        TraceCall("-- load");
        if ((header & 1u) == 0) {
            TraceCall("DllReInitModel");
            DllReInitModel();
        }
    } else {
        TraceCall("-- parameters to defaults");
        ugv::TheModel.Parameters = ugv::ModelParameters{};
        TraceCall("DllReInitModel");
        DllReInitModel();
    }

    for (int op = 0; op < kMaxOperations && !in.Empty(); ++op) {
        switch (in.Byte() % 16) {
        case 0:
            TraceCall("DllCreatModel");
            _DllCreatModel__YAXXZ();
            break;
        case 1:
            Fill(in, a.position.get(), 3);
            Fill(in, a.angles.get(), 3);
            TraceCall("DllInitPosAngState position", a.position.get(), 3);
            TraceCall("                   angles", a.angles.get(), 3);
            DllInitPosAngState(a.position.get(), a.angles.get());
            break;
        case 2: {
            Fill(in, a.origin.get(), 3);
            TraceCall("DllInitGpsPos", a.origin.get(), 3);
            DllInitGpsPos(a.origin.get());
            const uint64_t stored =
                std::bit_cast<uint64_t>(ugv::TheModel.Parameters.Origin.GpsOriginAltitudeNegated);
            if (stored != (std::bit_cast<uint64_t>(a.origin[2]) ^ (uint64_t{1} << 63))) {
                Fail("origin altitude not stored with its sign bit flipped");
            }
            break;
        }
        case 3:
            TraceCall("DllGetInitInputs");
            DllGetInitInputs(a.initialInputs.get());
            copied("initial inputs", a.initialInputs.get(), 16 * sizeof(double));
            break;
        case 4:
            TraceCall("DllReInitModel");
            DllReInitModel();
            break;
        case 5:
            Fill(in, a.commands.get(), 16);
            TraceCall("DllInputPWMs", a.commands.get(), 16);
            DllInputPWMs(a.commands.get());
            break;
        case 6: {
            const double height = in.Double();
            TraceCall("DllInputTerrain", &height, 1);
            DllInputTerrain(height);
            break;
        }
        case 7:
            Fill(in, a.data.get(), 32);
            TraceCall("DllInCopterData", a.data.get(), 32);
            DllInCopterData(a.data.get());
            break;
        case 8:
        case 9: {
            // A burst of steps, long enough to pass the slower rate groups.
            const int burst = 1 + in.Byte() % 64;
            if (Tracing()) {
                std::fprintf(stderr, "Dllstep x %d\n", burst);
            }
            for (int i = 0; i < burst && steps < kMaxSteps; ++i, ++steps) {
                Dllstep();
            }
            break;
        }
        case 10:
            TraceCall("DlloutputSensors");
            DlloutputSensors(a.sensor.get());
            copied("SensorRecord", a.sensor.get(), 60);
            break;
        case 11:
            TraceCall("DlloutputGPS");
            DlloutputGPS(a.gps.get());
            copied("GpsRecord", a.gps.get(), 32);
            break;
        case 12: {
            TraceCall("DlloutModel3DInfo");
            DlloutModel3DInfo(a.display.get());
            copied("DisplayRecord", a.display.get(), 152);
            uint32_t gap;
            std::memcpy(&gap, a.display.get() + 124, sizeof gap);
            if (gap != 0) {
                Fail("display record alignment gap is not zero");
            }
            break;
        }
        case 13:
            TraceCall("DllDestroyModel");
            DllDestroyModel();
            break;
        case 14: {
            // One command element, the cheap way to reach a particular channel
            // or a particular value of the two selector elements.
            const uint8_t which = in.Byte();
            const double value = in.Double();
            if (which & 0x80u) {
                a.data[which % 32] = value;
                TraceCall("DllInCopterData", a.data.get(), 32);
                DllInCopterData(a.data.get());
            } else {
                a.commands[which % 16] = value;
                TraceCall("DllInputPWMs", a.commands.get(), 16);
                DllInputPWMs(a.commands.get());
            }
            break;
        }
        case 15:
            // Drive mode with the four separate drive commands, or not.
            a.data[0] = 1.0;
            a.data[2] = (in.Byte() & 1u) ? 1.0 : 0.0;
            TraceCall("DllInCopterData", a.data.get(), 32);
            DllInCopterData(a.data.get());
            break;
        }
    }

    DlloutputSensors(a.sensor.get());
    DlloutputGPS(a.gps.get());
    DlloutModel3DInfo(a.display.get());
    copied("SensorRecord", a.sensor.get(), 60);
    copied("GpsRecord", a.gps.get(), 32);
    copied("DisplayRecord", a.display.get(), 152);
    return digest.Value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const uint64_t first = RunProgram(data, size, Start::FromLoad);
    const uint64_t second = RunProgram(data, size, Start::ResetAfterRun);
    if (first != second) {
        // Run both again with a trace and name the first copy that differs.
        CopyTrace a, b;
        RunProgram(data, size, Start::FromLoad, &a);
        RunProgram(data, size, Start::ResetAfterRun, &b);
        for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
            if (a[i].bytes == b[i].bytes) {
                continue;
            }
            std::fprintf(stderr, "copy %zu (%s after %d steps) differs at bytes:", i, a[i].what,
                         a[i].stepsBefore);
            for (size_t k = 0; k < a[i].bytes.size(); ++k) {
                if (a[i].bytes[k] != b[i].bytes[k]) {
                    std::fprintf(stderr, " %zu (%02x/%02x)", k, a[i].bytes[k], b[i].bytes[k]);
                }
            }
            std::fprintf(stderr, "\n");
            break;
        }
        Fail("the same calls gave different records after a load and after a reset");
    }
    return 0;
}
