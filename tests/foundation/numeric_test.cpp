/*
 * Holds the numeric helpers to exact results at their edges: signed zeros, infinities, NaN, ties
 * and integer overflow. Scalar functions are run through tables of literal cases, mostly compared
 * as 64-bit patterns because a plain comparison would let a wrong zero sign pass. The 3x3 solver
 * is first checked on small systems and then on a seeded random sweep, where one factorisation
 * serves many right-hand sides. There, both the factored and the direct solution must match an
 * elimination written out in this file. All random values come from one generator, so adding or
 * reordering a draw changes the data that follows.
 */
#include "foundation/numeric.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace ugv {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

uint64_t Bits(double x) { return std::bit_cast<uint64_t>(x); }

// Exact equality including the sign of zero and NaN bit patterns.
#define EXPECT_SAME_DOUBLE(expected, actual) EXPECT_EQ(Bits(expected), Bits(actual))

TEST(NonFiniteConstants, HaveTheirBitPatterns) {
    InitNonFiniteConstants();
    EXPECT_EQ(Bits(PositiveInfinity), 0x7FF0000000000000u);
    EXPECT_EQ(Bits(NegativeInfinity), 0xFFF0000000000000u);
    // This is the quiet NaN with its sign bit set. SafeAtan2, FlooredMod and SafePow are required
    // below to return this very pattern, not just some NaN.
    EXPECT_EQ(Bits(NotANumber), 0xFFF8000000000000u);
}

struct BinaryCase {
    double a;
    double b;
    double expected;
};

TEST(SafeAtan2, TableOfCases) {
    // Two zeros give +0.0 whatever their signs, unlike std::atan2, which returns pi for (0.0,
    // -0.0) and -0.0 for (-0.0, 0.0). Two infinities count as a diagonal: (inf, -inf) gives 3 pi /
    // 4, the same as (1, -1).
    const BinaryCase cases[] = {
        {1.0, 0.0, 1.5707963267948966},
        {-1.0, -0.0, -1.5707963267948966},
        {0.0, -0.0, 0.0},
        {-0.0, 0.0, 0.0},
        {kInf, -kInf, 2.356194490192345},
        {-kInf, kInf, std::atan2(-1.0, 1.0)},
        {-kInf, -kInf, std::atan2(-1.0, -1.0)},
        {1.0, -1.0, std::atan2(1.0, -1.0)},
        {0.0, -1.0, std::atan2(0.0, -1.0)},
    };
    for (const BinaryCase& c : cases) {
        EXPECT_SAME_DOUBLE(c.expected, SafeAtan2(c.a, c.b)) << c.a << ", " << c.b;
    }
    EXPECT_EQ(Bits(SafeAtan2(kNaN, 1.0)), 0xFFF8000000000000u);
    // The result has one fixed pattern whichever operand is NaN and whatever that NaN's sign.
    EXPECT_EQ(Bits(SafeAtan2(1.0, -kNaN)), 0xFFF8000000000000u);
}

TEST(FlooredMod, TableOfCases) {
    // The result takes the divisor's sign: -7 mod 3 is 2, 7 mod -3 is -2, and even a zero result
    // follows it, as 0 mod -3 is -0.0. A zero divisor returns the dividend unchanged. For 0.3 mod
    // 0.1 the exact remainder of the two doubles is just below 0.1, but 0.0 is expected, so a
    // quotient within rounding of a whole number must count as whole.
    const BinaryCase cases[] = {
        {-190.0, 360.0, 170.0}, {540.0, 360.0, 180.0}, {5.0, 0.0, 5.0},
        {kInf, 0.0, kInf},      {0.0, -3.0, -0.0},     {0.3, 0.1, 0.0},
        {-7.0, 3.0, 2.0},       {7.0, -3.0, -2.0},     {370.0, 360.0, 10.0},
        {-360.0, 360.0, 0.0},
    };
    for (const BinaryCase& c : cases) {
        EXPECT_SAME_DOUBLE(c.expected, FlooredMod(c.a, c.b)) << c.a << " mod " << c.b;
    }
    // An infinite dividend gives NaN with a finite non-zero divisor, though the table's inf mod 0
    // stays infinite.
    EXPECT_EQ(Bits(FlooredMod(kInf, 360.0)), 0xFFF8000000000000u);
    EXPECT_EQ(Bits(FlooredMod(1.0, kNaN)), 0xFFF8000000000000u);
}

TEST(SafePow, TableOfCases) {
    const BinaryCase cases[] = {
        {-2.0, 3.0, -8.0}, {0.5, kInf, 0.0},  {-1.0, -kInf, 1.0}, {2.0, kInf, kInf},
        {2.0, -kInf, 0.0}, {0.5, -kInf, kInf}, {kInf, 0.0, 1.0},  {-kInf, -0.0, 1.0},
        {3.0, 1.0, 3.0},   {4.0, -1.0, 0.25}, {3.0, 2.0, 9.0},    {4.0, 0.5, 2.0},
        {2.0, 10.0, 1024.0},
    };
    for (const BinaryCase& c : cases) {
        EXPECT_SAME_DOUBLE(c.expected, SafePow(c.a, c.b)) << c.a << " ^ " << c.b;
    }
    // A negative base with a fractional exponent gives NaN; 1.0 / 3.0 is no exact third, so this
    // is not taken as the cube root -2.
    EXPECT_EQ(Bits(SafePow(-8.0, 1.0 / 3.0)), 0xFFF8000000000000u);
    EXPECT_EQ(Bits(SafePow(-4.0, 0.5)), 0xFFF8000000000000u);
    // Differs from std::pow, which returns 1 for any base, NaN included, when the exponent is
    // zero.
    EXPECT_EQ(Bits(SafePow(kNaN, 0.0)), 0xFFF8000000000000u);
}

TEST(RoundHalfAway, TableOfCases) {
    // 0.49999999999999994 is the largest double below one half; adding 0.5 to it rounds up to 1.0,
    // so a plain floor(x + 0.5) would give 1 where 0 is due. 4503599627370495.5 lies just below
    // 2^52, from where doubles have no fractional part. Negative inputs that round to zero keep
    // their sign, as -0.4 gives -0.0.
    const struct {
        double x;
        double expected;
    } cases[] = {
        {0.5, 1.0},  {-0.5, -1.0}, {2.5, 3.0},   {0.49999999999999994, 0.0},
        {-0.4, -0.0}, {-2.5, -3.0}, {1e300, 1e300}, {-kInf, -kInf},
        {4503599627370495.5, 4503599627370496.0},
    };
    for (const auto& c : cases) {
        EXPECT_SAME_DOUBLE(c.expected, RoundHalfAway(c.x)) << c.x;
    }
    // A NaN with a payload must come back bit for bit, not replaced by the fixed NaN that the
    // functions above return.
    const double nan = std::bit_cast<double>(uint64_t{0x7FF8000000000123});
    EXPECT_SAME_DOUBLE(nan, RoundHalfAway(nan));
}

TEST(Solve3x3, DiagonalMatrix) {
    const double a[9] = {2.0, 0.0, 0.0, 0.0, 4.0, 0.0, 0.0, 0.0, 8.0};
    const double b[3] = {1.0, 1.0, 1.0};
    double y[3];
    Solve3x3(b, a, y);
    EXPECT_SAME_DOUBLE(0.5, y[0]);
    EXPECT_SAME_DOUBLE(0.25, y[1]);
    EXPECT_SAME_DOUBLE(0.125, y[2]);
}

TEST(Solve3x3, SolvesRowVectorTimesMatrixWithPivoting) {
    // Non-symmetric, first column needs a pivot: y * M = b.
    const double a[9] = {1.0, 3.0, 2.0, 2.0, 1.0, 1.0, 3.0, 2.0, 5.0};  // columns
    const double expected[3] = {1.0, -2.0, 3.0};
    double b[3];
    for (int j = 0; j < 3; ++j) {
        // Element (i, j) of M is stored at a[i + 3 * j], so each b[j] is the row vector times one
        // stored triple. Here b comes out as {1, 3, 14}; for b[0], 1 * 1 - 2 * 3 + 3 * 2 = 1.
        b[j] = expected[0] * a[0 + 3 * j] + expected[1] * a[1 + 3 * j] + expected[2] * a[2 + 3 * j];
    }
    double y[3];
    Solve3x3(b, a, y);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(expected[i], y[i], 1e-12);
    }
}

TEST(Solve3x3, EqualMagnitudesKeepTheFirstPivot) {
    // |a0| == |a1| == |a2|: no exchange, so the elimination is the plain one
    // and the result is exact for this matrix.
    const double a[9] = {1.0, -1.0, 1.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0};
    const double b[3] = {2.0, 3.0, 4.0};
    double y[3];
    Solve3x3(b, a, y);
    // y * M = b: y0 - y1 + y2 = 2, y1 = 3, y2 = 4 -> y0 = 1.
    EXPECT_SAME_DOUBLE(1.0, y[0]);
    EXPECT_SAME_DOUBLE(3.0, y[1]);
    EXPECT_SAME_DOUBLE(4.0, y[2]);
}

TEST(Solve3x3, SingularMatrixGivesNonFinite) {
    const double a[9] = {};
    const double b[3] = {1.0, 1.0, 1.0};
    double y[3];
    Solve3x3(b, a, y);
    // A singular matrix is reported by no error: dividing by the zero pivot leaves a non-finite
    // result, which a caller has to look for.
    EXPECT_FALSE(std::isfinite(y[0]));
}

// The elimination written out in one piece, operation by operation, as the
// model solved its rigid-body equations before the factorisation was split
// off: the reference for bit-identical results.
void ReferenceSolve3x3(const double b[3], const double a[9], double y[3]) {
    double w[9];
    for (int i = 0; i < 9; ++i) w[i] = a[i];
    // The row exchanges are done on these indices, while the values stay in place in w. For the
    // matrix {1, 3, 2, 2, 1, 1, 3, 2, 5} the largest first-column entry is 3 at index 1, so the
    // order becomes 1, 0, 2.
    int p1 = 0, p2 = 1, p3 = 2;
    double largest = std::fabs(a[0]);
    // The comparison is strict, so equal magnitudes keep the earlier row. Relaxing it would change
    // the pivot order and with it the rounding.
    if (std::fabs(a[1]) > largest) {
        largest = std::fabs(a[1]);
        p1 = 1;
        p2 = 0;
    }
    if (std::fabs(a[2]) > largest) {
        p1 = 2;
        p2 = 1;
        p3 = 0;
    }
    // The first column of w now takes the multipliers of the two other rows, and the products
    // below subtract the pivot row from them.
    w[p2] = a[p2] / a[p1];
    w[p3] = w[p3] / w[p1];
    w[p2 + 3] = w[p2 + 3] - w[p1 + 3] * w[p2];
    w[p3 + 3] = w[p3 + 3] - w[p1 + 3] * w[p3];
    w[p2 + 6] = w[p2 + 6] - w[p1 + 6] * w[p2];
    w[p3 + 6] = w[p3 + 6] - w[p1 + 6] * w[p3];
    // Swapping the indices alone is enough, because each multiplier is stored under its own row's
    // index and moves along with it.
    if (std::fabs(w[p3 + 3]) > std::fabs(w[p2 + 3])) std::swap(p2, p3);
    w[p3 + 3] = w[p3 + 3] / w[p2 + 3];
    w[p3 + 6] = w[p3 + 6] - w[p3 + 3] * w[p2 + 6];
    // Solves against the upper triangle first. b is indexed by column and so is not permuted,
    // while y is indexed by pivot row.
    y[p1] = b[0] / w[p1];
    y[p2] = b[1] - w[p1 + 3] * y[p1];
    y[p3] = b[2] - w[p1 + 6] * y[p1];
    y[p2] = y[p2] / w[p2 + 3];
    y[p3] = y[p3] - w[p2 + 6] * y[p2];
    y[p3] = y[p3] / w[p3 + 6];
    // Then removes the multipliers from the last pivot back to the first. The order of these
    // subtractions decides the rounding, so it must stay for bit-identical results.
    y[p2] = y[p2] - w[p3 + 3] * y[p3];
    y[p1] = y[p1] - y[p3] * w[p3];
    y[p1] = y[p1] - y[p2] * w[p2];
}

TEST(Solve3x3, OneFactorisationSolvesEveryRightHandSideBitForBit) {
    std::mt19937_64 random(20261223);
    // Values over many binades with either sign, exact small integers, signed
    // zeros and non-finite values.
    auto value = [&random](bool special) {
        std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
        std::uniform_int_distribution<int> exponent(-40, 40);
        // Kinds 0 to 6 take the default branch and 7 gives a small integer; only special draws can
        // reach 8 to 11, the zeros, infinity and NaN.
        std::uniform_int_distribution<int> kind(0, special ? 11 : 7);
        switch (kind(random)) {
            case 8: return 0.0;
            case 9: return -0.0;
            case 10: return kInf;
            case 11: return kNaN;
            case 7: return static_cast<double>(std::uniform_int_distribution<int>(-3, 3)(random));
            default: return std::ldexp(mantissa(random), exponent(random));
        }
    };
    std::vector<std::array<double, 9>> matrices = {
        {0.10550000000000001, 0.0, 0.0, 0.0, 0.1095, 0.0, 0.0, 0.0, 0.183},  // the vehicle's inertia
        {1.0, -1.0, 1.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0},                        // equal pivots
        {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0},                         // singular
    };
    for (int k = 0; k < 300; ++k) {
        std::array<double, 9> a;
        // One matrix in ten, at k = 9, 19 and so on, may hold special values.
        for (double& v : a) v = value(k % 10 == 9);
        matrices.push_back(a);
    }
    // Where a product meets two NaNs, the one that propagates depends on the
    // operand order the compiler picks (a product commutes), so with a
    // non-finite matrix (the model's inertia never is) NaN results are
    // compared as NaN; every other result, and all of a finite matrix's, bit
    // for bit.
    auto same = [](double expected, double actual, bool finiteMatrix) {
        if (!finiteMatrix && std::isnan(expected)) return std::isnan(actual);
        return Bits(expected) == Bits(actual);
    };
    // Counts by first and second pivot row; the third follows from them. The first exchange alone
    // yields only the orders (0, 1), (1, 0) and (2, 1), so the other three prove that the second
    // exchange was exercised too.
    int pivotOrders[3][3] = {};
    for (const std::array<double, 9>& a : matrices) {
        bool finiteMatrix = true;
        for (double v : a) finiteMatrix = finiteMatrix && std::isfinite(v);
        Factored3x3 f;
        // Factored once per matrix and then used for 200 right-hand sides, so a solve that altered
        // f would spoil those after it.
        Factor3x3(a.data(), f);
        ++pivotOrders[f.P1][f.P2];
        for (int k = 0; k < 200; ++k) {
            const double b[3] = {value(k % 8 == 7), value(k % 8 == 7), value(k % 8 == 7)};
            double expected[3];
            double factored[3];
            double direct[3];
            ReferenceSolve3x3(b, a.data(), expected);
            SolveFactored3x3(b, f, factored);
            Solve3x3(b, a.data(), direct);
            for (int i = 0; i < 3; ++i) {
                ASSERT_TRUE(same(expected[i], factored[i], finiteMatrix))
                    << "element " << i << ": " << expected[i] << " " << factored[i];
                ASSERT_TRUE(same(expected[i], direct[i], finiteMatrix)) << "element " << i;
            }
        }
    }
    // Every one of the six pivot orders occurred.
    for (int p1 = 0; p1 < 3; ++p1) {
        for (int p2 = 0; p2 < 3; ++p2) {
            if (p1 != p2) {
                EXPECT_GT(pivotOrders[p1][p2], 0) << p1 << " " << p2;
            }
        }
    }
}

TEST(SaturatingIntegers, TableOfCases) {
    EXPECT_EQ(MulSat32(65536, 65536), INT32_MAX);
    // The product is -2^32, far below the range, and clamps to the minimum rather than wrapping to
    // 0.
    EXPECT_EQ(MulSat32(-65536, 65536), INT32_MIN);
    EXPECT_EQ(MulSat32(-65536, 65537), INT32_MIN);
    EXPECT_EQ(MulSat32(INT32_MIN, -1), INT32_MAX);
    EXPECT_EQ(MulSat32(-3, 7), -21);
    // Just inside the range: the magnitude 2147441940 is below 2^31, so nothing may be clamped.
    EXPECT_EQ(MulSat32(46341, -46340), -2147441940);
    const WideProduct p = MulWide32(-2, 3);
    // The 64-bit two's complement of -6, split in halves; the high word carries the sign
    // extension.
    EXPECT_EQ(p.High, 0xFFFFFFFFu);
    EXPECT_EQ(p.Low, 0xFFFFFFFAu);
    EXPECT_EQ(AddSat32(INT32_MAX, 1), INT32_MAX);
    EXPECT_EQ(AddSat32(INT32_MIN, -1), INT32_MIN);
    EXPECT_EQ(AddSat32(5, -7), -2);
    EXPECT_EQ(SubSat32(INT32_MAX, -1), INT32_MAX);
    EXPECT_EQ(SubSat32(0, INT32_MIN), INT32_MAX);
    // Exactly 2147483647, which fits without clamping. Likewise -1 - INT32_MAX below is exactly
    // INT32_MIN, while -2 - INT32_MAX is one too low and clamps.
    EXPECT_EQ(SubSat32(-1, INT32_MIN), INT32_MAX);
    EXPECT_EQ(SubSat32(-2, INT32_MAX), INT32_MIN);
    EXPECT_EQ(SubSat32(-1, INT32_MAX), INT32_MIN);
    EXPECT_EQ(SubSat32(5, 7), -2);
    EXPECT_EQ(IncSat32(INT32_MAX), INT32_MAX);
    EXPECT_EQ(IncSat32(2147483646), INT32_MAX);
    EXPECT_EQ(IncSat32(-1), 0);
}

TEST(WrapToBits, TableOfCases) {
    // The value is truncated toward zero and then reduced modulo 2^bits: -2.7 becomes -2, or
    // 0xFFFFFFFE, and 4294968000 - 2^32 leaves 704. NaN and infinities give 0. So does 1e300, a
    // multiple of 2^32.
    const struct {
        double x;
        int bits;
        uint32_t expected;
    } cases[] = {
        {-1.0, 32, 0xFFFFFFFFu}, {4294968000.0, 32, 704u}, {-1.0, 16, 0xFFFFu},
        {300.0, 8, 44u},         {kNaN, 32, 0u},           {kNaN, 16, 0u},
        {kNaN, 8, 0u},           {kInf, 32, 0u},           {-kInf, 8, 0u},
        {-2.7, 32, 0xFFFFFFFEu}, {2.9, 32, 2u},            {4294967296.0, 32, 0u},
        {-65537.0, 16, 0xFFFFu}, {-128.0, 8, 0x80u},       {1e300, 32, 0u},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.expected, WrapToBits(c.x, c.bits)) << c.x << " to " << c.bits << " bits";
    }
}

}  // namespace
}  // namespace ugv
