// The block kernels for x86-64 processors with AVX-512 (F and DQ), chosen at run time: the AVX2 kernels'
// code compiled for the wider instruction set, and SLEEF's eight-lane forms of the elementary functions,
// which give the bits of its other forms. As for AVX2, only the kernels' own functions are compiled for
// the target, and without contraction.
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
#pragma GCC target("avx512f,avx512dq,avx512vl,avx2,fma")
// sleef.h declares its AVX-512 forms only where the compiler's options enable AVX-512; the pragma enables
// it for these kernels alone.
#define __AVX512F__ 1
#include <sleef.h>
#undef __AVX512F__
#define RAVELIN_KERNELS avx512kernels
#define RAVELIN_KERNELS_FUSED
#define RAVELIN_KERNELS_AVX2
#define RAVELIN_KERNELS_AVX512
#include "grid/kernels.inc"
#pragma GCC pop_options
#endif
