#include "grid/elementary.hpp"

#include <cmath>

#include <sleef.h>

#include "grid/ownfunctions.hpp"
#include "grid/tableexp.hpp"

namespace ravelin::grid::elementary {

namespace {

// e^|x| / 2 for |x| beyond 709, where e^-|x| is below 2^-2000 of it.
double halfexp(double magnitude) { return magnitude > 711.0 ? INFINITY : scaledexp(magnitude, -1); }

// log(2 |x|) for |x| beyond 1e150, where asinh and acosh differ from it by less than 2^-990 of it.
double logtwice(double magnitude) {
    constexpr double ln2 = 0x1.62e42fefa39efp-1;
    return magnitude <= 0x1p1023 ? Sleef_cinz_logd1_u10purec(2.0 * magnitude)
                                 : Sleef_cinz_logd1_u10purec(magnitude) + ln2;
}

}  // namespace

#define RAVELIN_GRID_TEXT(x) #x
#define RAVELIN_GRID_VERSION(major, minor, patch) \
    "SLEEF " RAVELIN_GRID_TEXT(major) "." RAVELIN_GRID_TEXT(minor) "." RAVELIN_GRID_TEXT(patch)
const char* library() {
    return RAVELIN_GRID_VERSION(SLEEF_VERSION_MAJOR, SLEEF_VERSION_MINOR, SLEEF_VERSION_PATCHLEVEL);
}
#undef RAVELIN_GRID_VERSION
#undef RAVELIN_GRID_TEXT

double exp(double x) {
    if (std::fabs(x) <= tableexplimit) return scalarexp(x);
    if (x != x) return x;
    if (x > 710.0) return INFINITY;
    if (x < -746.0) return 0.0;
    return scaledexp(x, 0);
}

double erf(double x) {
    return settled(errorfunction(x, [](const double* row, int k) { return row[k]; }), x);
}

double cbrt(double x) {
    return settled(cuberoot(x, [](const double* row, int k) { return row[k]; }), x);
}

double hypot(double x, double y) {
    return hypotenuse(
        x, y, [](double v) { return std::sqrt(v); }, [](bool m) { return m; },
        [](double v, double square) { return squarelow(v, square); });
}

double arctan2(double y, double x) {
    return settled(arctangent(y, x, [](const double* row, int k) { return row[k]; }, [](bool m) { return m; }), y, x);
}

double arctan(double x) { return arctan2(x, 1.0); }

double arcsin(double x) {
    return arcsine<false>(x, [](double v) { return std::sqrt(v); }, [](bool m) { return m; });
}

double arccos(double x) {
    return arcsine<true>(x, [](double v) { return std::sqrt(v); }, [](bool m) { return m; });
}

double sin(double x) { return settled(Sleef_cinz_sind1_u10purec(x), x); }
double cos(double x) { return settled(Sleef_cinz_cosd1_u10purec(x), x); }

// SLEEF's pow overflows where y ln|x| passes 709.78271114955, short of the true threshold 709.782712893384:
// there the value is x itself for y = 1, else the square of |x|^(y/2) (within about 2.5 ulp, so that the
// last few doubles below the largest may still overflow), with the sign x^y has.
double pow(double x, double y) {
    const double r = Sleef_cinz_powd1_u10purec(x, y);
    if (!(std::isinf(r) && std::isfinite(x) && std::isfinite(y) && x != 0.0)) return settled(r, x, y);
    if (y == 1.0) return x;
    const double root = Sleef_cinz_powd1_u10purec(std::fabs(x), 0.5 * y);
    return std::copysign(root * root, r);
}

// The smallest subnormals' tangent, log1p and asinh are the argument itself; SLEEF's are zero.
constexpr double tiny = 0x1p-1000;

double tan(double x) { return std::fabs(x) < tiny ? x : settled(Sleef_cinz_tand1_u10purec(x), x); }

double sinh(double x) {
    const double m = std::fabs(x);
    return m > 709.0 && m < INFINITY ? std::copysign(halfexp(m), x) : settled(Sleef_cinz_sinhd1_u10purec(x), x);
}

double cosh(double x) {
    const double m = std::fabs(x);
    return m > 709.0 && m < INFINITY ? halfexp(m) : settled(Sleef_cinz_coshd1_u10purec(x), x);
}

double log1p(double x) {
    if (std::fabs(x) < tiny) return x;
    return x > 1e307 && x < INFINITY ? Sleef_cinz_logd1_u10purec(x) : settled(Sleef_cinz_log1pd1_u10purec(x), x);
}

double arcsinh(double x) {
    const double m = std::fabs(x);
    if (m < tiny) return x;
    return m > 1e150 && m < INFINITY ? std::copysign(logtwice(m), x) : settled(Sleef_cinz_asinhd1_u10purec(x), x);
}

double arccosh(double x) {
    return x > 1e150 && x < INFINITY ? logtwice(x) : settled(Sleef_cinz_acoshd1_u10purec(x), x);
}

// The rest are SLEEF's own.
#define RAVELIN_GRID_DIRECT_1(name, sleef, ulp) \
    double name(double x) { return settled(Sleef_cinz_##sleef##d1_##ulp##purec(x), x); }
#define RAVELIN_GRID_DIRECT_2(name, sleef, ulp) \
    double name(double x, double y) { return settled(Sleef_cinz_##sleef##d1_##ulp##purec(x, y), x, y); }
RAVELIN_GRID_DIRECT_1(log, log, u10)
RAVELIN_GRID_DIRECT_1(tanh, tanh, u10)
RAVELIN_GRID_DIRECT_1(log2, log2, u10)
RAVELIN_GRID_DIRECT_1(log10, log10, u10)
RAVELIN_GRID_DIRECT_1(expm1, expm1, u10)
RAVELIN_GRID_DIRECT_1(erfc, erfc, u15)
RAVELIN_GRID_DIRECT_1(arctanh, atanh, u10)
#undef RAVELIN_GRID_DIRECT_2
#undef RAVELIN_GRID_DIRECT_1

}  // namespace ravelin::grid::elementary
