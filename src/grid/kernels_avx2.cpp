// The block kernels for x86-64 processors with AVX2 and FMA, chosen at run time. Only the functions of
// the kernels themselves are compiled for them (everything their headers define stays baseline code that
// any processor runs), and without contraction, so fused multiply-adds never change a rounding.
#if defined(__x86_64__) && defined(__GNUC__)
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include <immintrin.h>

#include "grid/formula.hpp"
#include "grid/kernels.hpp"

#pragma GCC push_options
#pragma GCC target("avx2,fma")
// sleef.h declares its AVX forms only where the compiler's options enable AVX; the pragma enables it for
// these kernels alone.
#define __AVX__ 1
#include <sleef.h>
#undef __AVX__
#define RAVELIN_KERNELS avx2kernels
#define RAVELIN_KERNELS_FUSED
#define RAVELIN_KERNELS_AVX2
#include "grid/kernels.inc"
#pragma GCC pop_options
#endif
