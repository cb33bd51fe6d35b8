// Kernels written once and compiled twice: for the baseline processor and,
// on x86-64, for AVX2 with FMA. The wider build is chosen at run time, once,
// when the processor has it, so the library still runs on any x86-64 (and
// builds on other processors, with the baseline alone).
#ifndef QZ_EMULATOR_DNN_OPS_VECTOR_DISPATCH_H
#define QZ_EMULATOR_DNN_OPS_VECTOR_DISPATCH_H

#include <cstddef>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#define QZ_HAS_AVX2_BUILD 1
#define QZ_TARGET_AVX2 __attribute__((target("avx2,fma")))
#else
#define QZ_HAS_AVX2_BUILD 0
#define QZ_TARGET_AVX2
#endif

// The loops of a kernel must be inlined into each build to be compiled for it.
#define QZ_ALWAYS_INLINE __attribute__((always_inline)) inline

namespace qz_emulator_dnn {

// 32-byte vectors of T (the compiler's vector extension: one AVX register,
// or two SSE ones) that may sit at any address T may.
template <typename T>
struct VectorOf {
    typedef T type __attribute__((vector_size(32), aligned(alignof(T))));
    static constexpr int kLanes = static_cast<int>(32 / sizeof(T));
};

// kBytes-byte vectors of T. The baseline build's registers hold 16 bytes
// and it splits wider vectors, some operations on them (float compares and
// the selects they drive) down to single elements: kernels that compare and
// select use the width of the build they are compiled for.
template <typename T, int kBytes>
struct VectorBytes {
    typedef T type __attribute__((vector_size(kBytes), aligned(alignof(T))));
    static constexpr int kLanes = static_cast<int>(kBytes / sizeof(T));
};
constexpr int kBaselineVectorBytes = 16;
constexpr int kAvx2VectorBytes = 32;

// The even lanes of first then second, and the odd ones (a vector's worth
// of a row's even and odd elements): EvenLanes(first, second,
// std::make_index_sequence<lanes>{}). Always inlined, so no call passes a
// vector across the baseline and AVX2 builds' differing conventions.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
template <typename V, size_t... kLane>
QZ_ALWAYS_INLINE V EvenLanes(V first, V second, std::index_sequence<kLane...>) {
    return __builtin_shufflevector(first, second, (2 * kLane)...);
}

template <typename V, size_t... kLane>
QZ_ALWAYS_INLINE V OddLanes(V first, V second, std::index_sequence<kLane...>) {
    return __builtin_shufflevector(first, second, (2 * kLane + 1)...);
}
#pragma GCC diagnostic pop

// Whether the AVX2 + FMA build may run here.
inline bool UseAvx2Build() {
#if QZ_HAS_AVX2_BUILD
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    }();
    return has;
#else
    return false;
#endif
}

}  // namespace qz_emulator_dnn

#endif  // QZ_EMULATOR_DNN_OPS_VECTOR_DISPATCH_H
