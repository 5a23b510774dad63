// Fuzz target of the thirteen host entry points.
//
// The input is a small program: one header byte, then operations, each an
// operation byte followed by its arguments. Every double argument comes from
// FuzzInput::Double, so NaN of either sign and any payload, infinities, huge,
// tiny and subnormal values and -0.0 reach every argument of every call, in
// any order: settings before or after the reset, steps before any reset,
// record copies at any time.
//
// The program runs twice, each time from the load-time instance, and
// everything handed back to the host (the three records at every copy and the
// initial inputs) must be byte-identical between the two runs: a run depends
// on the calls alone. Besides, every copy writes exactly the record's size
// (exact-size heap buffers, checked by AddressSanitizer), the display
// record's alignment gap stays zero, and the origin altitude is stored with
// only its sign bit flipped. Any violation aborts, so the fuzzer reports it.
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "frame/model_instance.h"
#include "fuzz_input.h"

extern "C" {
void DllInitPosAngState(const double* position, const double* angles);
void DllInitGpsPos(const double* origin);
void DllGetInitInputs(double* destination);
void DllReInitModel(void);
void DllInputPWMs(const double* commands);
void DllInputTerrain(double height);
void DllInCopterData(const double* data);
void Dllstep(void);
void DlloutputSensors(void* destination);
void DlloutputGPS(void* destination);
void DlloutModel3DInfo(void* destination);
void DllDestroyModel(void);
void _DllCreatModel__YAXXZ(void);  // exported as "?DllCreatModel@@YAXXZ"
}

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

void Fill(FuzzInput& in, double* values, int count) {
    for (int i = 0; i < count; ++i) {
        values[i] = in.Double();
    }
}

// Runs the program once from the load-time instance; returns the digest of
// everything copied out, the final records included.
uint64_t RunProgram(const uint8_t* bytes, size_t size) {
    ugv::TheModel = ugv::ModelInstance{};  // as after loading the library
    FuzzInput in(bytes, size);
    HostArrays a;
    Digest digest;

    const uint8_t header = in.Byte();
    if ((header & 1u) == 0) {
        DllReInitModel();  // the ordinary start; otherwise the first step resets
    }

    int steps = 0;
    for (int op = 0; op < kMaxOperations && !in.Empty(); ++op) {
        switch (in.Byte() % 16) {
        case 0:
            _DllCreatModel__YAXXZ();
            break;
        case 1:
            Fill(in, a.position.get(), 3);
            Fill(in, a.angles.get(), 3);
            DllInitPosAngState(a.position.get(), a.angles.get());
            break;
        case 2: {
            Fill(in, a.origin.get(), 3);
            DllInitGpsPos(a.origin.get());
            const uint64_t stored =
                std::bit_cast<uint64_t>(ugv::TheModel.Parameters.Origin.GpsOriginAltitudeNegated);
            if (stored != (std::bit_cast<uint64_t>(a.origin[2]) ^ (uint64_t{1} << 63))) {
                Fail("origin altitude not stored with its sign bit flipped");
            }
            break;
        }
        case 3:
            DllGetInitInputs(a.initialInputs.get());
            digest.Add(a.initialInputs.get(), 16 * sizeof(double));
            break;
        case 4:
            DllReInitModel();
            break;
        case 5:
            Fill(in, a.commands.get(), 16);
            DllInputPWMs(a.commands.get());
            break;
        case 6:
            DllInputTerrain(in.Double());
            break;
        case 7:
            Fill(in, a.data.get(), 32);
            DllInCopterData(a.data.get());
            break;
        case 8:
        case 9: {
            // A burst of steps, long enough to pass the slower rate groups.
            const int burst = 1 + in.Byte() % 64;
            for (int i = 0; i < burst && steps < kMaxSteps; ++i, ++steps) {
                Dllstep();
            }
            break;
        }
        case 10:
            DlloutputSensors(a.sensor.get());
            digest.Add(a.sensor.get(), 60);
            break;
        case 11:
            DlloutputGPS(a.gps.get());
            digest.Add(a.gps.get(), 32);
            break;
        case 12: {
            DlloutModel3DInfo(a.display.get());
            digest.Add(a.display.get(), 152);
            uint32_t gap;
            std::memcpy(&gap, a.display.get() + 124, sizeof gap);
            if (gap != 0) {
                Fail("display record alignment gap is not zero");
            }
            break;
        }
        case 13:
            DllDestroyModel();
            break;
        case 14: {
            // One command element, the cheap way to reach a particular channel
            // or a particular value of the two selector elements.
            const uint8_t which = in.Byte();
            const double value = in.Double();
            if (which & 0x80u) {
                a.data[which % 32] = value;
                DllInCopterData(a.data.get());
            } else {
                a.commands[which % 16] = value;
                DllInputPWMs(a.commands.get());
            }
            break;
        }
        case 15:
            // Drive mode with the four separate drive commands, or not.
            a.data[0] = 1.0;
            a.data[2] = (in.Byte() & 1u) ? 1.0 : 0.0;
            DllInCopterData(a.data.get());
            break;
        }
    }

    DlloutputSensors(a.sensor.get());
    DlloutputGPS(a.gps.get());
    DlloutModel3DInfo(a.display.get());
    digest.Add(a.sensor.get(), 60);
    digest.Add(a.gps.get(), 32);
    digest.Add(a.display.get(), 152);
    return digest.Value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const uint64_t first = RunProgram(data, size);
    const uint64_t second = RunProgram(data, size);
    if (first != second) {
        std::fprintf(stderr, "digests %016llx and %016llx\n",
                     static_cast<unsigned long long>(first),
                     static_cast<unsigned long long>(second));
        Fail("the same calls gave different records");
    }
    return 0;
}
