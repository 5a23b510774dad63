#include "environment/magnetic_field.h"

#include <cmath>

#include "foundation/numeric.h"

namespace ugv {
namespace {

constexpr double kDegToRad = 0.017453292519943295;
constexpr double kRadToDeg = 57.29577951308232;

// Geodetic latitude and height to geocentric spherical coordinates on the
// WGS 84 ellipsoid: radius r (km), the cosine and sine of the angle between
// the geodetic and the geocentric vertical (ca, sa), and the cosine and sine
// of the geocentric colatitude (ct, st).
void ComputeSphericalCoordinates(const MagneticModelParameters& p, double sp, double cp, double h,
                                 double out[5]) {
    const double a = p.EllipsoidSemiMajorAxisKm;
    const double b = p.EllipsoidSemiMinorAxisKm;
    const double a2 = a * a;
    const double b2 = b * b;
    const double c2 = a2 - b2;
    const double a4 = a2 * a2;
    const double c4 = a4 - b2 * b2;
    const double s2 = sp * sp;
    const double k2 = cp * cp;

    const double q = std::sqrt(a2 - s2 * c2);
    const double q1 = q * h;
    const double d = std::sqrt(k2 * a2 + b2 * s2);
    const double r = std::sqrt((a4 - c4 * s2) / (q * q) + (2.0 * q1 + h * h));
    const double ca = (h + d) / r;
    const double ct = sp / std::sqrt(((a2 + q1) * (a2 + q1)) / ((q1 + b2) * (q1 + b2)) * k2 + s2);
    const double sa = (c2 / (r * d)) * cp * sp;
    const double st = std::sqrt(1.0 - ct * ct);

    out[0] = r;
    out[1] = ca;
    out[2] = sa;
    out[3] = ct;
    out[4] = st;
}

// Coefficients advanced linearly from the epoch to the date: g at [m][n], h at
// [n][m - 1].
void AdvanceCoefficients(const MagneticModelParameters& p, MagneticModelState& s) {
    const double dt = p.MagneticModelDate - p.MagneticModelEpoch;
    MagneticMatrix& tc = s.TimeAdjustedCoefficients;
    for (int n = 1; n <= p.MagneticMaxDegree; ++n) {
        for (int m = 0; m <= n; ++m) {
            tc[m][n] = (p.MagneticSecularVariationCoefficients[m][n] * dt) +
                       p.MagneticMainFieldCoefficients[m][n];
            if (m >= 1) {
                tc[n][m - 1] = (p.MagneticSecularVariationCoefficients[n][m - 1] * dt) +
                               p.MagneticMainFieldCoefficients[n][m - 1];
            }
        }
    }
}

// Gauss-normalised associated Legendre functions P(n, m) of cos(colatitude)
// and their colatitude derivatives dP(n, m), by recursion in degree. Row n
// reads rows n - 1 and n - 2 only, so its orders are formed by case: the
// three-term recursion for m <= n - 2, the same with a zero second term for
// m = n - 1 (P(1, 0) from P(0, 0) alone), and the sectoral term m = n.
void ComputeLegendreFunctions(const MagneticModelParameters& p, MagneticModelState& s) {
    const double ct = s.SphericalCoordinates[3];
    const double st = s.SphericalCoordinates[4];
    const MagneticMatrix& k = p.LegendreRecursionCoefficients;
    MagneticMatrix& pnm = s.LegendreValues;
    MagneticMatrix& dpnm = s.LegendreDerivatives;
    for (int n = 1; n <= p.MagneticMaxDegree; ++n) {
        const std::array<double, kMagneticOrder>& p1 = pnm[n - 1];
        const std::array<double, kMagneticOrder>& d1 = dpnm[n - 1];
        std::array<double, kMagneticOrder>& pn = pnm[n];
        std::array<double, kMagneticOrder>& dn = dpnm[n];
        if (n == 1) {
            pn[0] = pnm[0][0] * ct;
            dn[0] = dpnm[0][0] * ct - pnm[0][0] * st;
        } else {
            const std::array<double, kMagneticOrder>& p2 = pnm[n - 2];
            const std::array<double, kMagneticOrder>& d2 = dpnm[n - 2];
            for (int m = 0; m <= n - 2; ++m) {
                pn[m] = p1[m] * ct - k[n][m] * p2[m];
                dn[m] = (d1[m] * ct - p1[m] * st) - k[n][m] * d2[m];
            }
            const int m = n - 1;
            pn[m] = p1[m] * ct - k[n][m] * 0.0;
            dn[m] = (d1[m] * ct - p1[m] * st) - k[n][m] * 0.0;
        }
        pn[n] = p1[n - 1] * st;
        dn[n] = d1[n - 1] * st + p1[n - 1] * ct;
    }
}

template <bool AtPole>
void FormSums(const MagneticModelParameters& p, MagneticModelState& s, double aor);

// The spherical harmonic expansion (major pass): advances the coefficients to
// the date when it changed, forms the Legendre functions when the position
// changed, and accumulates the colatitude (bt), longitude (bp), radial (br)
// and pole-series longitude (bpp) components. Each of the three parts runs
// over (n, m) in the same order, so splitting them changes no value.
void AccumulateSphericalSums(const MagneticModelParameters& p, MagneticModelState& s,
                             bool dateChanged, double aor) {
    if (!dateChanged && s.SumsInputsWritten == 0) {
        return;  // nothing they read has changed since they were formed
    }
    s.SumsInputsWritten = 0;
    if (dateChanged) {
        AdvanceCoefficients(p, s);
    }
    if (s.MagneticPositionChanged != 0) {
        ComputeLegendreFunctions(p, s);
    }
    if (s.SphericalCoordinates[4] == 0.0) {
        FormSums<true>(p, s, aor);
    } else {
        FormSums<false>(p, s, aor);
    }
}

// The sums themselves; AtPole (st exactly 0) adds the pole series, elsewhere
// every pole term is +0 and bpp stays +0.
template <bool AtPole>
void FormSums(const MagneticModelParameters& p, MagneticModelState& s, double aor) {
    const double ct = s.SphericalCoordinates[3];
    const MagneticMatrix& kPole = p.PoleLegendreRecursionCoefficients;
    const MagneticMatrix& tc = s.TimeAdjustedCoefficients;
    const MagneticMatrix& pnm = s.LegendreValues;
    const MagneticMatrix& dpnm = s.LegendreDerivatives;
    const double* cosines = s.LongitudeCosines;
    const double* sines = s.LongitudeSines;
    double* pp = s.PoleLegendreValues;

    double bt = 0.0;
    double bp = 0.0;
    double br = 0.0;
    double bpp = 0.0;
    double ar = 0.0;
    for (int n = 1; n <= p.MagneticMaxDegree; ++n) {
        // (reference radius / r)^(n + 2)
        if (n == 1) {
            ar = aor * aor * aor;
        } else {
            ar = ar * aor;
        }
        const double fn = static_cast<double>(n + 1);
        const double g0 = tc[0][n];
        const double par0 = pnm[n][0] * ar;
        // Order 0: no h term, and fm(0) = 0.
        const double temp1First = g0 * cosines[0];
        const double temp2First = g0 * sines[0];
        double btN = 0.0 - (dpnm[n][0] * temp1First) * ar;
        double bpN = (0.0 * par0) * temp2First + 0.0;
        double brN = (fn * par0) * temp1First + 0.0;
        double bppN = 0.0 + 0.0;
        for (int m = 1; m <= n; ++m) {
            const double fm = static_cast<double>(m);
            const double g = tc[m][n];
            const double hc = tc[n][m - 1];
            const double temp1 = hc * sines[m] + g * cosines[m];
            const double temp2 = g * sines[m] - hc * cosines[m];
            const double par = pnm[n][m] * ar;

            btN = btN - (dpnm[n][m] * temp1) * ar;
            bpN = (fm * par) * temp2 + bpN;
            brN = (fn * par) * temp1 + brN;
            // At a geographic pole bp / st is undefined; the longitude
            // component comes from the series of the order-one terms instead.
            if constexpr (AtPole) {
                double poleTerm = 0.0;
                if (m == 1) {
                    if (n == 1) {
                        pp[n] = pp[0];
                    } else {
                        pp[n] = pp[n - 1] * ct - kPole[n][1] * pp[n - 2];
                    }
                    poleTerm = (pp[n] * ar * fm) * temp2;
                }
                bppN = bppN + poleTerm;
            }
        }
        bt = bt + btN;
        bp = bp + bpN;
        br = br + brN;
        bpp = bpp + bppN;
    }
    s.MagneticSphericalSums[0] = bt;
    s.MagneticSphericalSums[1] = bp;
    s.MagneticSphericalSums[2] = br;
    s.MagneticSphericalSums[3] = bpp;
}

}  // namespace

void ResetMagneticModel(const MagneticModelParameters& p, MagneticModelState& s) {
    s = MagneticModelState{};
    // No saturated input and no date can equal the reset values, so the first
    // step recomputes every cached term.
    s.HeldMagneticDate = p.HeldInputResetValue[0];
    s.HeldMagneticLongitude = p.HeldInputResetValue[1];
    s.HeldMagneticLatitude = p.HeldInputResetValue[2];
    s.HeldMagneticHeight = p.HeldInputResetValue[3];
    s.LegendreValues[0][0] = 1.0;
    s.LegendreDerivatives[0][0] = 0.0;
    s.PoleLegendreValues[0] = 1.0;
    s.SumsInputsWritten = 1;
}

void UpdateMagneticTerms(const MagneticModelParameters& p, MagneticModelState& s, bool majorPass,
                         double latitude, double longitude, double altitude) {
    // 1. Input limits: height 0 to 100 km, then the model's own range, in km.
    const double lon = Saturate(longitude, p.MagneticLongitudeLimits);
    const double lat = Saturate(latitude, p.MagneticLatitudeLimits);
    const double h =
        Saturate(Saturate(altitude, p.MagneticHeightLimits), p.MagneticModelHeightLimits) * 0.001;
    // 2. Change detection against the previous step; NaN always counts as a
    // change. The flags hold through the minor passes.
    bool dateChanged = false;
    if (majorPass) {
        dateChanged = p.MagneticModelDate != s.HeldMagneticDate;
        s.MagneticLongitudeChanged = lon != s.HeldMagneticLongitude ? 1 : 0;
        s.MagneticPositionChanged =
            (lat != s.HeldMagneticLatitude || h != s.HeldMagneticHeight) ? 1 : 0;
        s.InputLongitude = lon;
        s.InputLatitude = lat;
        s.InputHeightKm = h;
    }

    // 3. cos and sin of m times the longitude, m = 2..12 by the addition
    // theorem in the major pass; the arrays used by the sums in every pass.
    if (s.MagneticLongitudeChanged != 0) {
        const double sl = std::sin(lon * kDegToRad);
        const double cl = std::cos(lon * kDegToRad);
        if (majorPass) {
            double cc = cl;
            double ss = sl;
            for (int m = 2; m <= p.MagneticMaxDegree; ++m) {
                const double ssNext = cc * sl + ss * cl;
                const double ccNext = cc * cl - ss * sl;
                s.HarmonicCosines[m] = ccNext;
                s.HarmonicSines[m] = ssNext;
                cc = ccNext;
                ss = ssNext;
            }
        }
        s.SumsInputsWritten = 1;
        s.LongitudeCosines[0] = 1.0;
        s.LongitudeSines[0] = 0.0;
        s.LongitudeCosines[1] = cl;
        s.LongitudeSines[1] = sl;
        for (int m = 2; m <= p.MagneticMaxDegree; ++m) {
            s.LongitudeCosines[m] = s.HarmonicCosines[m];
            s.LongitudeSines[m] = s.HarmonicSines[m];
        }
    }

    // 4. Geocentric spherical coordinates while the latitude or height changed.
    if (s.MagneticPositionChanged != 0) {
        const double sp = std::sin(lat * kDegToRad);
        const double cp = std::cos(lat * kDegToRad);
        ComputeSphericalCoordinates(p, sp, cp, h, s.SphericalCoordinates);
        s.SumsInputsWritten = 1;
    }

    // 5. Ratio of the reference radius to the geocentric radius, and
    // 6. the expansion, once per step.
    if (majorPass) {
        const double aor = p.MagneticReferenceRadius / s.SphericalCoordinates[0];
        AccumulateSphericalSums(p, s, dateChanged, aor);
    }
}

void MagneticFieldFromTerms(MagneticModelState& s, double fieldNed[3]) {
    const double ca = s.SphericalCoordinates[1];
    const double sa = s.SphericalCoordinates[2];
    const double st = s.SphericalCoordinates[4];

    // 7. Rotation from geocentric spherical to geodetic north, east, down.
    const double bt = s.MagneticSphericalSums[0];
    const double bp = s.MagneticSphericalSums[1];
    const double br = s.MagneticSphericalSums[2];
    const double bpp = s.MagneticSphericalSums[3];
    double y;
    if (st != 0.0) {
        y = bp / st;
    } else {
        y = bpp;
    }
    const double x = (0.0 - ca * bt) - br * sa;
    const double z = sa * bt - br * ca;

    // 8. Declination, inclination (deg) and total intensity (nT), and
    // 9. the field vector rebuilt from them; unchanged components reuse the
    // last result.
    const MagneticComponents components{x, y, z};
    MagneticVector field;
    if (!s.FieldCache.Lookup(components, field)) {
        RebuildField(components, field.V);
        s.FieldCache.Store(field);
    }
    for (int i = 0; i < 3; ++i) {
        fieldNed[i] = field.V[i];
    }
}

void EvaluateMagneticField(const MagneticModelParameters& p, MagneticModelState& s,
                           bool majorPass, double latitude, double longitude, double altitude,
                           double fieldNed[3]) {
    UpdateMagneticTerms(p, s, majorPass, latitude, longitude, altitude);
    MagneticFieldFromTerms(s, fieldNed);
}

void RebuildField(const MagneticComponents& c, double fieldNed[3]) {
    const double x = c.X;
    const double y = c.Y;
    const double z = c.Z;
    const double declination = SafeAtan2(y, x) * kRadToDeg;
    const double h2 = x * x + y * y;
    const double inclination = SafeAtan2(z, std::sqrt(h2)) * kRadToDeg;
    const double intensity = std::sqrt(h2 + z * z);

    const double d = declination * kDegToRad;
    const double i = inclination * kDegToRad;
    const double horizontal = std::cos(i) * intensity;
    fieldNed[0] = std::cos(d) * horizontal;
    fieldNed[1] = horizontal * std::sin(d);
    fieldNed[2] = std::sin(i) * intensity;
}

void UpdateMagneticHeldInputs(const MagneticModelParameters& p, MagneticModelState& s) {
    s.HeldMagneticDate = p.MagneticModelDate;
    s.HeldMagneticLongitude = s.InputLongitude;
    s.HeldMagneticLatitude = s.InputLatitude;
    s.HeldMagneticHeight = s.InputHeightKm;
}

void MagneticFieldAt(double latitude, double longitude, double altitude, double date,
                     double fieldNed[3]) {
    MagneticModelParameters p{};
    p.MagneticModelDate = date;
    MagneticModelState s;
    ResetMagneticModel(p, s);
    EvaluateMagneticField(p, s, true, latitude, longitude, altitude, fieldNed);
}

}  // namespace ugv
