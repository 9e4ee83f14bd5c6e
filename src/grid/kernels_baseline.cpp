// The block kernels for any processor, and the choice between the builds.
#define RAVELIN_KERNELS baselinekernels
#include "grid/kernels.inc"

#include <cstdlib>
#include <cstring>

namespace ravelin::grid {

namespace {

// An unset variable or any other spelling matches no build, so the processor alone decides; the
// comparison is exact and case-sensitive.
bool asked(const char* build) {
    const char* choice = std::getenv("RAVELIN_KERNELS");
    return choice != nullptr && std::strcmp(choice, build) == 0;
}

}  // namespace

bool useavx2() {
    if (asked("baseline")) return false;
#if defined(__x86_64__) && defined(__GNUC__)
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
    return false;
#endif
}

bool useavx512() {
    // Going through useavx2() makes a baseline request rule out this build too; with
    // RAVELIN_KERNELS=avx2, useavx2() stays true and only this returns false.
    if (!useavx2() || asked("avx2")) return false;
#if defined(__x86_64__) && defined(__GNUC__)
    // VL is required as well because kernels_avx512.cpp enables avx512vl for its code.
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
           __builtin_cpu_supports("avx512vl");
#else
    return false;
#endif
}

#if !(defined(__x86_64__) && defined(__GNUC__))
// The AVX files compile to nothing here, so these copies define the tables the header declares.
const Kernels avx2kernels = baselinekernels;
const Kernels avx512kernels = baselinekernels;
#endif

const char* kernelsname() { return useavx512() ? "avx512" : useavx2() ? "avx2" : "baseline"; }

const Kernels& kernels() {
    // Initialized by the first call, even with several threads calling at once; later changes to
    // the environment leave it as it is.
    static const Kernels& chosen = useavx512() ? avx512kernels : useavx2() ? avx2kernels : baselinekernels;
    return chosen;
}

}  // namespace ravelin::grid
