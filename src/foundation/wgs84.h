// The WGS 84 ellipsoid and normal-gravity constants, and the World Magnetic
// Model's reference radius: one definition for the model and the tools.
//
// Source: NIMA TR8350.2, "Department of Defense World Geodetic System 1984",
// third edition (2000): defining parameters in table 3.1, derived geometric
// constants in table 3.3, derived physical constants in table 3.4. The
// magnetic reference radius is the one of the WMM technical report
// (NOAA/NGDC and BGS, "The US/UK World Magnetic Model for 2015-2020").
//
// Every value is an exact binary64 literal; its bit pattern is pinned below,
// so no edit can change a record by rounding a constant differently.
#pragma once

#include <bit>
#include <cstdint>

namespace ugv::wgs84 {

// ---- Defining parameters (table 3.1) ----------------------------------------

inline constexpr double kSemiMajorAxis = 6378137.0;          // a, m
inline constexpr double kInverseFlattening = 298.257223563;  // 1/f
// f = 1 / 298.257223563, correctly rounded.
inline constexpr double kFlattening = 0.0033528106647474805;

// ---- Derived geometric constants (table 3.3) ---------------------------------

inline constexpr double kSemiMinorAxis = 6356752.3142;                  // b, m
inline constexpr double kFirstEccentricitySquared = 0.00669437999014;   // e^2, as tabulated
inline constexpr double kSemiMajorAxisSquared = 40680631590769.0;       // a^2, m^2, exact
// 1 + f, correctly rounded.
inline constexpr double kOnePlusFlattening = 1.0033528106647476;

// ---- Derived physical constants (table 3.4) ----------------------------------

inline constexpr double kEquatorialNormalGravity = 9.7803253359;  // gamma_e, m/s^2
inline constexpr double kNormalGravityConstant = 0.00193185265241;  // k = b gamma_p / (a gamma_e) - 1
// m = omega^2 a^2 b / GM (centrifugal over gravitational acceleration at the
// equator) from omega = 7292115e-11 rad/s, GM = 3986004.418e8 m^3/s^2 and the
// tabulated b; the table rounds it to 0.00344978650684.
inline constexpr double kGravityRatio = 0.0034497865068163266;

// ---- The same lengths in kilometres, for the magnetic model -------------------

inline constexpr double kSemiMajorAxisKm = 6378.137;      // a / 1000
inline constexpr double kSemiMinorAxisKm = 6356.7523142;  // b / 1000
// Geomagnetic reference radius of the WMM's spherical-harmonic expansion, km
// (WMM report: a = 6371200 m); not a WGS 84 constant, kept beside them.
inline constexpr double kMagneticReferenceRadiusKm = 6371.2;

// ---- Bit patterns ------------------------------------------------------------

static_assert(std::bit_cast<uint64_t>(kSemiMajorAxis) == 0x415854A640000000ull);
static_assert(std::bit_cast<uint64_t>(kInverseFlattening) == 0x4072A41D96746D88ull);
static_assert(std::bit_cast<uint64_t>(kFlattening) == 0x3F6B775A84F3E128ull);
static_assert(std::bit_cast<uint64_t>(kSemiMinorAxis) == 0x41583FC4141BDA51ull);
static_assert(std::bit_cast<uint64_t>(kFirstEccentricitySquared) == 0x3F7B6B90F1FE8F02ull);
static_assert(std::bit_cast<uint64_t>(kSemiMajorAxisSquared) == 0x42C27FD94C2FB880ull);
static_assert(std::bit_cast<uint64_t>(kOnePlusFlattening) == 0x3FF00DBBAD4279F1ull);
static_assert(std::bit_cast<uint64_t>(kEquatorialNormalGravity) == 0x40238F86CD6BDC87ull);
static_assert(std::bit_cast<uint64_t>(kNormalGravityConstant) == 0x3F5FA6C6FD9E6185ull);
static_assert(std::bit_cast<uint64_t>(kGravityRatio) == 0x3F6C42BA0732DB8Cull);
static_assert(std::bit_cast<uint64_t>(kSemiMajorAxisKm) == 0x40B8EA23126E978Dull);
static_assert(std::bit_cast<uint64_t>(kSemiMinorAxisKm) == 0x40B8D4C097A9D551ull);
static_assert(std::bit_cast<uint64_t>(kMagneticReferenceRadiusKm) == 0x40B8E33333333333ull);

// The relations the rounded literals keep exactly in binary64.
static_assert(kFlattening == 1.0 / kInverseFlattening);
static_assert(kOnePlusFlattening == 1.0 + kFlattening);
static_assert(kSemiMajorAxisSquared == kSemiMajorAxis * kSemiMajorAxis);
static_assert(kSemiMajorAxisKm == kSemiMajorAxis / 1000.0);
static_assert(kSemiMinorAxisKm == kSemiMinorAxis / 1000.0);

}  // namespace ugv::wgs84
