// Dense matrix products for the matrix and convolution operators:
// C (m x n) = row_init + A (m x k) * B (k x n), blocked for the caches and
// computed in register tiles the compiler turns into vector code (with AVX2
// and FMA where the processor has them, chosen once at run time).
//
// Element types: float and double compute as themselves; integer products
// compute on uint32_t / uint64_t, which wrap exactly as two's-complement
// int32 / int64 accumulation does, so one instantiation serves signed and
// unsigned operands. Packed A, shifted rows and bounds serve the float
// convolutions.
#ifndef QZ_EMULATOR_DNN_OPS_GEMM_H
#define QZ_EMULATOR_DNN_OPS_GEMM_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kernel_scratch.h"

namespace qz_emulator_dnn {

// Columns of B per register tile; packed B is stored in panels this wide.
constexpr int64_t kGemmPanelWidth = 16;

// Rows of C per register tile; a packed A is stored in tiles this tall.
constexpr int64_t kGemmTileRows = 6;

// A operand: element (i, p) at data[i * row_stride + p * column_stride],
// so a transposed A needs no copy. Packed (PackedA), tile_stride is the
// distance between tiles of kGemmTileRows rows, and element (i, p) is at
// data[(i / kGemmTileRows) * tile_stride + p * kGemmTileRows + i % kGemmTileRows].
template <typename T>
struct GemmA {
    const T* data;
    int64_t row_stride;
    int64_t column_stride;
    int64_t tile_stride = 0;
};

// A packed once (at load for constant weights) into tiles of
// kGemmTileRows rows, each depth-major: a tile's values for one step of
// the depth lie side by side, so the kernel reads them from one cache line
// instead of one line per row. The last tile is padded with zeros.
template <typename T>
class PackedA {
public:
    PackedA() = default;
    // Element (i, p) of the source at source[i * row_stride + p * column_stride].
    PackedA(const T* source, int64_t m, int64_t k, int64_t row_stride, int64_t column_stride);

    GemmA<T> View() const { return GemmA<T>{tiles_.data(), 1, kGemmTileRows, k_ * kGemmTileRows}; }

private:
    int64_t k_ = 0;
    std::vector<T> tiles_;
};

// B packed once (at load for constant weights) into panels of
// kGemmPanelWidth columns, each panel k rows of contiguous elements, the
// last panel padded with zeros. (A single column is better left unpacked.)
template <typename T>
class PackedB {
public:
    PackedB() = default;
    // Element (p, j) of the source at source[p * row_stride + j * column_stride].
    PackedB(const T* source, int64_t k, int64_t n, int64_t row_stride, int64_t column_stride);

    int64_t k() const { return k_; }
    int64_t n() const { return n_; }
    const T* Panel(int64_t panel) const { return panels_.data() + panel * k_ * kGemmPanelWidth; }

private:
    int64_t k_ = 0;
    int64_t n_ = 0;
    std::vector<T> panels_;
};

// C = A * B, plus row_init[i] on every element of row i when row_init is
// not null. B is row-major with the given row stride (its columns
// contiguous). A single column (n = 1) is computed as dot products, whose
// sums of floats associate differently from the other forms'. bounds, when
// not null, holds [low, high]: each result x becomes min(max(x, low), high)
// as it is stored (NaN stays NaN), as a Relu or Clip after the product would
// make it.
template <typename T>
void Gemm(int64_t m, int64_t n, int64_t k, GemmA<T> a, const T* b, int64_t b_row_stride, T* c, int64_t c_row_stride,
          const T* row_init, const T* bounds = nullptr);
// The same with B packed.
template <typename T>
void Gemm(int64_t m, GemmA<T> a, const PackedB<T>& b, T* c, int64_t c_row_stride, const T* row_init,
          const T* bounds = nullptr);

// C = A * B where row p of B starts at b + b_row_offsets[p], its columns
// contiguous: the taps of a convolution with unit strides are shifted views
// of one padded input, so it needs no unrolled copy. n must be a multiple of
// kGemmPanelWidth: the caller's B rows and C hold whole panels.
template <typename T>
void GemmShiftedRows(int64_t m, int64_t n, int64_t k, GemmA<T> a, const T* b, const int64_t* b_row_offsets, T* c,
                     int64_t c_row_stride, const T* row_init, const T* bounds = nullptr);

}  // namespace qz_emulator_dnn

#endif  // QZ_EMULATOR_DNN_OPS_GEMM_H
