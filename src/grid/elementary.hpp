// The elementary functions of the grid evaluator, the same bits on every processor: exp from the table of
// tableexp.hpp, erf, hypot, cbrt, arctan, arctan2, arcsin and arccos from ownfunctions.hpp, the others from SLEEF's
// deterministic functions (Sleef_cinz_*, which give the same bits in their scalar, SSE2, AVX and AVX-512 forms), never
// the platform's C library. Where SLEEF's result is wrong (an infinity where the value is finite: sinh and cosh beyond
// 709, asinh and acosh beyond 1e154, log1p beyond 1e307), the value is computed here from exp or log instead.
#pragma once

#include <cmath>

namespace ravelin::grid::elementary {

// The functions computed by SLEEF at every point, for the block kernels: the operation's name in the
// table of formula.hpp, SLEEF's name, its accuracy suffix (u10: within 1.0 ulp, u15: 1.5), the
// number of operands, and the range of the operand's magnitude where SLEEF's own value stands: outside it,
// for finite operands, the scalar function here gives the value (below 2^-1000, where tan, log1p and asinh
// of the smallest subnormals are x itself and SLEEF's are zero; beyond the limits named above).
#define RAVELIN_GRID_ELEMENTARY(X)              \
    X(tan, tan, u10, 1, 0x1p-1000, INFINITY)    \
    X(log, log, u10, 1, 0.0, INFINITY)          \
    X(sinh, sinh, u10, 1, 0.0, 709.0)           \
    X(cosh, cosh, u10, 1, 0.0, 709.0)           \
    X(tanh, tanh, u10, 1, 0.0, INFINITY)        \
    X(log2, log2, u10, 1, 0.0, INFINITY)        \
    X(log10, log10, u10, 1, 0.0, INFINITY)      \
    X(expm1, expm1, u10, 1, 0.0, INFINITY)      \
    X(log1p, log1p, u10, 1, 0x1p-1000, 1e307)   \
    X(erfc, erfc, u15, 1, 0.0, INFINITY)        \
    X(arcsinh, asinh, u10, 1, 0x1p-1000, 1e150) \
    X(arccosh, acosh, u10, 1, 0.0, 1e150)       \
    X(arctanh, atanh, u10, 1, 0.0, INFINITY)

// The library's name and version, as the build found it: "SLEEF 3.5.1".
const char* library();

double exp(double x);
double erf(double x);
double cbrt(double x);
double hypot(double x, double y);
double arctan(double x);
double arctan2(double y, double x);
double arcsin(double x);
double arccos(double x);
double sin(double x);
double cos(double x);
double pow(double x, double y);

#define RAVELIN_GRID_ELEMENTARY_DECLARE_1(name) double name(double x);
#define RAVELIN_GRID_ELEMENTARY_DECLARE_2(name) double name(double x, double y);
#define RAVELIN_GRID_ELEMENTARY_DECLARE(name, sleef, ulp, arity, below, beyond) \
    RAVELIN_GRID_ELEMENTARY_DECLARE_##arity(name)
RAVELIN_GRID_ELEMENTARY(RAVELIN_GRID_ELEMENTARY_DECLARE)
#undef RAVELIN_GRID_ELEMENTARY_DECLARE
#undef RAVELIN_GRID_ELEMENTARY_DECLARE_2
#undef RAVELIN_GRID_ELEMENTARY_DECLARE_1

}  // namespace ravelin::grid::elementary
