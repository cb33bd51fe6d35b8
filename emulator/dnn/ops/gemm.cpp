// The matrix product engine. A tile of up to kTileRows rows of C by one
// panel of kGemmPanelWidth columns lives in vector registers while the
// depth is swept; a group of panels of B (at most kDepthBlock rows, at
// most kGroupBytes) stays in the caches while every row tile of A passes
// over it, each tile of A taken from the first-level cache once per panel
// of the group.
//
// The loops are written once, on the compiler's vector extensions, and
// compiled twice: for the baseline x86-64 processor and for AVX2 with FMA
// (this file is compiled with floating-point contraction, so the
// multiply-adds fuse). The AVX2 build is used when the processor has it.
#include "gemm.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <type_traits>

#include "kernel_scratch.h"
#include "parallel_work.h"
#include "vector_dispatch.h"

namespace qz_emulator_dnn {
namespace {

constexpr int kTileRows = static_cast<int>(kGemmTileRows);
constexpr int64_t kDepthBlock = 128;
// The copy of a group of panels of B: the input rows of a convolution lie a
// plane apart, and reading a run of panels of each row at once keeps the
// memory's prefetchers with it where one panel at a time (64 bytes a row)
// loses them. The second-level cache holds it beside the tiles of A.
constexpr int64_t kGroupBytes = 64 * 1024;
constexpr int64_t kMaxGroupPanels = 32;

template <typename T>
QZ_ALWAYS_INLINE T Bounded(T value, const T* bounds) {
    if (!bounds) return value;
    value = value < bounds[0] ? bounds[0] : value;
    return bounds[1] < value ? bounds[1] : value;
}

// One tile: rows x (columns <= panel width) of C over depth elements.
// Each depth block sums its products from zero in registers and only then
// adds them to what the tile holds (row_init, zero, or C from the blocks
// before): a float sum then grows block by block instead of term by term
// over the whole depth, which keeps long reductions as accurate as a
// blocked BLAS. Integer sums are exact either way. Row p of B is at
// b + p * b_row_stride (shifted views are copied into rows first).
template <typename T, int kRows, bool kPackedA>
QZ_ALWAYS_INLINE void Tile(int64_t depth, const T* a, int64_t a_row_stride, int64_t a_column_stride, const T* b,
                           int64_t b_row_stride, T* c, int64_t c_row_stride, int64_t columns, const T* row_init,
                           bool accumulate, const T* bounds) {
    using Vector = typename VectorOf<T>::type;
    constexpr int kLanes = static_cast<int>(32 / sizeof(T));
    constexpr int kVectors = static_cast<int>(kGemmPanelWidth) / kLanes;
    const bool full = columns == kGemmPanelWidth;

    Vector sums[kRows][kVectors];
    for (int r = 0; r < kRows; ++r) {
        for (int v = 0; v < kVectors; ++v) sums[r][v] = Vector{};
    }
    for (int64_t p = 0; p < depth; ++p) {
        const T* b_at = b + p * b_row_stride;
        Vector b_row[kVectors];
        for (int v = 0; v < kVectors; ++v) b_row[v] = *reinterpret_cast<const Vector*>(b_at + v * kLanes);
        for (int r = 0; r < kRows; ++r) {
            // A packed A's strides are known here, which keeps every
            // address of the loop in a register.
            const T a_value = kPackedA ? a[p * kTileRows + r] : a[r * a_row_stride + p * a_column_stride];
            for (int v = 0; v < kVectors; ++v) sums[r][v] += a_value * b_row[v];
        }
    }
    for (int r = 0; r < kRows; ++r) {
        T* to = c + r * c_row_stride;
        if (full) {
            for (int v = 0; v < kVectors; ++v) {
                Vector* at = reinterpret_cast<Vector*>(to + v * kLanes);
                Vector value = (accumulate ? *at : (row_init ? row_init[r] : T(0)) - Vector{}) + sums[r][v];
                if (bounds) {
                    value = value < bounds[0] ? bounds[0] - Vector{} : value;
                    value = bounds[1] < value ? bounds[1] - Vector{} : value;
                }
                *at = value;
            }
        } else {
            T row[kGemmPanelWidth];
            for (int v = 0; v < kVectors; ++v) *reinterpret_cast<Vector*>(row + v * kLanes) = sums[r][v];
            const T start = row_init ? row_init[r] : T(0);
            for (int64_t j = 0; j < columns; ++j) to[j] = Bounded((accumulate ? to[j] : start) + row[j], bounds);
        }
    }
}

// Where panel j of B lies: the packed panels, the row-major matrix itself
// (a partial last panel copied, zero-padded, into edge), or shifted rows
// (whole panels only).
template <typename T>
struct PanelSource {
    const T* packed = nullptr;
    const T* matrix = nullptr;
    int64_t matrix_row_stride = 0;
    const T* edge = nullptr;
    int64_t full_panels = 0;
    const int64_t* row_offsets = nullptr;

    QZ_ALWAYS_INLINE void Get(int64_t panel, int64_t k, const T** data, int64_t* row_stride) const {
        if (row_offsets) {
            *data = matrix + panel * kGemmPanelWidth;
            *row_stride = 0;
        } else if (packed) {
            *data = packed + panel * k * kGemmPanelWidth;
            *row_stride = kGemmPanelWidth;
        } else if (panel < full_panels) {
            *data = matrix + panel * kGemmPanelWidth;
            *row_stride = matrix_row_stride;
        } else {
            *data = edge;
            *row_stride = kGemmPanelWidth;
        }
    }
};

// Every row tile of C over one depth block of a group of consecutive panels
// of B, panel q's rows at b + q * b_panel_stride; columns: the last panel's.
template <typename T, bool kPackedA>
QZ_ALWAYS_INLINE void RowTiles(int64_t m, int64_t depth, GemmA<T> a, int64_t k0, const T* b, int64_t b_row_stride,
                               int64_t b_panel_stride, int64_t panels, T* c, int64_t c_row_stride, int64_t j0,
                               int64_t columns, const T* row_init, bool accumulate, const T* bounds) {
    for (int64_t i0 = 0; i0 < m; i0 += kTileRows) {
        const T* a_tile = a.tile_stride ? a.data + (i0 / kTileRows) * a.tile_stride + k0 * a.column_stride
                                        : a.data + i0 * a.row_stride + k0 * a.column_stride;
        const T* init = row_init ? row_init + i0 : nullptr;
        const int64_t rows = std::min<int64_t>(kTileRows, m - i0);
        for (int64_t q = 0; q < panels; ++q) {
            const T* b_panel = b + q * b_panel_stride;
            T* c_tile = c + i0 * c_row_stride + j0 + q * kGemmPanelWidth;
            const int64_t panel_columns = q + 1 == panels ? columns : kGemmPanelWidth;
            switch (rows) {
#define QZ_GEMM_TILE(rows)                                                                                   \
    case rows:                                                                                               \
        Tile<T, rows, kPackedA>(depth, a_tile, a.row_stride, a.column_stride, b_panel, b_row_stride, c_tile, \
                                c_row_stride, panel_columns, init, accumulate, bounds);                      \
        break;
                QZ_GEMM_TILE(6)
                QZ_GEMM_TILE(5)
                QZ_GEMM_TILE(4)
                QZ_GEMM_TILE(3)
                QZ_GEMM_TILE(2)
                QZ_GEMM_TILE(1)
#undef QZ_GEMM_TILE
            }
        }
    }
}

// RowTiles over contiguous B rows, as one function per element type,
// packing of A and build rather than inlined at every call: the tiles are
// the bulk of this file's code and of its compile time.
#define QZ_SWEEP_PARAMETERS                                                                                          \
    int64_t m, int64_t depth, GemmA<T> a, int64_t k0, const T *b, int64_t b_row_stride, int64_t b_panel_stride,      \
        int64_t panels, T *c, int64_t c_row_stride, int64_t j0, int64_t columns, const T *row_init, bool accumulate, \
        const T *bounds
#define QZ_SWEEP_ARGUMENTS \
    m, depth, a, k0, b, b_row_stride, b_panel_stride, panels, c, c_row_stride, j0, columns, row_init, accumulate, bounds
template <typename T, bool kPackedA>
__attribute__((noinline)) void SweepBaseline(QZ_SWEEP_PARAMETERS) {
    RowTiles<T, kPackedA>(QZ_SWEEP_ARGUMENTS);
}
template <typename T, bool kPackedA>
QZ_TARGET_AVX2 __attribute__((noinline)) void SweepAvx2(QZ_SWEEP_PARAMETERS) {
    RowTiles<T, kPackedA>(QZ_SWEEP_ARGUMENTS);
}
template <typename T, bool kPackedA, bool kAvx2>
QZ_ALWAYS_INLINE void Sweep(QZ_SWEEP_PARAMETERS) {
    if constexpr (kAvx2) {
        SweepAvx2<T, kPackedA>(QZ_SWEEP_ARGUMENTS);
    } else {
        SweepBaseline<T, kPackedA>(QZ_SWEEP_ARGUMENTS);
    }
}
#undef QZ_SWEEP_ARGUMENTS
#undef QZ_SWEEP_PARAMETERS

// Columns [first_panel, end_panel) panels wide of C.
template <typename T, bool kShifted, bool kAvx2>
QZ_ALWAYS_INLINE void Drive(int64_t m, int64_t n, int64_t k, GemmA<T> a, const PanelSource<T>& panels, T* c,
                            int64_t c_row_stride, const T* row_init, const T* bounds, int64_t first_panel,
                            int64_t end_panel) {
    if (k == 0) {
        const int64_t j0 = first_panel * kGemmPanelWidth, j1 = std::min(n, end_panel * kGemmPanelWidth);
        for (int64_t i = 0; i < m; ++i)
            std::fill(c + i * c_row_stride + j0, c + i * c_row_stride + j1,
                      Bounded(row_init ? row_init[i] : T(0), bounds));
        return;
    }
    // In the engine's scratch, not on the stack: a run's thread may be new,
    // and each new page of its stack would fault in again.
    T* block = ThreadScratch<T>(kEngineScratchSlot, static_cast<size_t>(kGroupBytes) / sizeof(T));
    // Blocks of equal depth: a short last block would reload C for little work.
    const int64_t blocks = (k + kDepthBlock - 1) / kDepthBlock;
    const int64_t block_depth = (k + blocks - 1) / blocks;
    const int64_t panel_bytes = static_cast<int64_t>(sizeof(T)) * block_depth * kGemmPanelWidth;
    const int64_t group_panels = std::clamp<int64_t>(kGroupBytes / panel_bytes, 1, kMaxGroupPanels);
    // One depth block of `count` panels of B from `panel` on, over every
    // row tile.
    const auto sweep_block = [&](int64_t k0, int64_t panel, int64_t count) {
        const int64_t depth = std::min(block_depth, k - k0);
        const bool accumulate = k0 > 0;
        const T* block_bounds = k0 + depth >= k ? bounds : nullptr;  // the last block stores the results
        const int64_t j0 = panel * kGemmPanelWidth;
        const int64_t columns = std::min(kGemmPanelWidth, n - (panel + count - 1) * kGemmPanelWidth);
        const T* b = nullptr;
        int64_t b_row_stride = 0;
        panels.Get(panel, k, &b, &b_row_stride);
        // Packed panels follow one another; a matrix's (and shifted
        // views') lie side by side in its rows.
        int64_t b_panel_stride = panels.packed ? k * kGemmPanelWidth : kGemmPanelWidth;
        b += k0 * b_row_stride;
        // Rows of a matrix (or shifted views) lie far apart, as many
        // pages as the block has rows, and every row tile would walk
        // them all again; a contiguous copy is read from the caches
        // instead. (Shifted views are always copied.) Each row's part
        // of the group is read at once, and the same row's part of the
        // next group asked for.
        if (kShifted || (m > kTileRows && b_row_stride != kGemmPanelWidth)) {
            for (int64_t p = 0; p < depth; ++p) {
                const T* from = kShifted ? b + panels.row_offsets[k0 + p] : b + p * b_row_stride;
                __builtin_prefetch(from + count * kGemmPanelWidth);
                __builtin_prefetch(from + (count + 1) * kGemmPanelWidth);
                for (int64_t q = 0; q < count; ++q) {
                    std::memcpy(block + (q * depth + p) * kGemmPanelWidth, from + q * kGemmPanelWidth,
                                sizeof(T) * kGemmPanelWidth);
                }
            }
            b = block;
            b_row_stride = kGemmPanelWidth;
            b_panel_stride = depth * kGemmPanelWidth;
        }
        // Only float weights (convolutions') are packed; integer
        // products are compiled without that variant.
        if (std::is_floating_point_v<T> && a.tile_stride) {
            Sweep<T, std::is_floating_point_v<T>, kAvx2>(m, depth, a, k0, b, b_row_stride, b_panel_stride, count, c,
                                                         c_row_stride, j0, columns, row_init, accumulate, block_bounds);
        } else {
            Sweep<T, false, kAvx2>(m, depth, a, k0, b, b_row_stride, b_panel_stride, count, c, c_row_stride, j0,
                                   columns, row_init, accumulate, block_bounds);
        }
    };
    // A single row tile reads each packed panel once: panel by panel, B
    // streams from memory in order (each element still adds its blocks in
    // the same order).
    if (m <= kTileRows && panels.packed) {
        for (int64_t panel = first_panel; panel < end_panel; ++panel) {
            for (int64_t k0 = 0; k0 < k; k0 += block_depth) sweep_block(k0, panel, 1);
        }
        return;
    }
    // A row-major B's partial last panel lies in its own copy, so it makes
    // a group of its own.
    const int64_t side_by_side_end =
        panels.packed || kShifted ? end_panel : std::max(first_panel, std::min(end_panel, panels.full_panels));
    for (int64_t k0 = 0; k0 < k; k0 += block_depth) {
        for (int64_t panel = first_panel; panel < end_panel;) {
            const int64_t group_end = panel < side_by_side_end ? side_by_side_end : end_panel;
            const int64_t count = std::min(group_panels, group_end - panel);
            sweep_block(k0, panel, count);
            panel += count;
        }
    }
}

template <typename T>
void DriveBaseline(int64_t m, int64_t n, int64_t k, GemmA<T> a, const PanelSource<T>& panels, T* c,
                   int64_t c_row_stride, const T* row_init, const T* bounds, int64_t first_panel, int64_t end_panel) {
    // Shifted rows serve float convolutions only.
    if constexpr (std::is_floating_point_v<T>) {
        if (panels.row_offsets) {
            Drive<T, true, false>(m, n, k, a, panels, c, c_row_stride, row_init, bounds, first_panel, end_panel);
            return;
        }
    }
    Drive<T, false, false>(m, n, k, a, panels, c, c_row_stride, row_init, bounds, first_panel, end_panel);
}

template <typename T>
QZ_TARGET_AVX2 void DriveAvx2(int64_t m, int64_t n, int64_t k, GemmA<T> a, const PanelSource<T>& panels, T* c,
                              int64_t c_row_stride, const T* row_init, const T* bounds, int64_t first_panel,
                              int64_t end_panel) {
    // Shifted rows serve float convolutions only.
    if constexpr (std::is_floating_point_v<T>) {
        if (panels.row_offsets) {
            Drive<T, true, true>(m, n, k, a, panels, c, c_row_stride, row_init, bounds, first_panel, end_panel);
            return;
        }
    }
    Drive<T, false, true>(m, n, k, a, panels, c, c_row_stride, row_init, bounds, first_panel, end_panel);
}

// C (m x 1) = A * b: one column has no panel to fill, so each row is a dot
// product, in vector lanes where A's rows and b are contiguous.
template <typename T>
QZ_ALWAYS_INLINE void MatrixVector(int64_t m, int64_t k, GemmA<T> a, const T* b, int64_t b_row_stride, T* c,
                                   int64_t c_row_stride, const T* row_init) {
    using Vector = typename VectorOf<T>::type;
    constexpr int64_t kLanes = VectorOf<T>::kLanes;
    const bool contiguous = a.column_stride == 1 && b_row_stride == 1;
    for (int64_t i = 0; i < m; ++i) {
        const T* row = a.data + i * a.row_stride;
        T sum = row_init ? row_init[i] : T(0);
        int64_t p = 0;
        if (contiguous) {
            Vector partial[2] = {};
            for (; p + 2 * kLanes <= k; p += 2 * kLanes) {
                for (int v = 0; v < 2; ++v) {
                    partial[v] += *reinterpret_cast<const Vector*>(row + p + v * kLanes) *
                                  *reinterpret_cast<const Vector*>(b + p + v * kLanes);
                }
            }
            const Vector total = partial[0] + partial[1];
            for (int64_t lane = 0; lane < kLanes; ++lane) sum += total[lane];
        }
        for (; p < k; ++p) sum += row[p * a.column_stride] * b[p * b_row_stride];
        c[i * c_row_stride] = sum;
    }
}

template <typename T>
void MatrixVectorBaseline(int64_t m, int64_t k, GemmA<T> a, const T* b, int64_t b_row_stride, T* c,
                          int64_t c_row_stride, const T* row_init) {
    MatrixVector(m, k, a, b, b_row_stride, c, c_row_stride, row_init);
}

template <typename T>
QZ_TARGET_AVX2 void MatrixVectorAvx2(int64_t m, int64_t k, GemmA<T> a, const T* b, int64_t b_row_stride, T* c,
                                     int64_t c_row_stride, const T* row_init) {
    MatrixVector(m, k, a, b, b_row_stride, c, c_row_stride, row_init);
}

template <typename T>
void Dispatch(int64_t m, int64_t n, int64_t k, GemmA<T> a, const PanelSource<T>& panels, T* c, int64_t c_row_stride,
              const T* row_init, const T* bounds) {
    if (m <= 0 || n <= 0) return;
    // Panels divided over the task's host threads.
    const int64_t panel_count = (n + kGemmPanelWidth - 1) / kGemmPanelWidth;
    const int64_t products_per_panel = std::max<int64_t>(1, m * k * kGemmPanelWidth);
    ParallelFor(panel_count, ItemsPerPart(products_per_panel), [&](int64_t first, int64_t end) {
        if (UseAvx2Build()) {
            DriveAvx2(m, n, k, a, panels, c, c_row_stride, row_init, bounds, first, end);
        } else {
            DriveBaseline(m, n, k, a, panels, c, c_row_stride, row_init, bounds, first, end);
        }
    });
}

// The zero-padded copy of a row-major B's partial last panel.
template <typename T>
std::vector<T>& EdgePanel() {
    thread_local std::vector<T> edge;
    return edge;
}

}  // namespace

template <typename T>
PackedB<T>::PackedB(const T* source, int64_t k, int64_t n, int64_t row_stride, int64_t column_stride) : k_(k), n_(n) {
    const int64_t panel_count = (n + kGemmPanelWidth - 1) / kGemmPanelWidth;
    panels_.assign(static_cast<size_t>(panel_count * k * kGemmPanelWidth), T(0));
    for (int64_t panel = 0; panel < panel_count; ++panel) {
        T* to = panels_.data() + panel * k * kGemmPanelWidth;
        const int64_t j0 = panel * kGemmPanelWidth;
        const int64_t columns = std::min(kGemmPanelWidth, n - j0);
        for (int64_t p = 0; p < k; ++p) {
            for (int64_t j = 0; j < columns; ++j) {
                to[p * kGemmPanelWidth + j] = source[p * row_stride + (j0 + j) * column_stride];
            }
        }
    }
}

template <typename T>
PackedA<T>::PackedA(const T* source, int64_t m, int64_t k, int64_t row_stride, int64_t column_stride) : k_(k) {
    const int64_t tiles = (m + kTileRows - 1) / kTileRows;
    tiles_.assign(static_cast<size_t>(tiles * k * kTileRows), T(0));
    for (int64_t i = 0; i < m; ++i) {
        T* to = tiles_.data() + (i / kTileRows) * k * kTileRows + i % kTileRows;
        for (int64_t p = 0; p < k; ++p) to[p * kTileRows] = source[i * row_stride + p * column_stride];
    }
}

template <typename T>
void Gemm(int64_t m, int64_t n, int64_t k, GemmA<T> a, const T* b, int64_t b_row_stride, T* c, int64_t c_row_stride,
          const T* row_init, const T* bounds) {
    if (n == 1 && !a.tile_stride) {
        if (UseAvx2Build()) {
            MatrixVectorAvx2(m, k, a, b, b_row_stride, c, c_row_stride, row_init);
        } else {
            MatrixVectorBaseline(m, k, a, b, b_row_stride, c, c_row_stride, row_init);
        }
        if (bounds) {
            for (int64_t i = 0; i < m; ++i) c[i * c_row_stride] = Bounded(c[i * c_row_stride], bounds);
        }
        return;
    }
    PanelSource<T> panels;
    panels.matrix = b;
    panels.matrix_row_stride = b_row_stride;
    panels.full_panels = n / kGemmPanelWidth;
    const int64_t edge_columns = n % kGemmPanelWidth;
    if (edge_columns > 0 && m > 0) {
        std::vector<T>& edge = EdgePanel<T>();
        edge.assign(static_cast<size_t>(k * kGemmPanelWidth), T(0));
        const T* from = b + panels.full_panels * kGemmPanelWidth;
        for (int64_t p = 0; p < k; ++p) {
            std::copy(from + p * b_row_stride, from + p * b_row_stride + edge_columns,
                      edge.data() + p * kGemmPanelWidth);
        }
        panels.edge = edge.data();
    }
    Dispatch(m, n, k, a, panels, c, c_row_stride, row_init, bounds);
}

template <typename T>
void Gemm(int64_t m, GemmA<T> a, const PackedB<T>& b, T* c, int64_t c_row_stride, const T* row_init, const T* bounds) {
    PanelSource<T> panels;
    panels.packed = b.Panel(0);
    Dispatch(m, b.n(), b.k(), a, panels, c, c_row_stride, row_init, bounds);
}

template <typename T>
void GemmShiftedRows(int64_t m, int64_t n, int64_t k, GemmA<T> a, const T* b, const int64_t* b_row_offsets, T* c,
                     int64_t c_row_stride, const T* row_init, const T* bounds) {
    PanelSource<T> panels;
    panels.matrix = b;
    panels.row_offsets = b_row_offsets;
    Dispatch(m, n, k, a, panels, c, c_row_stride, row_init, bounds);
}

#define QZ_GEMM_INSTANTIATE(T)                                                                                      \
    template class PackedB<T>;                                                                                      \
    template void Gemm<T>(int64_t, int64_t, int64_t, GemmA<T>, const T*, int64_t, T*, int64_t, const T*, const T*); \
    template void Gemm<T>(int64_t, GemmA<T>, const PackedB<T>&, T*, int64_t, const T*, const T*);
#define QZ_GEMM_INSTANTIATE_FLOAT(T)                                                                             \
    QZ_GEMM_INSTANTIATE(T)                                                                                       \
    template class PackedA<T>;                                                                                   \
    template void GemmShiftedRows<T>(int64_t, int64_t, int64_t, GemmA<T>, const T*, const int64_t*, T*, int64_t, \
                                     const T*, const T*);
QZ_GEMM_INSTANTIATE_FLOAT(float)
QZ_GEMM_INSTANTIATE_FLOAT(double)
QZ_GEMM_INSTANTIATE(uint32_t)
QZ_GEMM_INSTANTIATE(uint64_t)
#undef QZ_GEMM_INSTANTIATE_FLOAT
#undef QZ_GEMM_INSTANTIATE

}  // namespace qz_emulator_dnn
