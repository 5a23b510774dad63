// World magnetic model: the stored coefficient tables, the published WMM2015
// test values, the input limits, the geographic poles, and which cached terms
// a step recomputes.
#include "environment/magnetic_field.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <utility>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "instance/model_instance.h"
#include "step/step.h"

namespace ugv {
namespace {

constexpr double kRadToDeg = 57.29577951308232;

// ---------------------------------------------------------------------------
// Coefficient tables

// The tables as the generator builds them, recomputed here from the committed
// data file: published value times the Schmidt factor from its recurrence.
void RecomputeTables(MagneticCoefficientTable& main, MagneticCoefficientTable& secular) {
    // Schmidt factors indexed [degree][order]. Order 0 follows from the degree below: s[1][0] = 1
    // and s[2][0] = 1 * 3 / 2 = 1.5. Higher orders follow from the order before. The step to order
    // 1 carries an extra factor 2 under the root, so s[2][1] = 1.5 * sqrt(4 / 3), about 1.732.
    double s[13][13] = {};
    s[0][0] = 1.0;
    for (int n = 1; n <= 12; ++n) {
        s[n][0] = s[n - 1][0] * static_cast<double>(2 * n - 1) / static_cast<double>(n);
        for (int m = 1; m <= n; ++m) {
            s[n][m] = m == 1 ? s[n][0] * std::sqrt(static_cast<double>(2 * n) /
                                                   static_cast<double>(n + 1))
                             : s[n][m - 1] * std::sqrt(static_cast<double>(n - m + 1) /
                                                       static_cast<double>(n + m));
        }
    }
    // Both tables are cleared first because the file has no row for degree 0, and the comparison
    // covers those untouched slots too.
    main = {};
    secular = {};
    std::ifstream file(UGV_WMM_COEFFICIENT_FILE);
    // ASSERT macros return from the enclosing function without a value, so this helper has to be
    // void and hands back the tables by reference.
    ASSERT_TRUE(file) << UGV_WMM_COEFFICIENT_FILE;
    std::string line;
    std::getline(file, line);  // epoch, model name, release date
    int rows = 0;
    // The line of nines ends the coefficient list; reading on would take it for a data row.
    while (std::getline(file, line) && line.find("9999") == std::string::npos) {
        std::istringstream fields(line);
        int n = 0;
        int m = 0;
        std::string g, h, gdot, hdot;
        ASSERT_TRUE(fields >> n >> m >> g >> h >> gdot >> hdot) << line;
        // One square table holds both kinds of coefficient. g(n, m) goes to [m][n], on or above
        // the diagonal, and h(n, m) to [n][m - 1], strictly below it, so they cannot collide: g(2,
        // 1) is at [1][2] and h(2, 1) at [2][0].
        main[m][n] = std::strtod(g.c_str(), nullptr) * s[n][m];
        secular[m][n] = std::strtod(gdot.c_str(), nullptr) * s[n][m];
        // Order 0 has no sine term, so h is meaningless there, and m - 1 would index before the
        // row.
        if (m >= 1) {
            main[n][m - 1] = std::strtod(h.c_str(), nullptr) * s[n][m];
            secular[n][m - 1] = std::strtod(hdot.c_str(), nullptr) * s[n][m];
        }
        ++rows;
    }
    // Degrees 1 to 12 have n + 1 orders each: 2 + 3 + ... + 13 = 90 rows.
    EXPECT_EQ(rows, 90);
}

TEST(MagneticCoefficientsTest, TablesAreThePublishedValuesTimesSchmidtFactorsBitForBit) {
    MagneticCoefficientTable main;
    MagneticCoefficientTable secular;
    RecomputeTables(main, secular);
    for (int i = 0; i < 13; ++i) {
        for (int j = 0; j < 13; ++j) {
            // Equal bits are stricter than a tolerance: the recurrence must multiply and divide in
            // the same order as the stored tables require, or the last digit may differ.
            EXPECT_EQ(std::bit_cast<uint64_t>(kWmm2015MainFieldCoefficients[i][j]),
                      std::bit_cast<uint64_t>(main[i][j]))
                << "main [" << i << "][" << j << "]";
            EXPECT_EQ(std::bit_cast<uint64_t>(kWmm2015SecularVariationCoefficients[i][j]),
                      std::bit_cast<uint64_t>(secular[i][j]))
                << "secular [" << i << "][" << j << "]";
        }
    }
    const MagneticModelParameters defaults;
    EXPECT_EQ(defaults.MagneticMainFieldCoefficients, kWmm2015MainFieldCoefficients);
    EXPECT_EQ(defaults.MagneticSecularVariationCoefficients, kWmm2015SecularVariationCoefficients);
}

TEST(MagneticCoefficientsTest, CheckValues) {
    const MagneticCoefficientTable& g = kWmm2015MainFieldCoefficients;
    const MagneticCoefficientTable& sv = kWmm2015SecularVariationCoefficients;
    // The Schmidt factors of degree 1 are exactly 1, so these entries equal the published numbers.
    // Degree 2 shows the scaling, by 1.5 for order 0 and about 1.732 for order 1.
    EXPECT_EQ(g[0][1], -29438.5);             // g(1, 0)
    EXPECT_EQ(g[1][1], -1501.1);              // g(1, 1)
    EXPECT_EQ(g[1][0], 4796.2);               // h(1, 1)
    EXPECT_EQ(g[0][2], -3667.9500000000003);  // g(2, 0)
    EXPECT_EQ(g[1][2], 5217.803057801242);    // g(2, 1)
    EXPECT_EQ(g[2][0], -4928.723778017997);   // h(2, 1)
    EXPECT_EQ(sv[0][1], 10.7);                // g-dot(1, 0)
    EXPECT_EQ(sv[1][0], -26.8);               // h-dot(1, 1)
    // Degree 0 has no coefficient.
    EXPECT_EQ(g[0][0], 0.0);
    EXPECT_EQ(sv[0][0], 0.0);
}

TEST(MagneticCoefficientsTest, LegendreRecursionCoefficients) {
    // The entries follow ((n - 1)^2 - m^2) / ((2n - 1)(2n - 3)) at [n][m]. For [3][1] that is (4 -
    // 1) / (5 * 3) = 3 / 15, and for [12][12] it is (121 - 144) / (23 * 21) = -23 / 483. Slots
    // with m above n, such as [5][6], hold zero.
    const MagneticCoefficientTable& k = kLegendreRecursionCoefficients;
    EXPECT_EQ(k[2][0], 1.0 / 3.0);
    EXPECT_EQ(k[2][1], 0.0);
    EXPECT_EQ(k[3][1], 3.0 / 15.0);
    EXPECT_EQ(k[12][12], -23.0 / 483.0);
    EXPECT_EQ(k[1][0], 0.0);
    EXPECT_EQ(k[5][6], 0.0);
}

// ---------------------------------------------------------------------------
// Field values

struct Field {
    double x, y, z;
};

// Takes altitude in metres and returns the components as x north, y east and z down.
Field FieldAt(double latitude, double longitude, double altitude, double date) {
    double f[3];
    MagneticFieldAt(latitude, longitude, altitude, date, f);
    return {f[0], f[1], f[2]};
}

Field FieldAtDefaultDate(double latitude, double longitude, double altitude) {
    return FieldAt(latitude, longitude, altitude, MagneticModelParameters{}.MagneticModelDate);
}

void ExpectSameBits(const Field& a, const Field& b, const char* what) {
    EXPECT_EQ(std::bit_cast<uint64_t>(a.x), std::bit_cast<uint64_t>(b.x)) << what;
    EXPECT_EQ(std::bit_cast<uint64_t>(a.y), std::bit_cast<uint64_t>(b.y)) << what;
    EXPECT_EQ(std::bit_cast<uint64_t>(a.z), std::bit_cast<uint64_t>(b.z)) << what;
}

TEST(MagneticFieldTest, PublishedWmm2015TestValues) {
    // The test values published with WMM2015, date 2015.0; longitude 240 of
    // the table as -120.
    struct Row {
        double lat, lon, heightKm, x, y, z;
    };
    const Row rows[] = {
        {80.0, 0.0, 0.0, 6627.1, -445.9, 54432.3},
        {0.0, 120.0, 0.0, 39518.2, 392.9, -11252.4},
        {-80.0, -120.0, 0.0, 5797.3, 15761.1, -52919.1},
        {80.0, 0.0, 100.0, 6314.3, -471.6, 52269.8},
        {0.0, 120.0, 100.0, 37535.6, 364.4, -10773.4},
        {-80.0, -120.0, 100.0, 5613.1, 14791.5, -50378.6},
    };
    for (const Row& r : rows) {
        // The table gives height in kilometres, while the function takes metres. Its values are
        // rounded to 0.1, so 0.15 allows for that rounding and little more.
        const Field f = FieldAt(r.lat, r.lon, r.heightKm * 1000.0, 2015.0);
        EXPECT_NEAR(f.x, r.x, 0.15) << r.lat << ", " << r.lon << ", " << r.heightKm;
        EXPECT_NEAR(f.y, r.y, 0.15) << r.lat << ", " << r.lon << ", " << r.heightKm;
        EXPECT_NEAR(f.z, r.z, 0.15) << r.lat << ", " << r.lon << ", " << r.heightKm;
    }
}

TEST(MagneticFieldTest, DefaultOriginPointsNorthSlightlyWestAndSteeplyDown) {
    const Field f = FieldAtDefaultDate(40.1540302, 116.2593683, 50.0);
    // The angle from north towards east is negative when the field points west of north.
    // Inclination is positive downwards, because z points down.
    const double declination = std::atan2(f.y, f.x) * kRadToDeg;
    const double inclination = std::atan2(f.z, std::hypot(f.x, f.y)) * kRadToDeg;
    EXPECT_LT(declination, 0.0);
    EXPECT_GT(declination, -10.0);
    EXPECT_NEAR(inclination, 60.0, 3.0);
    EXPECT_NEAR(std::sqrt(f.x * f.x + f.y * f.y + f.z * f.z), 54000.0, 3000.0);
}

TEST(MagneticFieldTest, HeightIsLimitedToTheModelRange) {
    const double lat = 40.1540302;
    const double lon = 116.2593683;
    ExpectSameBits(FieldAtDefaultDate(lat, lon, 200000.0), FieldAtDefaultDate(lat, lon, 100000.0),
                   "200 km is held at 100 km");
    ExpectSameBits(FieldAtDefaultDate(lat, lon, -10.0), FieldAtDefaultDate(lat, lon, 0.0),
                   "-10 m is held at 0 m");
    // Longitude is held at its limit, not wrapped: 200 gives the field at 180, not the one at
    // -160. Callers therefore have to wrap it beforehand.
    ExpectSameBits(FieldAtDefaultDate(lat, 200.0, 0.0), FieldAtDefaultDate(lat, 180.0, 0.0),
                   "longitude held at 180");
    ExpectSameBits(FieldAtDefaultDate(95.0, lon, 0.0), FieldAtDefaultDate(90.0, lon, 0.0),
                   "latitude held at 90");
}

TEST(MagneticFieldTest, PolesUseTheSeriesAndJoinTheNeighbouringField) {
    for (const double pole : {90.0, -90.0}) {
        for (const double lon : {0.0, 116.2593683, -120.0}) {
            // Longitude still matters at a pole, as it fixes which way north and east point there.
            // The east component normally divides by the cosine of the latitude, which vanishes
            // here, so a finite result shows that the special path was taken.
            const Field f = FieldAtDefaultDate(pole, lon, 0.0);
            ASSERT_TRUE(std::isfinite(f.x) && std::isfinite(f.y) && std::isfinite(f.z))
                << pole << ", " << lon;
            // A micro-degree from the pole the ordinary sums apply; the
            // field is continuous there.
            const double near = pole > 0.0 ? pole - 1e-6 : pole + 1e-6;
            const Field g = FieldAtDefaultDate(near, lon, 0.0);
            // The comparison point lies only about 0.1 m away, so a 0.05 nT difference would come
            // from the pole formula and not from the field itself.
            EXPECT_NEAR(f.x, g.x, 0.05) << pole << ", " << lon;
            EXPECT_NEAR(f.y, g.y, 0.05) << pole << ", " << lon;
            EXPECT_NEAR(f.z, g.z, 0.05) << pole << ", " << lon;
        }
    }
}

TEST(MagneticFieldTest, NanInputsGiveNanField) {
    const double nan = std::nan("");
    // One coordinate at a time is NaN, which must survive the range limits and reach all three
    // components.
    for (const Field& f : {FieldAtDefaultDate(nan, 0.0, 0.0), FieldAtDefaultDate(0.0, nan, 0.0),
                           FieldAtDefaultDate(0.0, 0.0, nan)}) {
        EXPECT_TRUE(std::isnan(f.x));
        EXPECT_TRUE(std::isnan(f.y));
        EXPECT_TRUE(std::isnan(f.z));
    }
}

// ---------------------------------------------------------------------------
// Caching. The model is driven as the step drives it: one major pass, three
// minor passes, then the held inputs are stored. Which cached terms a step
// recomputed shows in the state: before the step they are overwritten with
// NaN, and afterwards a recomputed term is a number again.

struct Position {
    double lat, lon, alt;
};

// Works on its own parameters and state instead of TheModel, so the caches can be overwritten
// freely. Each test starts from a reset, which makes the first step recompute all groups.
class MagneticCachingTest : public ::testing::Test {
protected:
    void SetUp() override { ResetMagneticModel(p, s); }

    // The held inputs are stored last because the next major pass compares its inputs with them;
    // storing them earlier would hide a change from the passes still to come. The returned field
    // is that of the last minor pass.
    Field Step(const Position& at) {
        double f[3];
        EvaluateMagneticField(p, s, true, at.lat, at.lon, at.alt, f);
        for (int pass = 0; pass < 3; ++pass) {
            EvaluateMagneticField(p, s, false, at.lat, at.lon, at.alt, f);
        }
        UpdateMagneticHeldInputs(p, s);
        return {f[0], f[1], f[2]};
    }

    // Held inputs are left alone, so the change detection of the next step is not disturbed. The
    // Legendre loop starts at degree 1 because the degree 0 values are constants set by the reset,
    // and overwriting them would destroy the start of the recursion.
    void PoisonCaches() {
        const double nan = std::nan("");
        for (auto& row : s.TimeAdjustedCoefficients) row.fill(nan);
        for (int m = 0; m < kMagneticOrder; ++m) {
            s.HarmonicCosines[m] = s.HarmonicSines[m] = nan;
            s.LongitudeCosines[m] = s.LongitudeSines[m] = nan;
        }
        for (double& v : s.SphericalCoordinates) v = nan;
        for (int n = 1; n < kMagneticOrder; ++n) {
            for (int m = 0; m <= n; ++m) {
                s.LegendreValues[n][m] = s.LegendreDerivatives[n][m] = nan;
            }
        }
    }

    struct Recomputed {
        bool coefficients, harmonics, spherical, legendre;
    };

    // Each group is either wholly recomputed or wholly untouched.
    Recomputed Observe() {
        Recomputed r{};
        // The range runs to the end of row 0 and skips [0][0], which belongs to degree 0 and has
        // no coefficient. The last element is sampled as well, to catch a recomputation that stops
        // early.
        r.coefficients = AllNumbers(&s.TimeAdjustedCoefficients[0][1], &s.TimeAdjustedCoefficients[1][0]) &&
                         !std::isnan(s.TimeAdjustedCoefficients[12][12]);
        r.harmonics = AllNumbers(&s.HarmonicCosines[2], &s.HarmonicCosines[13]) &&
                      AllNumbers(&s.LongitudeSines[0], &s.LongitudeSines[13]);
        r.spherical = AllNumbers(&s.SphericalCoordinates[0], &s.SphericalCoordinates[5]);
        r.legendre = AllNumbers(&s.LegendreValues[12][0], &s.LegendreValues[12][13]) &&
                     AllNumbers(&s.LegendreDerivatives[1][0], &s.LegendreDerivatives[1][2]);
        // One element stands for each group. If it is a number while the wider sample above still
        // holds a NaN, or the reverse, the group was only partly written and the expectations
        // below fail.
        const bool anyCoefficient = !std::isnan(s.TimeAdjustedCoefficients[0][1]);
        const bool anyHarmonic = !std::isnan(s.HarmonicCosines[12]) || !std::isnan(s.LongitudeCosines[0]);
        const bool anySpherical = !std::isnan(s.SphericalCoordinates[4]);
        const bool anyLegendre = !std::isnan(s.LegendreValues[1][0]);
        EXPECT_EQ(r.coefficients, anyCoefficient);
        EXPECT_EQ(r.harmonics, anyHarmonic);
        EXPECT_EQ(r.spherical, anySpherical);
        EXPECT_EQ(r.legendre, anyLegendre);
        return r;
    }

    // The end pointer is exclusive, as in the standard algorithms, so callers pass the address one
    // past the last element.
    static bool AllNumbers(const double* begin, const double* end) {
        for (const double* v = begin; v != end; ++v) {
            if (std::isnan(*v)) return false;
        }
        return true;
    }

    MagneticModelParameters p;
    MagneticModelState s;
};

TEST_F(MagneticCachingTest, EachStepRecomputesOnlyWhatItsInputsChanged) {
    const Position start{40.1540302, 116.2593683, 50.0};
    struct Case {
        const char* what;
        Position next;
        double date;
        Recomputed expected;  // coefficients, harmonics, spherical, legendre
    };
    const double date = p.MagneticModelDate;
    // Changes as small as 1e-7 degrees must count, so the comparison has no dead band. Latitude
    // and height share the position groups, longitude drives only the harmonics, and the date only
    // the coefficients. A height of -5 m is limited to 0, which still differs from the held 50 m.
    const Case cases[] = {
        {"at rest", start, date, {false, false, false, false}},
        {"longitude", {start.lat, start.lon + 1e-7, start.alt}, date, {false, true, false, false}},
        {"height", {start.lat, start.lon, start.alt + 0.01}, date, {false, false, true, true}},
        {"latitude", {start.lat - 1e-7, start.lon, start.alt}, date, {false, false, true, true}},
        {"height within the lower limit", {start.lat, start.lon, -5.0}, date, {false, false, true, true}},
        {"date", start, 2016.5, {true, false, false, false}},
        {"NaN longitude", {start.lat, std::nan(""), start.alt}, date, {false, false, false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ResetMagneticModel(p, s);
        // The previous case may have left another date in the parameters, which are not part of
        // the reset state alone.
        p.MagneticModelDate = date;
        // This step absorbs the full recomputation after the reset and stores start as the held
        // input. Only then are the caches poisoned, so what is a number afterwards was written by
        // the second step.
        Step(start);
        p.MagneticModelDate = c.date;
        PoisonCaches();
        Step(c.next);
        // Observe() cannot judge this case, since recomputed harmonics are NaN just like poisoned
        // ones. The change flags are read instead, and the row's expected values are not used.
        if (std::isnan(c.next.lon)) {
            // A NaN counts as a change (the harmonics are recomputed, as NaN);
            // the position terms are not touched.
            EXPECT_EQ(s.MagneticLongitudeChanged, 1);
            EXPECT_EQ(s.MagneticPositionChanged, 0);
            EXPECT_TRUE(std::isnan(s.SphericalCoordinates[0]));
            continue;
        }
        const Recomputed r = Observe();
        EXPECT_EQ(r.coefficients, c.expected.coefficients);
        EXPECT_EQ(r.harmonics, c.expected.harmonics);
        EXPECT_EQ(r.spherical, c.expected.spherical);
        EXPECT_EQ(r.legendre, c.expected.legendre);
    }
}

TEST_F(MagneticCachingTest, FirstStepAfterResetRecomputesEverything) {
    // Poisoning after the reset removes leftovers that could pass for fresh results. The step must
    // then rewrite all groups, because the held inputs of the reset match no limited position.
    PoisonCaches();
    Step({40.1540302, 116.2593683, 50.0});
    const Recomputed r = Observe();
    EXPECT_TRUE(r.coefficients && r.harmonics && r.spherical && r.legendre);
}

TEST_F(MagneticCachingTest, VehicleAtRestKeepsTheFieldOfThePointEvaluation) {
    const Position at{40.1540302, 116.2593683, 50.0};
    const Field first = Step(at);
    // The cached path and the direct evaluation must agree to the last bit; otherwise caching
    // would change the simulated field.
    ExpectSameBits(first, FieldAtDefaultDate(at.lat, at.lon, at.alt), "first step");
    for (int k = 0; k < 5; ++k) {
        ExpectSameBits(Step(at), first, "held step");
        EXPECT_EQ(s.MagneticLongitudeChanged, 0);
        EXPECT_EQ(s.MagneticPositionChanged, 0);
    }
    // Moving away and back gives the same field again.
    Step({at.lat + 0.5, at.lon - 0.5, 1000.0});
    // The result may depend only on position and date, not on the path taken to get there.
    ExpectSameBits(Step(at), first, "back at the start");
}

TEST_F(MagneticCachingTest, MinorPassesRotateTheHeldSumsWithoutFormingNewOnes) {
    const Position at{40.1540302, 116.2593683, 50.0};
    Step(at);
    double f[3];
    // The height differs from the held 50 m, so this major pass latches a position change that
    // stays in force for the minor pass after it.
    EvaluateMagneticField(p, s, true, at.lat, at.lon, 500.0, f);
    // The sums are copied because the next call works on the same state.
    const double sums[4] = {s.MagneticSphericalSums[0], s.MagneticSphericalSums[1],
                            s.MagneticSphericalSums[2], s.MagneticSphericalSums[3]};
    const double radius = s.SphericalCoordinates[0];
    // A minor pass higher up and further east: the sums and the longitude
    // terms stay, the spherical coordinates follow the height (the major pass
    // latched a position change).
    EvaluateMagneticField(p, s, false, at.lat, at.lon + 1.0, 5000.0, f);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(s.MagneticSphericalSums[i], sums[i]);
    }
    EXPECT_GT(s.SphericalCoordinates[0], radius);
    EXPECT_TRUE(std::isfinite(f[0]) && std::isfinite(f[1]) && std::isfinite(f[2]));
    // The held inputs are those of the major pass.
    UpdateMagneticHeldInputs(p, s);
    // Height is held in kilometres: 500 m gives 0.5. The minor pass was at 5000 m, so 5.0 here
    // would mean that it had overwritten the held input.
    EXPECT_EQ(s.HeldMagneticHeight, 0.5);
    EXPECT_EQ(s.HeldMagneticLongitude, at.lon);
    EXPECT_EQ(s.HeldMagneticDate, p.MagneticModelDate);
}

TEST_F(MagneticCachingTest, SumsKeptWhileTheirInputsStayEqualThoseFormedAgain) {
    // Steps as (major-pass position, minor-pass position): standing still,
    // moving in the minor passes only (the arrays they rewrite feed the next
    // major pass), longitude alone, height alone, back and forth.
    const Position a{40.1540302, 116.2593683, 50.0};
    const Position b{40.1540402, 116.2593783, 50.5};
    const Position lonOnly{40.1540302, 116.2594683, 50.0};
    const Position heightOnly{40.1540302, 116.2593683, 80.0};
    const std::pair<Position, Position> steps[] = {
        {a, a}, {a, a}, {a, b}, {a, b}, {b, a}, {a, a}, {a, a}, {lonOnly, lonOnly},
        {lonOnly, a}, {lonOnly, lonOnly}, {heightOnly, heightOnly}, {heightOnly, b},
        {heightOnly, heightOnly}, {heightOnly, heightOnly}, {a, a}, {a, a},
    };
    int kept = 0;
    for (const auto& [major, minor] : steps) {
        // Read before the major pass, since this is the value that decides whether the pass may
        // reuse its sums.
        const bool inputsWritten = s.SumsInputsWritten != 0;
        UpdateMagneticTerms(p, s, true, major.lat, major.lon, major.alt);
        // The same major pass on a copy whose sums must be formed afresh.
        MagneticModelState fresh = s;
        // Setting the flag forces the sums to be formed, and the NaN values show up if they are
        // not. The copy shares all other arrays' contents with s, so any difference means that s
        // kept sums its inputs no longer support.
        fresh.SumsInputsWritten = 1;
        for (double& v : fresh.MagneticSphericalSums) v = std::nan("");
        UpdateMagneticTerms(p, fresh, true, major.lat, major.lon, major.alt);
        for (int i = 0; i < 4; ++i) {
            ASSERT_EQ(std::bit_cast<uint64_t>(s.MagneticSphericalSums[i]),
                      std::bit_cast<uint64_t>(fresh.MagneticSphericalSums[i]))
                << "sum " << i << " at step " << kept;
        }
        // Sums count as kept only if nothing rewrote their input arrays since they were formed and
        // neither longitude nor position changed in this pass. Dropping the first condition would
        // miss arrays rewritten by earlier minor passes.
        if (!inputsWritten && s.MagneticLongitudeChanged == 0 && s.MagneticPositionChanged == 0) {
            ++kept;
        }
        double f[3];
        for (int pass = 0; pass < 3; ++pass) {
            EvaluateMagneticField(p, s, false, minor.lat, minor.lon, minor.alt, f);
        }
        // Outside the fixture's Step() the held inputs must be stored by hand, or the next major
        // pass would compare with an older position.
        UpdateMagneticHeldInputs(p, s);
    }
    // Without this bound the test would also pass if the sums were formed in each step, and the
    // reuse would go untested.
    EXPECT_GE(kept, 3);  // the held sums were used, not only formed
}

TEST(MagneticModelInstanceTest, ResetSetsTheHeldInputsSoThatTheFirstStepRecomputes) {
    MagneticModelState& s = TheModel.Work.Magnetic;
    ResetModel(TheModel);
    // No limited input can equal -1000: latitude stops at 90 degrees, longitude at 180, and height
    // stays between 0 and 100 km. The first comparison therefore finds a change in each input.
    EXPECT_EQ(s.HeldMagneticDate, -1000.0);
    EXPECT_EQ(s.HeldMagneticLongitude, -1000.0);
    EXPECT_EQ(s.HeldMagneticLatitude, -1000.0);
    EXPECT_EQ(s.HeldMagneticHeight, -1000.0);
    // The Legendre recursion starts from these degree 0 constants, so the reset has to set them
    // before the first step.
    EXPECT_EQ(s.LegendreValues[0][0], 1.0);
    EXPECT_EQ(s.LegendreDerivatives[0][0], 0.0);
    EXPECT_EQ(s.PoleLegendreValues[0], 1.0);
}

}  // namespace
}  // namespace ugv
