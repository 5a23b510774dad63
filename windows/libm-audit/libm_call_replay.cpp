// Replays a log of the model's mathematical-function calls (written on Linux
// by libm_call_log.so) with this platform's C runtime and reports, per
// function, how many calls there were, how many gave a different result and
// the largest difference in units of the last place.
//
//   libm_call_replay LOG
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

extern "C" {
#include "libm_call.h"
// Not in the C++ standard, but in glibc and in MinGW-w64's runtime: GCC turns
// a sin and a cos of the same argument in the model into one sincos call.
void sincos(double x, double* s, double* c);
}

namespace {

const char* const kNames[LIBM_FUNCTION_END] = {"", "sin", "cos", "asin", "exp", "atan2", "pow", "fmod", "sincos"};

int64_t Ordered(double d) {
    int64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    return bits < 0 ? -(bits & 0x7fffffffffffffff) : bits;
}

uint64_t Ulps(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b) ? 0 : UINT64_MAX;
    const int64_t x = Ordered(a), y = Ordered(b);
    return x > y ? static_cast<uint64_t>(x) - static_cast<uint64_t>(y)
                 : static_cast<uint64_t>(y) - static_cast<uint64_t>(x);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: libm_call_replay LOG\n");
        return 2;
    }
    std::FILE* in = std::fopen(argv[1], "rb");
    if (in == nullptr) {
        std::fprintf(stderr, "cannot open %s\n", argv[1]);
        return 2;
    }
    uint64_t calls[LIBM_FUNCTION_END] = {}, differing[LIBM_FUNCTION_END] = {}, largest[LIBM_FUNCTION_END] = {};
    LibmCall call;
    while (std::fread(&call, sizeof call, 1, in) == 1) {
        const int f = static_cast<int>(call.Function);
        if (f <= 0 || f >= LIBM_FUNCTION_END) {
            std::fprintf(stderr, "bad log entry\n");
            return 2;
        }
        // Through volatile, so that the compiler cannot evaluate anything itself.
        volatile double x = call.X, y = call.Y;
        double r0 = 0.0, r1 = 0.0;
        switch (f) {
            case LIBM_SIN: r0 = std::sin(x); break;
            case LIBM_COS: r0 = std::cos(x); break;
            case LIBM_ASIN: r0 = std::asin(x); break;
            case LIBM_EXP: r0 = std::exp(x); break;
            case LIBM_ATAN2: r0 = std::atan2(x, y); break;
            case LIBM_POW: r0 = std::pow(x, y); break;
            case LIBM_FMOD: r0 = std::fmod(x, y); break;
            case LIBM_SINCOS: sincos(x, &r0, &r1); break;
        }
        const uint64_t d = std::max(Ulps(r0, call.Result0), Ulps(r1, call.Result1));
        ++calls[f];
        if (d != 0) {
            ++differing[f];
            if (d > largest[f]) largest[f] = d;
        }
    }
    std::fclose(in);
    std::printf("%-8s %10s %10s %10s\n", "function", "calls", "differ", "max ulp");
    for (int f = 1; f < LIBM_FUNCTION_END; ++f) {
        if (calls[f] == 0) continue;
        std::printf("%-8s %10" PRIu64 " %10" PRIu64 " %10" PRIu64 "\n", kNames[f], calls[f], differing[f], largest[f]);
    }
    return 0;
}
