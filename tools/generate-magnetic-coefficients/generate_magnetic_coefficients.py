#!/usr/bin/python3
"""Writes src/environment/magnetic_coefficients.h from data/WMM2015.COF.

The WMM2015 coefficient file gives, for each degree n = 1..12 and order
m = 0..n, the Gauss coefficients g and h (nT) and their secular variations
g-dot and h-dot (nT/year), all Schmidt semi-normalised. The field model works
with Gauss-normalised Legendre functions, so each coefficient is multiplied by
its Schmidt factor S(n, m) here, once:

    S(0, 0) = 1
    S(n, 0) = S(n - 1, 0) * (2n - 1) / n
    S(n, 1) = S(n, 0) * sqrt(2n / (n + 1))
    S(n, m) = S(n, m - 1) * sqrt((n - m + 1) / (n + m))     for m >= 2

evaluated in IEEE double precision in exactly this order (Python floats are
doubles and math.sqrt is correctly rounded, so the C++ test can repeat the
computation bit for bit). Layout of the 13 x 13 tables: S*g at [m][n] and, for
m >= 1, S*h at [n][m - 1]; every other element is zero.

Usage (from the repository root):
    /usr/bin/python3 tools/generate-magnetic-coefficients/generate_magnetic_coefficients.py
Options: --input FILE, --output FILE, --check (exit 1 if the output is stale).
"""

import argparse
import math
import os
import sys

ORDER = 13
MAX_DEGREE = 12


def read_coefficients(path):
    """Returns (epoch, model name, release date, rows) of a WMM .COF file."""
    with open(path, encoding="ascii") as f:
        lines = [line.split() for line in f if line.strip()]
    header = lines[0]
    epoch, name, release = float(header[0]), header[1], header[2]
    rows = {}
    for fields in lines[1:]:
        if fields[0].startswith("9999"):
            break
        n, m = int(fields[0]), int(fields[1])
        g, h, gdot, hdot = (float(v) for v in fields[2:6])
        if not (1 <= n <= MAX_DEGREE and 0 <= m <= n) or (n, m) in rows:
            raise ValueError(f"{path}: unexpected degree/order {n} {m}")
        rows[(n, m)] = (g, h, gdot, hdot)
    expected = {(n, m) for n in range(1, MAX_DEGREE + 1) for m in range(n + 1)}
    if set(rows) != expected:
        raise ValueError(f"{path}: missing degree/order pairs {sorted(expected - set(rows))}")
    return epoch, name, release, rows


def schmidt_factors():
    s = [[0.0] * ORDER for _ in range(ORDER)]
    s[0][0] = 1.0
    for n in range(1, MAX_DEGREE + 1):
        s[n][0] = s[n - 1][0] * float(2 * n - 1) / float(n)
        for m in range(1, n + 1):
            if m == 1:
                s[n][m] = s[n][0] * math.sqrt(float(2 * n) / float(n + 1))
            else:
                s[n][m] = s[n][m - 1] * math.sqrt(float(n - m + 1) / float(n + m))
    return s


def build_tables(rows):
    s = schmidt_factors()
    main = [[0.0] * ORDER for _ in range(ORDER)]
    secular = [[0.0] * ORDER for _ in range(ORDER)]
    for (n, m), (g, h, gdot, hdot) in rows.items():
        main[m][n] = g * s[n][m]
        secular[m][n] = gdot * s[n][m]
        if m >= 1:
            main[n][m - 1] = h * s[n][m]
            secular[n][m - 1] = hdot * s[n][m]
    return main, secular


def literal(x):
    """17 significant digits: reads back as exactly the same double."""
    if x == 0.0:
        return "0.0"
    text = f"{x:.16e}"
    assert float(text) == x
    return text


def format_table(name, table, comment):
    out = [f"// {comment}", f"inline constexpr MagneticCoefficientTable {name} = {{{{"]
    for i, row in enumerate(table):
        cells = ", ".join(literal(v) for v in row)
        out.append(f"    {{{{{cells}}}}},  // row {i}")
    out.append("}};")
    return "\n".join(out)


def render(epoch, name, release, rows):
    main, secular = build_tables(rows)
    return f"""\
// Generated from data/WMM2015.COF by tools/generate-magnetic-coefficients, do not edit.
//
// {name} (epoch {epoch:.1f}, released {release}): main-field and secular-variation
// Gauss coefficients, each multiplied by its Schmidt factor S(n, m) so that the
// field model can use Gauss-normalised Legendre functions. For degree n and
// order m, S*g is at [row m][column n] and, for m >= 1, S*h at [row n][column m - 1];
// every other element is zero. Units: nT and nT/year.
#pragma once

#include <array>

namespace ugv {{

using MagneticCoefficientTable = std::array<std::array<double, 13>, 13>;

{format_table("kWmm2015MainFieldCoefficients", main, "S(n, m) * g(n, m) and S(n, m) * h(n, m), nT")}

{format_table("kWmm2015SecularVariationCoefficients", secular, "S(n, m) * g-dot(n, m) and S(n, m) * h-dot(n, m), nT/year")}

// Legendre recursion coefficients of the Gauss-normalised functions:
// K(n, m) = ((n - 1)^2 - m^2) / ((2n - 1)(2n - 3)) for n >= 2, m <= n; 0 elsewhere.
constexpr MagneticCoefficientTable MakeLegendreRecursionCoefficients() {{
    MagneticCoefficientTable k{{}};
    for (int n = 2; n <= 12; ++n) {{
        for (int m = 0; m <= n; ++m) {{
            k[n][m] = static_cast<double>((n - 1) * (n - 1) - m * m) /
                      static_cast<double>((2 * n - 1) * (2 * n - 3));
        }}
    }}
    return k;
}}
inline constexpr MagneticCoefficientTable kLegendreRecursionCoefficients =
    MakeLegendreRecursionCoefficients();

}}  // namespace ugv
"""


def main():
    root = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--input", default=os.path.join(root, "data", "WMM2015.COF"))
    parser.add_argument("--output",
                        default=os.path.join(root, "src", "environment", "magnetic_coefficients.h"))
    parser.add_argument("--check", action="store_true",
                        help="compare with the existing output instead of writing it")
    args = parser.parse_args()

    text = render(*read_coefficients(args.input))
    if args.check:
        with open(args.output, encoding="ascii") as f:
            if f.read() != text:
                print(f"{args.output} is out of date; run {sys.argv[0]}", file=sys.stderr)
                return 1
        return 0
    with open(args.output, "w", encoding="ascii") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
