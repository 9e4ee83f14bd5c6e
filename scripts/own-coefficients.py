"""Prints the constants of src/grid/ownfunctions.hpp: its polynomials fitted to erf, cbrt or arcsin with mpmath
at 40 digits (Chebyshev interpolation, within a small factor of the best fit of each degree), and the fits'
errors; for arctan, the values at the centres of its intervals (its polynomial is the Taylor series).

    .venv/bin/python scripts/own-coefficients.py erf
    .venv/bin/python scripts/own-coefficients.py cbrt
    .venv/bin/python scripts/own-coefficients.py atan
    .venv/bin/python scripts/own-coefficients.py asin
"""

import sys

import mpmath as mp

mp.mp.dps = 40
SMALL = 0.75  # below: erf(x) = x + x P(x^2)
SMALLDEGREE = 11  # of P, in x^2
BOUNDS = [0.75, 1.25, 1.75, 2.25, 2.75, 3.25, 3.875, 4.625]
DEGREE = 14  # of each interval's polynomial in the offset from its centre, erf(c) + d W(d)
# cbrt(t) for t = m 2^r in [1, 8): four intervals in each binade, by the two leading bits of m's fraction
CBRTENDS = [1, 1.25, 1.5, 1.75, 2, 2.5, 3, 3.5, 4, 5, 6, 7, 8]
CBRTDEGREE = 12
ATANCENTRES = 9  # arctan(t) for t in [0, 1] around the nearest of k/8
ASINDEGREE = 12  # of P in arcsin(u) = u + u t P(t), t = u^2 in [0, 1/4]


def hexfloat(v):
    return float(v).hex()


def one():
    """The smallest double whose erf rounds to 1."""
    lo, hi = 5.0, 7.0
    while True:
        mid = (lo + hi) / 2
        if mid in (lo, hi):
            return hi
        if float(mp.erf(mid)) == 1.0:
            hi = mid
        else:
            lo = mid


def small():
    def p(t):
        if t == 0:
            return 2 / mp.sqrt(mp.pi) - 1
        x = mp.sqrt(t)
        return mp.erf(x) / x - 1

    poly, err = mp.chebyfit(p, [0, mp.mpf(SMALL) ** 2], SMALLDEGREE + 1, error=True)
    return [float(c) for c in poly], err  # highest degree first


def interval(f, lo, hi, degree):
    c = mp.mpf(lo + hi) / 2
    h = mp.mpf(hi - lo) / 2
    poly, err = mp.chebyfit(lambda d: f(c + d), [-h, h], degree + 1, error=True)
    value = f(c)
    high = float(value)
    low = float(value - high)
    return float(c), high, low, [float(x) for x in poly[:-1]], err  # tail: highest degree first, down to d^1


def table(name, rows, width):
    print(f"alignas(64) constexpr double {name}[][{width}] = {{")
    for row in rows:
        print("    {" + ", ".join(row + ["0x0.0p+0"] * (width - len(row))) + "},")
    print("};")


def erf():
    top = one()
    p, err = small()
    print(f"constexpr double erfsmalllimit = {hexfloat(SMALL)};  // {SMALL!r}")
    print(f"constexpr double erfone = {hexfloat(top)};  // {top!r}, the smallest double whose erf rounds to 1")
    print(f"// Below erfsmalllimit: P, highest degree first; its fit's error {mp.nstr(err, 3)}.")
    print("constexpr double erfsmall[] = {" + ", ".join(hexfloat(x) for x in p) + "};")
    ends = BOUNDS + [top]
    rows = [[] for _ in range(3 + DEGREE)]
    for lo, hi in zip(ends, ends[1:]):
        c, high, low, tail, err = interval(mp.erf, lo, hi, DEGREE)
        print(f"// [{lo}, {hi}]: its fit's error {mp.nstr(err, 3)}.")
        for row, value in zip(rows, [c, high, low, *tail]):
            row.append(hexfloat(value))
    print("// The lower ends of the intervals after the first.")
    print("constexpr double erfbounds[] = {" + ", ".join(hexfloat(b) for b in BOUNDS[1:]) + "};")
    print("// A column per interval; by row: its centre c, erf(c)'s high and low parts, then W's coefficients")
    print("// from the highest degree down.")
    table("erfintervals", rows, 8)


def cbrt():
    rows = [[] for _ in range(3 + CBRTDEGREE)]
    for lo, hi in zip(CBRTENDS, CBRTENDS[1:]):
        c, high, low, tail, err = interval(mp.cbrt, lo, hi, CBRTDEGREE)
        print(f"// [{lo}, {hi}]: its fit's error {mp.nstr(err / mp.cbrt(lo), 3)} of the value.")
        for row, value in zip(rows, [c, high, low, *tail]):
            row.append(hexfloat(value))
    print("// A column per interval of t (the last four unused); by row: its centre c, cbrt(c)'s high and low")
    print("// parts, then W's coefficients from the highest degree down.")
    table("cbrtintervals", rows, 16)


def atan():
    rows = [[], [], [], []]
    for k in range(ATANCENTRES):
        c = mp.mpf(k) / (ATANCENTRES - 1)
        value = mp.atan(c)
        high = float(value)
        for row, v in zip(rows, [c, high, value - high, 1 / (1 + c * c)]):
            row.append(hexfloat(v))
    half = mp.pi / 2
    print(f"constexpr double atanhalfpi[] = {{{hexfloat(half)}, {hexfloat(half - float(half))}}};")
    print(f"constexpr double atanpi[] = {{{hexfloat(mp.pi)}, {hexfloat(mp.pi - float(mp.pi))}}};")
    print("// A column per centre c = k/8 (the last seven unused); by row: c, arctan(c)'s high and low parts,")
    print("// then 1 / (1 + c^2).")
    table("atancentres", rows, 16)


def asin():
    def p(t):
        if t == 0:
            return mp.mpf(1) / 6
        u = mp.sqrt(t)
        return (mp.asin(u) / u - 1) / t

    poly, err = mp.chebyfit(p, [0, mp.mpf(1) / 4], ASINDEGREE + 1, error=True)
    print(f"// P, highest degree first; its fit's error {mp.nstr(err, 3)}.")
    print("constexpr double asinseries[] = {" + ", ".join(hexfloat(c) for c in poly) + "};")


if sys.argv[1:] == ["erf"]:
    erf()
elif sys.argv[1:] == ["cbrt"]:
    cbrt()
elif sys.argv[1:] == ["atan"]:
    atan()
elif sys.argv[1:] == ["asin"]:
    asin()
else:
    sys.exit(f"usage: python {sys.argv[0]} erf|cbrt|atan|asin")
