// The 8-bit integer matrix product (byte_gemm.h). A panel of X is packed
// four rows deep: for each group of four rows, the four values of a column
// side by side, eight columns to 32 bytes. A tile of kTileRows rows of C by
// the panel's 16 columns lives in registers while the depth is swept four
// rows at a time; each step multiplies a broadcast group of four weights by
// the panel's groups. Each row's residual groups are then multiplied in
// the same way into its sums.
//
// Columns past the last whole panel, if no more than kByteNarrowColumns, go in
// narrow panels of four columns instead, so that a small output plane (2 x 2,
// 3 x 3) is not computed 16 columns wide: a narrow panel holds two groups of
// four rows side by side for each column, so that one 32-byte vector covers
// eight rows of four columns, and its weights are the row's next eight
// broadcast as one 64-bit value.
#include "byte_gemm.h"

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

constexpr int kTileRows = 4;
constexpr int64_t kQuadBytes = kBytePanelWidth * 4;  // one group of four rows of a panel

constexpr int64_t kNarrowWidth = 4;
constexpr int kNarrowTileRows = 8;
constexpr int64_t kOctBytes = 32;  // eight rows of a narrow panel

typedef int32_t Int32x8 __attribute__((vector_size(32), aligned(4)));
typedef int16_t Int16x16 __attribute__((vector_size(32), aligned(2)));
typedef char Bytes32 __attribute__((vector_size(32), aligned(1)));
typedef uint8_t Bytes16 __attribute__((vector_size(16), aligned(1)));
typedef uint8_t Bytes8 __attribute__((vector_size(8), aligned(1)));
typedef int64_t Int64x4 __attribute__((vector_size(32), aligned(8)));

// Eight columns' sums of four products each, added to sums: lane j takes
// bytes 4j..4j+3 of x (unsigned) times the four weights (signed).
QZ_ALWAYS_INLINE Int32x8 MultiplyAddQuads(Int32x8 sums, Bytes32 x, int32_t weights) {
    int8_t w[4];
    std::memcpy(w, &weights, sizeof(w));
    Int32x8 products;
    for (int lane = 0; lane < 8; ++lane) {
        int32_t sum = 0;
        for (int d = 0; d < 4; ++d) sum += static_cast<uint8_t>(x[4 * lane + d]) * static_cast<int32_t>(w[d]);
        products[lane] = sum;
    }
    return sums + products;
}

// The same for a narrow panel: even lanes take the low four weights, odd
// lanes the high four.
QZ_ALWAYS_INLINE Int32x8 MultiplyAddOcts(Int32x8 sums, Bytes32 x, uint64_t weights) {
    int8_t w[8];
    std::memcpy(w, &weights, sizeof(w));
    Int32x8 products;
    for (int lane = 0; lane < 8; ++lane) {
        int32_t sum = 0;
        for (int d = 0; d < 4; ++d) {
            sum += static_cast<uint8_t>(x[4 * lane + d]) * static_cast<int32_t>(w[4 * (lane % 2) + d]);
        }
        products[lane] = sum;
    }
    return sums + products;
}

// A residual group of four as narrow weights: in the half of its group.
QZ_ALWAYS_INLINE uint64_t NarrowResidual(int32_t weights, int64_t quad) {
    return static_cast<uint64_t>(static_cast<uint32_t>(weights)) << (32 * (quad % 2));
}

// Stores a narrow tile's sums: column c is the sum of lanes 2c and 2c + 1.
template <int kRows>
QZ_ALWAYS_INLINE void StoreNarrowSums(const Int32x8 (&sums)[kRows], int32_t* c, int64_t c_row_stride, int64_t columns,
                                      const int32_t* row_init) {
    for (int r = 0; r < kRows; ++r) {
        const uint32_t start = row_init ? static_cast<uint32_t>(row_init[r]) : 0u;
        for (int64_t j = 0; j < columns; ++j) {
            c[r * c_row_stride + j] = static_cast<int32_t>(start + static_cast<uint32_t>(sums[r][2 * j]) +
                                                           static_cast<uint32_t>(sums[r][2 * j + 1]));
        }
    }
}

template <int kRows>
QZ_ALWAYS_INLINE void NarrowTile(const ByteWeights& w, int64_t first, int64_t octs, const int8_t* const* a,
                                 const uint8_t* panel, int32_t* c, int64_t c_row_stride, int64_t columns,
                                 const int32_t* row_init) {
    Int32x8 sums[kRows]{};
    for (int64_t t = 0; t < octs; ++t) {
        Bytes32 x;
        std::memcpy(&x, panel + t * kOctBytes, sizeof(x));
        for (int r = 0; r < kRows; ++r) {
            uint64_t weights;
            std::memcpy(&weights, a[r] + 8 * t, sizeof(weights));
            sums[r] = MultiplyAddOcts(sums[r], x, weights);
        }
    }
    for (int r = 0; r < kRows; ++r) {
        for (int64_t e = w.ResidualBegin(first + r); e < w.ResidualBegin(first + r + 1); ++e) {
            Bytes32 x;
            std::memcpy(&x, panel + w.ResidualQuad(e) / 2 * kOctBytes, sizeof(x));
            sums[r] = MultiplyAddOcts(sums[r], x, NarrowResidual(w.ResidualWeights(e), w.ResidualQuad(e)));
        }
    }
    StoreNarrowSums(sums, c, c_row_stride, columns, row_init);
}

// A tile's sums start at each row's initial value.
template <int kRows>
QZ_ALWAYS_INLINE void StartSums(const int32_t* row_init, Int32x8 (&sums)[kRows][2]) {
    for (int r = 0; r < kRows; ++r) {
        const int32_t start = row_init ? row_init[r] : 0;
        sums[r][0] = start - Int32x8{};
        sums[r][1] = start - Int32x8{};
    }
}

// Stores the panel's columns of a tile's sums.
template <int kRows>
QZ_ALWAYS_INLINE void StoreSums(const Int32x8 (&sums)[kRows][2], int32_t* c, int64_t c_row_stride, int64_t columns) {
    for (int r = 0; r < kRows; ++r) {
        int32_t* to = c + r * c_row_stride;
        if (columns == kBytePanelWidth) {
            std::memcpy(to, &sums[r][0], sizeof(sums[r][0]));
            std::memcpy(to + 8, &sums[r][1], sizeof(sums[r][1]));
        } else {
            int32_t row[kBytePanelWidth];
            std::memcpy(row, &sums[r][0], sizeof(sums[r][0]));
            std::memcpy(row + 8, &sums[r][1], sizeof(sums[r][1]));
            std::memcpy(to, row, sizeof(int32_t) * static_cast<size_t>(columns));
        }
    }
}

template <int kRows>
QZ_ALWAYS_INLINE void Tile(const ByteWeights& w, int64_t first, int64_t quads, const int8_t* const* a,
                           const uint8_t* panel, int32_t* c, int64_t c_row_stride, int64_t columns,
                           const int32_t* row_init) {
    Int32x8 sums[kRows][2]{};
    StartSums(row_init, sums);
    for (int64_t q = 0; q < quads; ++q) {
        Bytes32 x0, x1;
        std::memcpy(&x0, panel + q * kQuadBytes, sizeof(x0));
        std::memcpy(&x1, panel + q * kQuadBytes + 32, sizeof(x1));
        for (int r = 0; r < kRows; ++r) {
            int32_t weights;
            std::memcpy(&weights, a[r] + 4 * q, sizeof(weights));
            sums[r][0] = MultiplyAddQuads(sums[r][0], x0, weights);
            sums[r][1] = MultiplyAddQuads(sums[r][1], x1, weights);
        }
    }
    for (int r = 0; r < kRows; ++r) {
        for (int64_t e = w.ResidualBegin(first + r); e < w.ResidualBegin(first + r + 1); ++e) {
            Bytes32 x0, x1;
            std::memcpy(&x0, panel + w.ResidualQuad(e) * kQuadBytes, sizeof(x0));
            std::memcpy(&x1, panel + w.ResidualQuad(e) * kQuadBytes + 32, sizeof(x1));
            sums[r][0] = MultiplyAddQuads(sums[r][0], x0, w.ResidualWeights(e));
            sums[r][1] = MultiplyAddQuads(sums[r][1], x1, w.ResidualWeights(e));
        }
    }
    StoreSums(sums, c, c_row_stride, columns);
}

#if QZ_HAS_AVX2_BUILD
// The same tile for AVX2: pmaddubsw adds the two products of each pair in
// int16 (no pair can saturate: see ByteWeights), pmaddwd by ones adds the
// two pairs in int32. Written out again rather than shared: the builtins
// exist only inside functions compiled for AVX2.
template <int kRows>
QZ_TARGET_AVX2 QZ_ALWAYS_INLINE void TileAvx2(const ByteWeights& w, int64_t first, int64_t quads,
                                              const int8_t* const* a, const uint8_t* panel, int32_t* c,
                                              int64_t c_row_stride, int64_t columns, const int32_t* row_init) {
    const Int16x16 ones = 1 - Int16x16{};
    Int32x8 sums[kRows][2]{};
    StartSums(row_init, sums);
    for (int64_t q = 0; q < quads; ++q) {
        Bytes32 x0, x1;
        std::memcpy(&x0, panel + q * kQuadBytes, sizeof(x0));
        std::memcpy(&x1, panel + q * kQuadBytes + 32, sizeof(x1));
        for (int r = 0; r < kRows; ++r) {
            int32_t weights;
            std::memcpy(&weights, a[r] + 4 * q, sizeof(weights));
            const Bytes32 broadcast = reinterpret_cast<Bytes32>(weights - Int32x8{});
            const Int16x16 pairs0 = __builtin_ia32_pmaddubsw256(x0, broadcast);
            const Int16x16 pairs1 = __builtin_ia32_pmaddubsw256(x1, broadcast);
            sums[r][0] += reinterpret_cast<Int32x8>(__builtin_ia32_pmaddwd256(pairs0, ones));
            sums[r][1] += reinterpret_cast<Int32x8>(__builtin_ia32_pmaddwd256(pairs1, ones));
        }
    }
    for (int r = 0; r < kRows; ++r) {
        for (int64_t e = w.ResidualBegin(first + r); e < w.ResidualBegin(first + r + 1); ++e) {
            Bytes32 x0, x1;
            std::memcpy(&x0, panel + w.ResidualQuad(e) * kQuadBytes, sizeof(x0));
            std::memcpy(&x1, panel + w.ResidualQuad(e) * kQuadBytes + 32, sizeof(x1));
            const Bytes32 broadcast = reinterpret_cast<Bytes32>(w.ResidualWeights(e) - Int32x8{});
            const Int16x16 pairs0 = __builtin_ia32_pmaddubsw256(x0, broadcast);
            const Int16x16 pairs1 = __builtin_ia32_pmaddubsw256(x1, broadcast);
            sums[r][0] += reinterpret_cast<Int32x8>(__builtin_ia32_pmaddwd256(pairs0, ones));
            sums[r][1] += reinterpret_cast<Int32x8>(__builtin_ia32_pmaddwd256(pairs1, ones));
        }
    }
    StoreSums(sums, c, c_row_stride, columns);
}

template <int kRows>
QZ_TARGET_AVX2 QZ_ALWAYS_INLINE void NarrowTileAvx2(const ByteWeights& w, int64_t first, int64_t octs,
                                                    const int8_t* const* a, const uint8_t* panel, int32_t* c,
                                                    int64_t c_row_stride, int64_t columns, const int32_t* row_init) {
    const Int16x16 ones = 1 - Int16x16{};
    Int32x8 sums[kRows]{};
    for (int64_t t = 0; t < octs; ++t) {
        Bytes32 x;
        std::memcpy(&x, panel + t * kOctBytes, sizeof(x));
        for (int r = 0; r < kRows; ++r) {
            int64_t weights;
            std::memcpy(&weights, a[r] + 8 * t, sizeof(weights));
            const Bytes32 broadcast = reinterpret_cast<Bytes32>(weights - Int64x4{});
            sums[r] +=
                reinterpret_cast<Int32x8>(__builtin_ia32_pmaddwd256(__builtin_ia32_pmaddubsw256(x, broadcast), ones));
        }
    }
    for (int r = 0; r < kRows; ++r) {
        for (int64_t e = w.ResidualBegin(first + r); e < w.ResidualBegin(first + r + 1); ++e) {
            Bytes32 x;
            std::memcpy(&x, panel + w.ResidualQuad(e) / 2 * kOctBytes, sizeof(x));
            const int64_t weights = static_cast<int64_t>(NarrowResidual(w.ResidualWeights(e), w.ResidualQuad(e)));
            const Bytes32 broadcast = reinterpret_cast<Bytes32>(weights - Int64x4{});
            sums[r] +=
                reinterpret_cast<Int32x8>(__builtin_ia32_pmaddwd256(__builtin_ia32_pmaddubsw256(x, broadcast), ones));
        }
    }
    StoreNarrowSums(sums, c, c_row_stride, columns, row_init);
}
#endif

// Rows [0, rows) of C over one packed panel, a tile at a time.
#define QZ_BYTE_TILES(tile)                                                                       \
    const int64_t quads = QuadDepth(w.k()) / 4;                                                   \
    for (int64_t i0 = 0; i0 < rows; i0 += kTileRows) {                                            \
        const int8_t* a[kTileRows];                                                               \
        const int64_t tile_rows = std::min<int64_t>(kTileRows, rows - i0);                        \
        for (int64_t r = 0; r < tile_rows; ++r) a[r] = w.Row(first_row + i0 + r);                 \
        int32_t* c_tile = c + i0 * c_row_stride;                                                  \
        const int32_t* init = row_init ? row_init + i0 : nullptr;                                 \
        switch (tile_rows) {                                                                      \
            case 4:                                                                               \
                tile<4>(w, first_row + i0, quads, a, panel, c_tile, c_row_stride, columns, init); \
                break;                                                                            \
            case 3:                                                                               \
                tile<3>(w, first_row + i0, quads, a, panel, c_tile, c_row_stride, columns, init); \
                break;                                                                            \
            case 2:                                                                               \
                tile<2>(w, first_row + i0, quads, a, panel, c_tile, c_row_stride, columns, init); \
                break;                                                                            \
            default:                                                                              \
                tile<1>(w, first_row + i0, quads, a, panel, c_tile, c_row_stride, columns, init); \
                break;                                                                            \
        }                                                                                         \
    }

#define QZ_BYTE_TILES_PARAMETERS                                                                                   \
    const ByteWeights &w, int64_t first_row, int64_t rows, const uint8_t *panel, int32_t *c, int64_t c_row_stride, \
        int64_t columns, const int32_t *row_init

// Rows [0, rows) of C over one narrow panel: eight rows a tile, then the
// rest one at a time.
#define QZ_NARROW_TILES(tile)                                                                                      \
    const int64_t octs = (QuadDepth(w.k()) / 4 + 1) / 2;                                                           \
    int64_t i0 = 0;                                                                                                \
    for (; i0 < rows; ++i0) {                                                                                      \
        const int8_t* a[kNarrowTileRows];                                                                          \
        const int32_t* init = row_init ? row_init + i0 : nullptr;                                                  \
        if (rows - i0 >= kNarrowTileRows) {                                                                        \
            for (int r = 0; r < kNarrowTileRows; ++r) a[r] = w.Row(first_row + i0 + r);                            \
            tile<kNarrowTileRows>(w, first_row + i0, octs, a, panel, c + i0 * c_row_stride, c_row_stride, columns, \
                                  init);                                                                           \
            i0 += kNarrowTileRows - 1;                                                                             \
            continue;                                                                                              \
        }                                                                                                          \
        a[0] = w.Row(first_row + i0);                                                                              \
        tile<1>(w, first_row + i0, octs, a, panel, c + i0 * c_row_stride, c_row_stride, columns, init);            \
    }

__attribute__((noinline)) void TilesBaseline(QZ_BYTE_TILES_PARAMETERS) { QZ_BYTE_TILES(Tile) }
__attribute__((noinline)) void NarrowTilesBaseline(QZ_BYTE_TILES_PARAMETERS){QZ_NARROW_TILES(NarrowTile)}
#if QZ_HAS_AVX2_BUILD
QZ_TARGET_AVX2
    __attribute__((noinline)) void TilesAvx2(QZ_BYTE_TILES_PARAMETERS){QZ_BYTE_TILES(TileAvx2)} QZ_TARGET_AVX2
    __attribute__((noinline)) void NarrowTilesAvx2(QZ_BYTE_TILES_PARAMETERS){QZ_NARROW_TILES(NarrowTileAvx2)}
#endif
#undef QZ_BYTE_TILES_PARAMETERS
#undef QZ_BYTE_TILES
#undef QZ_NARROW_TILES

// One panel of X packed four rows deep from rows x_rows[p] (columns
// [0, columns)); rows past k and columns past `columns` are zeros.
QZ_ALWAYS_INLINE void PackPanel(int64_t k, int64_t columns, const uint8_t* const* x_rows, uint8_t* to) {
    static const uint8_t zeros[kBytePanelWidth] = {};
    const int64_t quads = QuadDepth(k) / 4;
    for (int64_t q = 0; q < quads; ++q) {
        const uint8_t* row[4];
        for (int d = 0; d < 4; ++d) row[d] = 4 * q + d < k ? x_rows[4 * q + d] : zeros;
        uint8_t* out = to + q * kQuadBytes;
        if (columns == kBytePanelWidth) {
            Bytes16 r0, r1, r2, r3;
            std::memcpy(&r0, row[0], sizeof(r0));
            std::memcpy(&r1, row[1], sizeof(r1));
            std::memcpy(&r2, row[2], sizeof(r2));
            std::memcpy(&r3, row[3], sizeof(r3));
            // Rows 0 and 1, and 2 and 3, byte by byte; then the two pairs
            // two bytes at a time: four values per column.
            const Bytes16 low01 =
                __builtin_shufflevector(r0, r1, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
            const Bytes16 high01 =
                __builtin_shufflevector(r0, r1, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
            const Bytes16 low23 =
                __builtin_shufflevector(r2, r3, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
            const Bytes16 high23 =
                __builtin_shufflevector(r2, r3, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
            const Bytes16 quads_of[4] = {
                __builtin_shufflevector(low01, low23, 0, 1, 16, 17, 2, 3, 18, 19, 4, 5, 20, 21, 6, 7, 22, 23),
                __builtin_shufflevector(low01, low23, 8, 9, 24, 25, 10, 11, 26, 27, 12, 13, 28, 29, 14, 15, 30, 31),
                __builtin_shufflevector(high01, high23, 0, 1, 16, 17, 2, 3, 18, 19, 4, 5, 20, 21, 6, 7, 22, 23),
                __builtin_shufflevector(high01, high23, 8, 9, 24, 25, 10, 11, 26, 27, 12, 13, 28, 29, 14, 15, 30, 31),
            };
            std::memcpy(out, quads_of, sizeof(quads_of));
            continue;
        }
        for (int64_t j = 0; j < kBytePanelWidth; ++j) {
            for (int d = 0; d < 4; ++d) out[4 * j + d] = j < columns ? row[d][j] : uint8_t{0};
        }
    }
}

// One narrow panel from rows x_rows[p] (columns [0, columns), at most
// kNarrowWidth): for each eight rows 8t..8t+7, column j's values of rows
// 8t..8t+3 then of 8t+4..8t+7; rows past k and columns past `columns` are
// zeros.
QZ_ALWAYS_INLINE void PackNarrowPanel(int64_t k, int64_t columns, const uint8_t* const* x_rows, uint8_t* to) {
    const int64_t octs = (QuadDepth(k) / 4 + 1) / 2;
    for (int64_t t = 0; t < octs; ++t) {
        uint8_t rows[8][kNarrowWidth] = {};
        for (int64_t d = 0; d < 8 && 8 * t + d < k; ++d) {
            if (columns == kNarrowWidth) {
                std::memcpy(rows[d], x_rows[8 * t + d], kNarrowWidth);
            } else {
                std::memcpy(rows[d], x_rows[8 * t + d], static_cast<size_t>(columns));
            }
        }
        Bytes32 gathered;
        std::memcpy(&gathered, rows, sizeof(gathered));
        const Bytes32 ordered =
            __builtin_shufflevector(gathered, gathered, 0, 4, 8, 12, 16, 20, 24, 28, 1, 5, 9, 13, 17, 21, 25, 29, 2, 6,
                                    10, 14, 18, 22, 26, 30, 3, 7, 11, 15, 19, 23, 27, 31);
        std::memcpy(to + t * kOctBytes, &ordered, sizeof(ordered));
    }
}

// The panels of X: whole panels of kBytePanelWidth columns, then the
// columns left as narrow panels where they are few (see the top), else
// as one more panel.
struct PanelPlan {
    int64_t wide = 0, narrow = 0;
    PanelPlan(int64_t n, const ByteWeights& w) {
        const int64_t left = n % kBytePanelWidth;
        wide = n / kBytePanelWidth;
        if (left <= kByteNarrowColumns && w.NarrowWorthIt()) {
            narrow = (left + kNarrowWidth - 1) / kNarrowWidth;
        } else if (left > 0) {
            ++wide;
        }
    }
    int64_t Count() const { return wide + narrow; }
};

// The work of a product in items: each a panel of X by a block of rows of
// C, panel by panel. The rows are one block unless there are too few panels
// for the task's threads (a small plane): then they are divided too.
struct WorkPlan {
    PanelPlan panels;
    int64_t block_rows = 0, blocks = 1;
    WorkPlan(const ByteWeights& w, int64_t rows, int64_t n) : panels(n, w), block_rows(rows) {
        constexpr int64_t kFewestRows = 32;
        const int64_t count = panels.Count(), threads = TaskThreads();
        if (threads == 1 || count >= 2 * threads) return;
        const int64_t wanted = std::min((2 * threads + count - 1) / count, (rows + kFewestRows - 1) / kFewestRows);
        block_rows = (rows + wanted - 1) / wanted;
        block_rows = (block_rows + kNarrowTileRows - 1) / kNarrowTileRows * kNarrowTileRows;
        blocks = (rows + block_rows - 1) / block_rows;
    }
    int64_t Items() const { return panels.Count() * blocks; }
};

// Where panel `index` of X lies, and whether it is a narrow one.
struct PanelPlace {
    bool narrow;
    int64_t first_column, columns;
    PanelPlace(const PanelPlan& plan, int64_t index, int64_t n)
        : narrow(index >= plan.wide),
          first_column(narrow ? plan.wide * kBytePanelWidth + (index - plan.wide) * kNarrowWidth
                              : index * kBytePanelWidth),
          columns(std::min(narrow ? kNarrowWidth : kBytePanelWidth, n - first_column)) {}
};

// Packs a panel of X (x_rows: scratch for one pointer per row of X).
void PackPanelOf(const ByteWeights& w, const ByteRows& x, const PanelPlace& place, const uint8_t** x_rows,
                 uint8_t* panel) {
    for (int64_t p = 0; p < x.k; ++p) {
        const int64_t source = w.Source(p);
        x_rows[p] = x.data + (x.row_offsets ? x.row_offsets[source] : source * x.row_stride) + place.first_column;
    }
    if (place.narrow) {
        PackNarrowPanel(x.k, place.columns, x_rows, panel);
    } else {
        PackPanel(x.k, place.columns, x_rows, panel);
    }
}

// C's rows [r0, r0 + count) over one packed panel.
void MultiplyPanel(bool avx2, const ByteWeights& w, int64_t first_row, int64_t r0, int64_t count,
                   const PanelPlace& place, const uint8_t* panel, int32_t* c, int64_t c_row_stride,
                   const int32_t* row_init) {
    int32_t* to = c + r0 * c_row_stride + place.first_column;
    const int32_t* init = row_init ? row_init + r0 : nullptr;
#if QZ_HAS_AVX2_BUILD
    if (avx2) {
        if (place.narrow) {
            NarrowTilesAvx2(w, first_row + r0, count, panel, to, c_row_stride, place.columns, init);
        } else {
            TilesAvx2(w, first_row + r0, count, panel, to, c_row_stride, place.columns, init);
        }
        return;
    }
#endif
    if (place.narrow) {
        NarrowTilesBaseline(w, first_row + r0, count, panel, to, c_row_stride, place.columns, init);
    } else {
        TilesBaseline(w, first_row + r0, count, panel, to, c_row_stride, place.columns, init);
    }
}

// Each row's first column of the panel, in scratch; the residual reads them
// too.
const uint8_t** RowPointers(int64_t k) {
    static_assert(sizeof(const uint8_t*) <= sizeof(uint64_t), "pointers in 64-bit scratch");
    return reinterpret_cast<const uint8_t**>(ThreadScratch<uint64_t>(kEngineScratchSlot, static_cast<size_t>(k)));
}

void Panels(const ByteWeights& w, int64_t first_row, int64_t rows, const ByteRows& x, const WorkPlan& work,
            int64_t first_item, int64_t end_item, int32_t* c, int64_t c_row_stride, const int32_t* row_init) {
    uint8_t* panel = ThreadScratch<uint8_t>(kEngineScratchSlot, static_cast<size_t>(QuadDepth(x.k) * kBytePanelWidth));
    const uint8_t** x_rows = RowPointers(x.k);
    const bool avx2 = UseAvx2Build();
    int64_t packed = -1;
    for (int64_t item = first_item; item < end_item; ++item) {
        const int64_t index = item / work.blocks;
        const int64_t r0 = item % work.blocks * work.block_rows;
        const PanelPlace place(work.panels, index, x.n);
        if (index != packed) {
            PackPanelOf(w, x, place, x_rows, panel);
            packed = index;
        }
        MultiplyPanel(avx2, w, first_row, r0, std::min(work.block_rows, rows - r0), place, panel, c, c_row_stride,
                      row_init);
    }
}

}  // namespace

// The order in which the depth's entries are paired (entries 2t and 2t + 1
// of the order form pair t), chosen so that few pairs need a residual: the
// columns of the weights are not alike (their input channels differ), and
// pairing each with the partner that leaves the fewest rows unsafe takes
// half or more of the residual away. Greedy, column by column: k^2 m / 2
// comparisons, so only where that stays small; else (or when no value is
// outside int8) none.
constexpr int64_t kPairingComparisons = int64_t{1} << 31;

std::vector<int32_t> SafePairOrder(const int16_t* weights, int64_t m, int64_t k, int64_t row_stride) {
    if (k < 3 || k * k * m > kPairingComparisons) return {};
    // Each column's magnitudes (at most 128) and its signs, row by row.
    std::vector<uint8_t> magnitude(static_cast<size_t>(k * m)), sign(static_cast<size_t>(k * m));
    for (int64_t i = 0; i < m; ++i) {
        for (int64_t p = 0; p < k; ++p) {
            const int32_t w = weights[i * row_stride + p];
            if (w < -128 || w > 127) return {};
            magnitude[static_cast<size_t>(p * m + i)] = static_cast<uint8_t>(w < 0 ? -w : w);
            sign[static_cast<size_t>(p * m + i)] = w > 0 ? 1 : (w < 0 ? 2 : 0);
        }
    }
    // Rows where columns a and b are of one sign and add to more than 128.
    const auto unsafe_rows = [&](int64_t a, int64_t b) {
        const uint8_t* magnitude_a = magnitude.data() + a * m;
        const uint8_t* magnitude_b = magnitude.data() + b * m;
        const uint8_t* sign_a = sign.data() + a * m;
        const uint8_t* sign_b = sign.data() + b * m;
        int32_t count = 0;
        for (int64_t i = 0; i < m; ++i) {
            count += (sign_a[i] == sign_b[i]) & (magnitude_a[i] > 128 - magnitude_b[i]);
        }
        return count;
    };
    std::vector<int32_t> order;
    std::vector<bool> paired(static_cast<size_t>(k), false);
    for (int64_t a = 0; a < k; ++a) {
        if (paired[static_cast<size_t>(a)]) continue;
        paired[static_cast<size_t>(a)] = true;
        order.push_back(static_cast<int32_t>(a));
        int64_t best = -1;
        int32_t fewest = 0;
        for (int64_t b = a + 1; b < k; ++b) {
            if (paired[static_cast<size_t>(b)]) continue;
            const int32_t count = unsafe_rows(a, b);
            if (best < 0 || count < fewest) {
                best = b;
                fewest = count;
            }
            if (fewest == 0) break;
        }
        if (best < 0) break;
        paired[static_cast<size_t>(best)] = true;
        order.push_back(static_cast<int32_t>(best));
    }
    return order;
}

std::optional<ByteWeights> ByteWeights::From(const int16_t* weights, int64_t m, int64_t k, int64_t row_stride) {
    ByteWeights result;
    result.k_ = k;
    result.depth_order_ = SafePairOrder(weights, m, k, row_stride);
    const int64_t depth = QuadDepth(k);
    // Narrow panels read a row's weights eight at a time: the last row's
    // last group of four may be read with the four after it (which meet
    // zeros), so they exist.
    result.rows_.assign(static_cast<size_t>(m * depth + 4), 0);
    result.residual_begin_.push_back(0);
    for (int64_t i = 0; i < m; ++i) {
        const int16_t* row = weights + i * row_stride;
        int8_t* to = result.rows_.data() + i * depth;
        int64_t sum = 0;
        for (int64_t p = 0; p < k; ++p) {
            const int16_t weight = row[result.Source(p)];
            if (weight < std::numeric_limits<int8_t>::min() || weight > std::numeric_limits<int8_t>::max()) {
                return std::nullopt;
            }
            to[p] = static_cast<int8_t>(weight);
            sum += weight;
        }
        result.weight_sums_.push_back(sum);
        // A pair of one sign whose magnitudes add to more than 128 could
        // saturate: its second weight is cut back to 128 less the first's
        // magnitude, the rest kept in the residual group of its four.
        for (int64_t quad = 0; 4 * quad < k; ++quad) {
            int8_t residual[4] = {};
            bool any = false;
            for (int64_t p = 4 * quad; p < 4 * quad + 4 && p + 1 < k; p += 2) {
                const int32_t first = to[p], second = to[p + 1];
                int32_t kept = second;
                if (first > 0 && second > 0 && first + second > 128) kept = 128 - first;
                if (first < 0 && second < 0 && first + second < -128) kept = -128 - first;
                if (kept == second) continue;
                to[p + 1] = static_cast<int8_t>(kept);
                residual[p + 1 - 4 * quad] = static_cast<int8_t>(second - kept);
                any = true;
            }
            if (!any) continue;
            int32_t packed = 0;
            std::memcpy(&packed, residual, sizeof(packed));
            result.residual_quad_.push_back(quad);
            result.residual_weights_.push_back(packed);
        }
        result.residual_begin_.push_back(static_cast<int64_t>(result.residual_quad_.size()));
    }
    return result;
}

bool ByteWeights::NarrowWorthIt() const {
    const int64_t rows = static_cast<int64_t>(weight_sums_.size());
    return static_cast<int64_t>(residual_quad_.size()) * 33 <= rows * (QuadDepth(k_) / 4);
}

void ByteGemm(const ByteWeights& w, int64_t first_row, int64_t rows, const ByteRows& x, int32_t* c,
              int64_t c_row_stride, const int32_t* row_init) {
    if (rows <= 0 || x.n <= 0) return;
    const WorkPlan work(w, rows, x.n);
    const int64_t panels = work.panels.Count();
    // Weights that would not stay in the cache from one panel to the next
    // (512 filters of 3 x 3 x 512 over a 7 x 7 plane) are read once
    // instead, where all the panels fit the cache: every panel packed
    // first, then each block of rows swept over all of them while its
    // weights are in the cache.
    constexpr int64_t kCachedBytes = 256 * 1024;
    constexpr int64_t kStreamedRows = 32;
    const int64_t panel_bytes = QuadDepth(x.k) * kBytePanelWidth;
    if (panels >= 2 && rows * QuadDepth(x.k) > kCachedBytes && panels * panel_bytes <= kCachedBytes) {
        uint8_t* packed = ThreadScratch<uint8_t>(kEngineScratchSlot, static_cast<size_t>(panels * panel_bytes));
        const uint8_t** x_rows = RowPointers(x.k);
        for (int64_t index = 0; index < panels; ++index) {
            PackPanelOf(w, x, PanelPlace(work.panels, index, x.n), x_rows, packed + index * panel_bytes);
        }
        const bool avx2 = UseAvx2Build();
        const int64_t blocks = (rows + kStreamedRows - 1) / kStreamedRows;
        ParallelFor(blocks, ItemsPerPart(kStreamedRows * x.k * kBytePanelWidth * panels),
                    [&](int64_t first, int64_t end) {
                        for (int64_t block = first; block < end; ++block) {
                            const int64_t r0 = block * kStreamedRows, count = std::min(kStreamedRows, rows - r0);
                            for (int64_t index = 0; index < panels; ++index) {
                                MultiplyPanel(avx2, w, first_row, r0, count, PanelPlace(work.panels, index, x.n),
                                              packed + index * panel_bytes, c, c_row_stride, row_init);
                            }
                        }
                    });
        return;
    }
    const int64_t products_per_item = std::max<int64_t>(1, work.block_rows * x.k * kBytePanelWidth);
    ParallelFor(work.Items(), ItemsPerPart(products_per_item), [&](int64_t first, int64_t end) {
        Panels(w, first_row, rows, x, work, first, end, c, c_row_stride, row_init);
    });
}

}  // namespace qz_emulator_dnn
