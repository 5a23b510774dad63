/*
 * Computes real and 32-bit integer results whose edge cases are settled by explicit tests before
 * the library call or the arithmetic. The floating-point routines classify operands through three
 * mutable globals, which load with valid values and can be rewritten by a reset. The 3x3 solver
 * passes its pivot order and multipliers from factoring to solving in one struct, and saturating
 * multiplication inspects the halves of a 64-bit product.
 */
#include "foundation/numeric.h"

#include <bit>
#include <cmath>

namespace ugv {

namespace {
constexpr double kPositiveInfinityBits = std::bit_cast<double>(uint64_t{0x7FF0000000000000});
constexpr double kNegativeInfinityBits = std::bit_cast<double>(uint64_t{0xFFF0000000000000});
constexpr double kNotANumberBits = std::bit_cast<double>(uint64_t{0xFFF8000000000000});
constexpr double kHalfPi = 1.5707963267948966;
constexpr double kDoubleEpsilon = 2.220446049250313e-16;
}  // namespace

// Constant-initialised at load so the routines are usable before the first reset.
double PositiveInfinity = kPositiveInfinityBits;
double NegativeInfinity = kNegativeInfinityBits;
double NotANumber = kNotANumberBits;

// IsInfinite compares against these globals, so an altered value would change the branches taken
// below until this restores it.
void InitNonFiniteConstants() {
    PositiveInfinity = kPositiveInfinityBits;
    NegativeInfinity = kNegativeInfinityBits;
    NotANumber = kNotANumberBits;
}

double SafeAtan2(double y, double x) {
    if (IsNaN(y) || IsNaN(x)) {
        return NotANumber;
    }
    // Two infinities are reduced to their signs, so (+inf, -inf) gives atan2(1, -1), three
    // quarters of pi.
    if (IsInfinite(y) && IsInfinite(x)) {
        const double sy = y > 0.0 ? 1.0 : -1.0;
        const double sx = x > 0.0 ? 1.0 : -1.0;
        return std::atan2(sy, sx);
    }
    if (x == 0.0) {
        if (y > 0.0) {
            return kHalfPi;
        }
        if (y < 0.0) {
            return -kHalfPi;
        }
        // Both operands are zero: the result is +0 whatever their signs, where std::atan2(0, -0)
        // would give pi.
        return 0.0;
    }
    return std::atan2(y, x);
}

double FlooredMod(double x, double y) {
    if (IsNaN(x) || IsInfinite(x) || IsNaN(y) || IsInfinite(y)) {
        // A zero divisor returns x even when x is not finite.
        return y != 0.0 ? NotANumber : x;
    }
    if (x == 0.0) {
        return y * 0.0;
    }
    if (y == 0.0) {
        return x;
    }
    const double r = std::fmod(x, y);
    bool countsAsZero = r == 0.0;
    if (!countsAsZero && y > std::floor(y)) {
        // A divisor with a fractional part: a quotient within rounding of a
        // whole number counts as an exact multiple.
        const double q = AbsValue(x / y);
        // For x = 0.3, y = 0.1 the quotient is 2.9999999999999996, within epsilon * q of 3, so the
        // result is zero instead of fmod's 0.09999999999999998.
        countsAsZero = AbsValue(q - std::floor(q + 0.5)) <= kDoubleEpsilon * q;
    }
    if (countsAsZero) {
        return y * 0.0;
    }
    // fmod takes the sign of x; adding y moves it to the divisor's side: -1 mod 360 gives -1 + 360
    // = 359.
    if ((x < 0.0) != (y < 0.0)) {
        return r + y;
    }
    return r;
}

double SafePow(double a, double b) {
    // Tested before the zero exponent, so NaN to the power 0 stays NaN, unlike std::pow.
    if (IsNaN(a) || IsNaN(b)) {
        return NotANumber;
    }
    const double magnitudeA = AbsValue(a);
    const double magnitudeB = AbsValue(b);
    if (IsInfinite(b)) {
        if (magnitudeA == 1.0) {
            return 1.0;
        }
        if (magnitudeA > 1.0) {
            return b > 0.0 ? PositiveInfinity : 0.0;
        }
        return b > 0.0 ? 0.0 : PositiveInfinity;
    }
    if (magnitudeB == 0.0) {
        return 1.0;
    }
    if (magnitudeB == 1.0) {
        return b > 0.0 ? a : 1.0 / a;
    }
    if (b == 2.0) {
        return a * a;
    }
    if (b == 0.5 && a >= 0.0) {
        return std::sqrt(a);
    }
    if (a < 0.0 && b > std::floor(b)) {
        return NotANumber;
    }
    return std::pow(a, b);
}

// Needs a nonsingular matrix. P1 to P3 are row indices; rows stay in place in W, and the
// multipliers overwrite the eliminated entries.
void Factor3x3(const double a[9], Factored3x3& f) {
    double* w = f.W;
    for (int i = 0; i < 9; ++i) {
        w[i] = a[i];
    }
    int p1 = 0;
    int p2 = 1;
    int p3 = 2;
    double largest = AbsValue(a[0]);
    if (AbsValue(a[1]) > largest) {
        largest = AbsValue(a[1]);
        p1 = 1;
        p2 = 0;
    }
    if (AbsValue(a[2]) > largest) {
        p1 = 2;
        p2 = 1;
        p3 = 0;
    }
    w[p2] = a[p2] / a[p1];
    w[p3] = w[p3] / w[p1];
    w[p2 + 3] = w[p2 + 3] - w[p1 + 3] * w[p2];
    w[p3 + 3] = w[p3 + 3] - w[p1 + 3] * w[p3];
    w[p2 + 6] = w[p2 + 6] - w[p1 + 6] * w[p2];
    w[p3 + 6] = w[p3 + 6] - w[p1 + 6] * w[p3];
    // The second pivot is chosen only after column one is eliminated, since that changes the
    // candidates.
    if (AbsValue(w[p3 + 3]) > AbsValue(w[p2 + 3])) {
        const int swap = p2;
        p2 = p3;
        p3 = swap;
    }
    w[p3 + 3] = w[p3 + 3] / w[p2 + 3];
    w[p3 + 6] = w[p3 + 6] - w[p3 + 3] * w[p2 + 6];
    f.P1 = p1;
    f.P2 = p2;
    f.P3 = p3;
}

// Forward substitution through the upper factor, then back through the multipliers. Results land
// at pivot row indices, so y must not overlap b, which is still being read.
void SolveFactored3x3(const double b[3], const Factored3x3& f, double y[3]) {
    const double* w = f.W;
    const int p1 = f.P1;
    const int p2 = f.P2;
    const int p3 = f.P3;
    y[p1] = b[0] / w[p1];
    y[p2] = b[1] - w[p1 + 3] * y[p1];
    y[p3] = b[2] - w[p1 + 6] * y[p1];
    y[p2] = y[p2] / w[p2 + 3];
    y[p3] = y[p3] - w[p2 + 6] * y[p2];
    y[p3] = y[p3] / w[p3 + 6];
    y[p2] = y[p2] - w[p3 + 3] * y[p3];
    y[p1] = y[p1] - y[p3] * w[p3];
    y[p1] = y[p1] - y[p2] * w[p2];
}

void Solve3x3(const double b[3], const double a[9], double y[3]) {
    Factored3x3 f;
    Factor3x3(a, f);
    SolveFactored3x3(b, f, y);
}

WideProduct MulWide32(int32_t a, int32_t b) {
    const int64_t product = static_cast<int64_t>(a) * static_cast<int64_t>(b);
    const uint64_t bits = static_cast<uint64_t>(product);
    return WideProduct{static_cast<uint32_t>(bits >> 32), static_cast<uint32_t>(bits)};
}

int32_t MulSat32(int32_t a, int32_t b) {
    const WideProduct p = MulWide32(a, b);
    const int32_t high = static_cast<int32_t>(p.High);
    // The product fits only if High repeats Low's top bit: 65536 * 32768 has High 0 and Low
    // 0x80000000, so it saturates.
    if (high > 0 || (high == 0 && p.Low >= 0x80000000u)) {
        return INT32_MAX;
    }
    if (high < -1 || (high == -1 && p.Low < 0x80000000u)) {
        return INT32_MIN;
    }
    return static_cast<int32_t>(p.Low);
}

int32_t AddSat32(int32_t a, int32_t b) {
    // Testing against the limit minus b keeps both the test and the final sum free of signed
    // overflow.
    if (b < 0 && a < INT32_MIN - b) {
        return INT32_MIN;
    }
    if (b > 0 && a > INT32_MAX - b) {
        return INT32_MAX;
    }
    return a + b;
}

int32_t SubSat32(int32_t a, int32_t b) {
    // The bounds are formed in 64 bits: a - 2147483647 and a + 2147483648 leave
    // the 32-bit range for some a.
    if (a >= 0 && static_cast<int64_t>(b) < static_cast<int64_t>(a) - INT32_MAX) {
        return INT32_MAX;
    }
    if (a < 0 && static_cast<int64_t>(b) > static_cast<int64_t>(a) + 2147483648LL) {
        return INT32_MIN;
    }
    return a - b;
}

int32_t IncSat32(int32_t a) { return a > INT32_MAX - 1 ? INT32_MAX : a + 1; }

}  // namespace ugv
