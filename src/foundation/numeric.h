// Numeric routines with defined, platform-independent results for non-finite
// operands, zero divisors, angle wrapping, rounding, integer-field conversion
// and saturating 32-bit arithmetic, and the 3x3 solver of the rigid-body
// equations. Pure functions; the non-finite tests compare with three
// process-wide constants.
#pragma once

#include <cmath>
#include <cstdint>

namespace ugv {

// Process-wide non-finite constants. NotANumber is the quiet NaN with the sign
// bit set (0xFFF8000000000000); every NaN produced by these routines is it.
extern double PositiveInfinity;
extern double NegativeInfinity;
extern double NotANumber;

// Rewrites the three constants; called first by every reset.
void InitNonFiniteConstants();

inline bool IsNaN(double x) { return x != x; }
inline bool IsInfinite(double x) { return x == PositiveInfinity || x == NegativeInfinity; }
inline double AbsValue(double x) { return std::fabs(x); }

double SafeAtan2(double y, double x);
// Saturation: a value above the upper limit becomes that limit, one below the
// lower limit that limit; NaN fails both tests and passes unchanged.
inline double Saturate(double x, double lower, double upper) {
    if (x > upper) {
        return upper;
    }
    if (x < lower) {
        return lower;
    }
    return x;
}
// The same with the limits as {lower, upper}.
inline double Saturate(double x, const double limits[2]) { return Saturate(x, limits[0], limits[1]); }

// Modulo whose result takes the sign of the divisor.
double FlooredMod(double x, double y);
double SafePow(double a, double b);
// Rounds to the nearest integer, halves away from zero; zero keeps the sign of x.
inline double RoundHalfAway(double x) {
    if (AbsValue(x) < 4503599627370496.0) {  // 2^52
        // floor(x + 0.5) and ceil(x - 0.5) of operands of magnitude at least 1
        // and below 2^53: the conversion through a 64-bit integer truncates
        // towards zero, which for these is the floor and the ceiling exactly.
        if (x >= 0.5) {
            return static_cast<double>(static_cast<int64_t>(x + 0.5));
        }
        if (x > -0.5) {
            return x * 0.0;
        }
        return static_cast<double>(static_cast<int64_t>(x - 0.5));
    }
    return x;
}

// Returns y with y * M = b, M the 3x3 matrix stored column by column in a
// (M(i, j) = a[i + 3j]); for a symmetric M also the solution of M * y = b.
// Gaussian elimination with partial pivoting: Factor3x3 eliminates the matrix
// (pivot order and working copy), SolveFactored3x3 carries out the same
// elimination on the right-hand side. Solve3x3 is the two in sequence; a
// matrix that stays the same is factored once and solved many times with
// bit-identical results.
struct Factored3x3 {
    double W[9];
    int32_t P1;
    int32_t P2;
    int32_t P3;
};
void Factor3x3(const double a[9], Factored3x3& f);
void SolveFactored3x3(const double b[3], const Factored3x3& f, double y[3]);
void Solve3x3(const double b[3], const double a[9], double y[3]);

struct WideProduct {
    uint32_t High;
    uint32_t Low;
};
WideProduct MulWide32(int32_t a, int32_t b);
int32_t MulSat32(int32_t a, int32_t b);
int32_t AddSat32(int32_t a, int32_t b);
int32_t SubSat32(int32_t a, int32_t b);
int32_t IncSat32(int32_t a);

// Conversion of a double into an N-bit integer field (N = 32, 16 or 8): NaN or
// infinity gives 0, otherwise trunc(x) modulo 2^N as a two's-complement pattern.
inline uint32_t WrapToBits(double x, int bits) {
    if (IsNaN(x) || IsInfinite(x)) {
        return 0;
    }
    const double modulus = bits == 32 ? 4294967296.0 : (bits == 16 ? 65536.0 : 256.0);
    const uint64_t mask = bits == 32 ? 0xFFFFFFFFull : (bits == 16 ? 0xFFFFull : 0xFFull);
    // fmod(x, 2^N) has the sign of x and a magnitude below 2^N; it is x itself
    // when |x| < 2^N. Its integer part then fits a 64-bit integer exactly, and
    // the conversion truncates towards zero.
    const double r = AbsValue(x) < modulus ? x : std::fmod(x, modulus);
    if (r < 0.0) {
        const uint64_t magnitude = static_cast<uint64_t>(static_cast<int64_t>(-r));
        return static_cast<uint32_t>((0 - magnitude) & mask);
    }
    return static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(r)) & mask);
}

}  // namespace ugv
