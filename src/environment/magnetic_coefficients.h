// Placeholder until the generated WMM2015 table lands.
#pragma once

#include <array>

namespace ugv {

using MagneticCoefficientTable = std::array<std::array<double, 13>, 13>;

inline constexpr MagneticCoefficientTable kWmm2015MainFieldCoefficients = {};
inline constexpr MagneticCoefficientTable kWmm2015SecularVariationCoefficients = {};

// K(n, m) = ((n - 1)^2 - m^2) / ((2n - 1)(2n - 3)) for n >= 2, m <= n; 0 elsewhere.
constexpr MagneticCoefficientTable MakeLegendreRecursionCoefficients() {
    MagneticCoefficientTable k{};
    for (int n = 2; n <= 12; ++n) {
        for (int m = 0; m <= n; ++m) {
            k[n][m] = static_cast<double>((n - 1) * (n - 1) - m * m) /
                      static_cast<double>((2 * n - 1) * (2 * n - 3));
        }
    }
    return k;
}
inline constexpr MagneticCoefficientTable kLegendreRecursionCoefficients =
    MakeLegendreRecursionCoefficients();

}  // namespace ugv
