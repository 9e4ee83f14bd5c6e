// The block kernels for any processor, and the choice between the builds.
#define RAVELIN_KERNELS baselinekernels
#include "grid/kernels.inc"

#include <cstdlib>
#include <cstring>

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

#if !(defined(__x86_64__) && defined(__GNUC__))
const Kernels avx2kernels = baselinekernels;
#endif

const Kernels& kernels() {
    static const Kernels& chosen = useavx2() ? avx2kernels : baselinekernels;
    return chosen;
}

}  // namespace ravelin::grid
