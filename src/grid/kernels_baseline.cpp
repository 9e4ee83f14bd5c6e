// The block kernels for any processor, and the choice between the builds.
#define RAVELIN_KERNELS_RUN runblockbaseline
#include "grid/kernels.inc"

#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace ravelin::grid {

bool useavx2() {
    const char* choice = std::getenv("RAVELIN_KERNELS");
    if (choice != nullptr && std::strcmp(choice, "baseline") == 0) return false;
#if defined(__x86_64__) && defined(__GNUC__)
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
    return false;
#endif
}

#if !defined(__x86_64__)
const double* runblockavx2(const Formula& formula, const double* row, std::size_t n,
                           double* streams) {
    return runblockbaseline(formula, row, n, streams);
}
#endif

const double* runblock(const Formula& formula, const double* row, std::size_t n,
                       double* streams) {
    static const auto run = useavx2() ? &runblockavx2 : &runblockbaseline;
    return run(formula, row, n, streams);
}

void storeblock(const double* values, std::size_t n, double* out, bool streaming) {
#if defined(__SSE2__)
    if (streaming && reinterpret_cast<std::uintptr_t>(out) % 16 == 0) {
        std::size_t i = 0;
        for (; i + 2 <= n; i += 2) _mm_stream_pd(out + i, _mm_loadu_pd(values + i));
        for (; i < n; ++i) out[i] = values[i];
        _mm_sfence();
        return;
    }
#endif
    std::memcpy(out, values, n * sizeof(double));
}

}  // namespace ravelin::grid
