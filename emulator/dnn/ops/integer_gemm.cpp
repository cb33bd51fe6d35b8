// The integer matrix product (integer_gemm.h). A tile of up to kTileRows
// rows of C by one panel of 16 columns lives in registers while the depth
// is swept two rows of B at a time: each step multiplies a broadcast pair of
// A's values by the panel's pairs and adds both products into the int32
// sums at once. Sums are exact: |a|, |b| <= 255 and the callers refuse a
// depth whose sum could leave int32.
#include "integer_gemm.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "kernel_scratch.h"
#include "parallel_work.h"
#include "vector_dispatch.h"

// The helpers that take and return vectors are always inlined, so no call
// passes one across the baseline and AVX2 builds' differing conventions.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace qz_emulator_dnn {
namespace {

constexpr int kTileRows = static_cast<int>(kIntegerTileRows);
constexpr int64_t kPairsPerPanelRow = kIntegerPanelWidth * 2;  // int16 values per pair of rows of a panel

typedef int16_t Int16x16 __attribute__((vector_size(32), aligned(2)));
typedef int16_t Int16x8 __attribute__((vector_size(16), aligned(2)));
typedef int8_t Int8x16 __attribute__((vector_size(16), aligned(1)));
typedef int32_t Int32x8 __attribute__((vector_size(32), aligned(4)));

// Eight columns' sums of a0 * b(2q, j) + a1 * b(2q + 1, j) added to sums,
// as pmaddwd computes them (no term can overflow here).
QZ_ALWAYS_INLINE Int32x8 MultiplyAddPairs(Int32x8 sums, Int32x8 a_pair, Int16x16 b_pairs) {
    const Int16x16 a = reinterpret_cast<Int16x16>(a_pair);
    Int32x8 products;
    for (int lane = 0; lane < 8; ++lane) {
        products[lane] = static_cast<int32_t>(a[2 * lane]) * b_pairs[2 * lane] +
                         static_cast<int32_t>(a[2 * lane + 1]) * b_pairs[2 * lane + 1];
    }
    return sums + products;
}

// The two vectors of pairs of one row pair of a panel, as int16 (8-bit
// panels are sign-extended on the way in: one instruction each with AVX2).
template <typename T>
QZ_ALWAYS_INLINE void LoadPairs(const T* row_pair, Int16x16& low, Int16x16& high) {
    if constexpr (sizeof(T) == sizeof(int16_t)) {
        std::memcpy(&low, row_pair, sizeof(low));
        std::memcpy(&high, row_pair + 16, sizeof(high));
    } else {
        Int8x16 low8, high8;
        std::memcpy(&low8, row_pair, sizeof(low8));
        std::memcpy(&high8, row_pair + 16, sizeof(high8));
        low = __builtin_convertvector(low8, Int16x16);
        high = __builtin_convertvector(high8, Int16x16);
    }
}

// Pair step q of a tile's rows, into one set of its sums.
template <int kRows, typename T>
QZ_ALWAYS_INLINE void PairStep(int64_t q, const int16_t* a, int64_t a_row_stride, const T* panel,
                               Int32x8 (&sums)[kRows][2]) {
    Int16x16 b0, b1;
    LoadPairs(panel + q * kPairsPerPanelRow, b0, b1);
    for (int r = 0; r < kRows; ++r) {
        int32_t pair;
        std::memcpy(&pair, a + r * a_row_stride + 2 * q, sizeof(pair));
        const Int32x8 a_pair = pair - Int32x8{};
        sums[r][0] = MultiplyAddPairs(sums[r][0], a_pair, b0);
        sums[r][1] = MultiplyAddPairs(sums[r][1], a_pair, b1);
    }
}

template <int kRows, typename T>
QZ_ALWAYS_INLINE void Tile(int64_t pairs, const int16_t* a, int64_t a_row_stride, const T* panel, int32_t* c,
                           int64_t c_row_stride, int64_t columns, const int32_t* row_init) {
    // A tile of one or two rows has too few sums to keep the multiplier
    // busy while each waits on its last step: consecutive pair steps then
    // go to separate sums, added at the end (integer sums, so the same).
    constexpr int kChains = kRows == 1 ? 4 : kRows == 2 ? 2 : 1;
    Int32x8 sums[kChains][kRows][2] = {};
    for (int r = 0; r < kRows; ++r) {
        const int32_t start = row_init ? row_init[r] : 0;
        sums[0][r][0] = start - Int32x8{};
        sums[0][r][1] = start - Int32x8{};
    }
    int64_t q = 0;
    for (; q + kChains <= pairs; q += kChains) {
        for (int chain = 0; chain < kChains; ++chain) {
            PairStep<kRows>(q + chain, a, a_row_stride, panel, sums[chain]);
        }
    }
    for (; q < pairs; ++q) PairStep<kRows>(q, a, a_row_stride, panel, sums[0]);
    for (int chain = 1; chain < kChains; ++chain) {
        for (int r = 0; r < kRows; ++r) {
            sums[0][r][0] += sums[chain][r][0];
            sums[0][r][1] += sums[chain][r][1];
        }
    }
    for (int r = 0; r < kRows; ++r) {
        int32_t* to = c + r * c_row_stride;
        if (columns == kIntegerPanelWidth) {
            std::memcpy(to, &sums[0][r][0], sizeof(sums[0][r][0]));
            std::memcpy(to + 8, &sums[0][r][1], sizeof(sums[0][r][1]));
        } else {
            int32_t row[kIntegerPanelWidth];
            std::memcpy(row, &sums[0][r][0], sizeof(sums[0][r][0]));
            std::memcpy(row + 8, &sums[0][r][1], sizeof(sums[0][r][1]));
            std::copy(row, row + columns, to);
        }
    }
}

template <typename T>
QZ_ALWAYS_INLINE void DrivePanels(int64_t m, const int16_t* a, int64_t a_row_stride, const PairedPanels<T>& b,
                                  int64_t first_panel, int64_t end_panel, int32_t* c, int64_t c_row_stride,
                                  const int32_t* row_init) {
    const int64_t pairs = PairedDepth(b.k()) / 2;
    for (int64_t panel = first_panel; panel < end_panel; ++panel) {
        const int64_t j0 = panel * kIntegerPanelWidth;
        const int64_t columns = std::min(kIntegerPanelWidth, b.n() - j0);
        const T* panel_data = b.Panel(panel);
        for (int64_t i0 = 0; i0 < m; i0 += kTileRows) {
            const int16_t* a_tile = a + i0 * a_row_stride;
            int32_t* c_tile = c + i0 * c_row_stride + j0;
            const int32_t* init = row_init ? row_init + i0 : nullptr;
            switch (std::min<int64_t>(kTileRows, m - i0)) {
#define QZ_INTEGER_TILE(rows)                                                                        \
    case rows:                                                                                       \
        Tile<rows, T>(pairs, a_tile, a_row_stride, panel_data, c_tile, c_row_stride, columns, init); \
        break;
                QZ_INTEGER_TILE(6)
                QZ_INTEGER_TILE(5)
                QZ_INTEGER_TILE(4)
                QZ_INTEGER_TILE(3)
                QZ_INTEGER_TILE(2)
                QZ_INTEGER_TILE(1)
#undef QZ_INTEGER_TILE
            }
        }
    }
}

template <typename T>
void DriveBaseline(int64_t m, const int16_t* a, int64_t a_row_stride, const PairedPanels<T>& b, int64_t first_panel,
                   int64_t end_panel, int32_t* c, int64_t c_row_stride, const int32_t* row_init) {
    DrivePanels(m, a, a_row_stride, b, first_panel, end_panel, c, c_row_stride, row_init);
}

#if QZ_HAS_AVX2_BUILD
// The same loops for AVX2, where the pair step is one pmaddwd. They are
// written out again rather than shared: the instruction's builtin exists only
// inside a function compiled for AVX2, and GCC refuses to inline a function
// with that target into one without it on the way to DriveAvx2.
QZ_TARGET_AVX2 QZ_ALWAYS_INLINE Int32x8 MultiplyAddPairsAvx2(Int32x8 sums, Int32x8 a_pair, Int16x16 b_pairs) {
    return sums + reinterpret_cast<Int32x8>(__builtin_ia32_pmaddwd256(reinterpret_cast<Int16x16>(a_pair), b_pairs));
}

// Pair step q of a tile's rows, into one set of its sums.
template <int kRows, typename T>
QZ_TARGET_AVX2 QZ_ALWAYS_INLINE void PairStepAvx2(int64_t q, const int16_t* a, int64_t a_row_stride, const T* panel,
                                                  Int32x8 (&sums)[kRows][2]) {
    Int16x16 b0, b1;
    LoadPairs(panel + q * kPairsPerPanelRow, b0, b1);
    for (int r = 0; r < kRows; ++r) {
        int32_t pair;
        std::memcpy(&pair, a + r * a_row_stride + 2 * q, sizeof(pair));
        const Int32x8 a_pair = pair - Int32x8{};
        sums[r][0] = MultiplyAddPairsAvx2(sums[r][0], a_pair, b0);
        sums[r][1] = MultiplyAddPairsAvx2(sums[r][1], a_pair, b1);
    }
}

template <int kRows, typename T>
QZ_TARGET_AVX2 QZ_ALWAYS_INLINE void TileAvx2(int64_t pairs, const int16_t* a, int64_t a_row_stride, const T* panel,
                                              int32_t* c, int64_t c_row_stride, int64_t columns,
                                              const int32_t* row_init) {
    // A tile of one or two rows has too few sums to keep the multiplier
    // busy while each waits on its last step: consecutive pair steps then
    // go to separate sums, added at the end (integer sums, so the same).
    constexpr int kChains = kRows == 1 ? 4 : kRows == 2 ? 2 : 1;
    Int32x8 sums[kChains][kRows][2] = {};
    for (int r = 0; r < kRows; ++r) {
        const int32_t start = row_init ? row_init[r] : 0;
        sums[0][r][0] = start - Int32x8{};
        sums[0][r][1] = start - Int32x8{};
    }
    int64_t q = 0;
    for (; q + kChains <= pairs; q += kChains) {
        for (int chain = 0; chain < kChains; ++chain) {
            PairStepAvx2<kRows>(q + chain, a, a_row_stride, panel, sums[chain]);
        }
    }
    for (; q < pairs; ++q) PairStepAvx2<kRows>(q, a, a_row_stride, panel, sums[0]);
    for (int chain = 1; chain < kChains; ++chain) {
        for (int r = 0; r < kRows; ++r) {
            sums[0][r][0] += sums[chain][r][0];
            sums[0][r][1] += sums[chain][r][1];
        }
    }
    for (int r = 0; r < kRows; ++r) {
        int32_t* to = c + r * c_row_stride;
        if (columns == kIntegerPanelWidth) {
            std::memcpy(to, &sums[0][r][0], sizeof(sums[0][r][0]));
            std::memcpy(to + 8, &sums[0][r][1], sizeof(sums[0][r][1]));
        } else {
            int32_t row[kIntegerPanelWidth];
            std::memcpy(row, &sums[0][r][0], sizeof(sums[0][r][0]));
            std::memcpy(row + 8, &sums[0][r][1], sizeof(sums[0][r][1]));
            std::copy(row, row + columns, to);
        }
    }
}

template <typename T>
QZ_TARGET_AVX2 void DriveAvx2(int64_t m, const int16_t* a, int64_t a_row_stride, const PairedPanels<T>& b,
                              int64_t first_panel, int64_t end_panel, int32_t* c, int64_t c_row_stride,
                              const int32_t* row_init) {
    const int64_t pairs = PairedDepth(b.k()) / 2;
    for (int64_t panel = first_panel; panel < end_panel; ++panel) {
        const int64_t j0 = panel * kIntegerPanelWidth;
        const int64_t columns = std::min(kIntegerPanelWidth, b.n() - j0);
        const T* panel_data = b.Panel(panel);
        for (int64_t i0 = 0; i0 < m; i0 += kTileRows) {
            const int16_t* a_tile = a + i0 * a_row_stride;
            int32_t* c_tile = c + i0 * c_row_stride + j0;
            const int32_t* init = row_init ? row_init + i0 : nullptr;
            switch (std::min<int64_t>(kTileRows, m - i0)) {
#define QZ_INTEGER_TILE(rows)                                                                            \
    case rows:                                                                                           \
        TileAvx2<rows, T>(pairs, a_tile, a_row_stride, panel_data, c_tile, c_row_stride, columns, init); \
        break;
                QZ_INTEGER_TILE(6)
                QZ_INTEGER_TILE(5)
                QZ_INTEGER_TILE(4)
                QZ_INTEGER_TILE(3)
                QZ_INTEGER_TILE(2)
                QZ_INTEGER_TILE(1)
#undef QZ_INTEGER_TILE
            }
        }
    }
}
#endif

// One panel of paired rows (see PairedB) from rows of B: row p at
// source + row_offsets[p], or source + p * row_stride. Whole panels
// interleave two rows sixteen columns at a time; a partial one goes value
// by value with zeros after its columns.
QZ_ALWAYS_INLINE void PackPanel(int64_t k, int64_t columns, const int16_t* source, int64_t row_stride,
                                const int64_t* row_offsets, int16_t* to) {
    const auto row = [&](int64_t p) { return source + (row_offsets ? row_offsets[p] : p * row_stride); };
    const int64_t pairs = PairedDepth(k) / 2;
    for (int64_t q = 0; q < pairs; ++q) {
        const int16_t* first = row(2 * q);
        const int16_t* second = 2 * q + 1 < k ? row(2 * q + 1) : nullptr;
        int16_t* out = to + q * kPairsPerPanelRow;
        if (columns == kIntegerPanelWidth) {
            // Eight-lane halves: one unpack instruction each without AVX2.
            for (int half = 0; half < 2; ++half) {
                Int16x8 even, odd{};
                std::memcpy(&even, first + 8 * half, sizeof(even));
                if (second) std::memcpy(&odd, second + 8 * half, sizeof(odd));
                const Int16x8 low = __builtin_shufflevector(even, odd, 0, 8, 1, 9, 2, 10, 3, 11);
                const Int16x8 high = __builtin_shufflevector(even, odd, 4, 12, 5, 13, 6, 14, 7, 15);
                std::memcpy(out + 16 * half, &low, sizeof(low));
                std::memcpy(out + 16 * half + 8, &high, sizeof(high));
            }
            continue;
        }
        for (int64_t j = 0; j < kIntegerPanelWidth; ++j) {
            out[2 * j] = j < columns ? first[j] : int16_t{0};
            out[2 * j + 1] = j < columns && second ? second[j] : int16_t{0};
        }
    }
}

void PackPanelBaseline(int64_t k, int64_t columns, const int16_t* source, int64_t row_stride,
                       const int64_t* row_offsets, int16_t* to) {
    PackPanel(k, columns, source, row_stride, row_offsets, to);
}

QZ_TARGET_AVX2 void PackPanelAvx2(int64_t k, int64_t columns, const int16_t* source, int64_t row_stride,
                                  const int64_t* row_offsets, int16_t* to) {
    PackPanel(k, columns, source, row_stride, row_offsets, to);
}

void PackPanelDispatch(int64_t k, int64_t columns, const int16_t* source, int64_t row_stride,
                       const int64_t* row_offsets, int16_t* to) {
    if (UseAvx2Build()) {
        PackPanelAvx2(k, columns, source, row_stride, row_offsets, to);
    } else {
        PackPanelBaseline(k, columns, source, row_stride, row_offsets, to);
    }
}

}  // namespace

template <>
void PairedPanels<int16_t>::Pack(const int16_t* source, int64_t row_stride) {
    for (int64_t panel = 0; panel < Panels(); ++panel) {
        PackPanelDispatch(k_, std::min(kIntegerPanelWidth, n_ - panel * kIntegerPanelWidth),
                          source + panel * kIntegerPanelWidth, row_stride, nullptr,
                          data_ + panel * PairedDepth(k_) * kIntegerPanelWidth);
    }
}

// Only ever packed once, at load: one value at a time is fast enough.
template <>
void PairedPanels<int8_t>::Pack(const int16_t* source, int64_t row_stride) {
    const int64_t pairs = PairedDepth(k_) / 2;
    for (int64_t panel = 0; panel < Panels(); ++panel) {
        const int64_t j0 = panel * kIntegerPanelWidth;
        int8_t* to = data_ + panel * PairedDepth(k_) * kIntegerPanelWidth;
        for (int64_t q = 0; q < pairs; ++q) {
            for (int64_t j = 0; j < kIntegerPanelWidth; ++j) {
                for (int64_t half = 0; half < 2; ++half) {
                    const int64_t p = 2 * q + half;
                    const bool inside = p < k_ && j0 + j < n_;
                    to[q * kPairsPerPanelRow + 2 * j + half] =
                        inside ? static_cast<int8_t>(source[p * row_stride + j0 + j]) : int8_t{0};
                }
            }
        }
    }
}

template <typename T>
void IntegerGemm(int64_t m, const int16_t* a, int64_t a_row_stride, const PairedPanels<T>& b, int64_t first_panel,
                 int64_t end_panel, int32_t* c, int64_t c_row_stride, const int32_t* row_init) {
    if (m <= 0 || first_panel >= end_panel) return;
#if QZ_HAS_AVX2_BUILD
    if (UseAvx2Build()) {
        DriveAvx2(m, a, a_row_stride, b, first_panel, end_panel, c, c_row_stride, row_init);
        return;
    }
#endif
    DriveBaseline(m, a, a_row_stride, b, first_panel, end_panel, c, c_row_stride, row_init);
}

template <typename T>
void IntegerGemm(int64_t m, const int16_t* a, int64_t a_row_stride, const PairedPanels<T>& b, int32_t* c,
                 int64_t c_row_stride, const int32_t* row_init) {
    const int64_t products_per_panel = std::max<int64_t>(1, m * b.k() * kIntegerPanelWidth);
    ParallelFor(b.Panels(), ItemsPerPart(products_per_panel), [&](int64_t first, int64_t end) {
        IntegerGemm(m, a, a_row_stride, b, first, end, c, c_row_stride, row_init);
    });
}

template void IntegerGemm(int64_t, const int16_t*, int64_t, const PairedPanels<int16_t>&, int64_t, int64_t, int32_t*,
                          int64_t, const int32_t*);
template void IntegerGemm(int64_t, const int16_t*, int64_t, const PairedPanels<int8_t>&, int64_t, int64_t, int32_t*,
                          int64_t, const int32_t*);
template void IntegerGemm(int64_t, const int16_t*, int64_t, const PairedPanels<int16_t>&, int32_t*, int64_t,
                          const int32_t*);
template void IntegerGemm(int64_t, const int16_t*, int64_t, const PairedPanels<int8_t>&, int32_t*, int64_t,
                          const int32_t*);

ConstantPairedB::ConstantPairedB(const int16_t* rows, int64_t k, int64_t n, int64_t m) : k_(k), n_(n) {
    const size_t count = static_cast<size_t>(k * n);
    const bool narrow =
        m <= kIntegerTileRows && std::all_of(rows, rows + count, [](int16_t value) {
            return value >= std::numeric_limits<int8_t>::min() && value <= std::numeric_limits<int8_t>::max();
        });
    if (narrow) {
        narrow_.assign(PairedPanels<int8_t>::Values(k, n), 0);
        PairedPanels<int8_t>(k, n, narrow_.data()).Pack(rows, n);
    } else {
        wide_.assign(PairedB::Values(k, n), 0);
        PairedB(k, n, wide_.data()).Pack(rows, n);
    }
}

void ConstantPairedB::Multiply(int64_t m, const int16_t* a, int64_t a_row_stride, int32_t* c, int64_t c_row_stride,
                               const int32_t* row_init) const {
    if (!narrow_.empty()) {
        IntegerGemm(m, a, a_row_stride, PairedPanels<int8_t>(k_, n_, const_cast<int8_t*>(narrow_.data())), c,
                    c_row_stride, row_init);
    } else {
        IntegerGemm(m, a, a_row_stride, PairedB(k_, n_, const_cast<int16_t*>(wide_.data())), c, c_row_stride, row_init);
    }
}

void IntegerGemm(int64_t m, const int16_t* a, int64_t a_row_stride, const IntegerRows& b, int32_t* c,
                 int64_t c_row_stride, const int32_t* row_init) {
    if (m <= 0 || b.n <= 0) return;
    const int64_t panels = (b.n + kIntegerPanelWidth - 1) / kIntegerPanelWidth;
    const int64_t products_per_panel = std::max<int64_t>(1, m * b.k * kIntegerPanelWidth);
    ParallelFor(panels, ItemsPerPart(products_per_panel), [&](int64_t first, int64_t end) {
        int16_t* panel = ThreadScratch<int16_t>(kEngineScratchSlot, PairedB::Values(b.k, kIntegerPanelWidth));
        for (int64_t index = first; index < end; ++index) {
            const int64_t j0 = index * kIntegerPanelWidth;
            const int64_t columns = std::min(kIntegerPanelWidth, b.n - j0);
            PackPanelDispatch(b.k, columns, b.data + j0, b.row_stride, b.row_offsets, panel);
            IntegerGemm(m, a, a_row_stride, PairedB(b.k, columns, panel), 0, 1, c + j0, c_row_stride, row_init);
        }
    });
}

}  // namespace qz_emulator_dnn
