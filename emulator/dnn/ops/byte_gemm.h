// The integer matrix product of quantised convolutions on their 8-bit
// operands as they are: C (m x n, int32) = row_init + W (m x k, int8) * X
// (k x n, uint8), exactly. Four products are summed per int32 lane in two
// steps (x86's pmaddubsw, then pmaddwd), 32 products per three AVX2
// instructions where 16-bit operands take four.
//
// The first step adds two products in int16 and saturates: a pair of
// weights w0, w1 of one sign with |w0| + |w1| > 128 could leave its range
// (255 * 129 > 32767). Such pairs are made safe at load (the second weight
// is cut back until the pair fits) and what was cut is kept as a sparse
// residual, so that every sum is exact. What was cut fits int8 (it is
// |w0| + |w1| - 128 at most 126, or -128), and a residual group of four
// has at most one weight in each pair, so it is multiplied as the weights
// are, a group at a time, without saturating. With weights quantised
// symmetrically to int8, 0.5-10% of pairs need it. The portable build
// computes the same integers.
#ifndef QZ_EMULATOR_DNN_OPS_BYTE_GEMM_H
#define QZ_EMULATOR_DNN_OPS_BYTE_GEMM_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace qz_emulator_dnn {

// Columns of X per panel.
constexpr int64_t kBytePanelWidth = 16;

// Columns of X left past the whole panels, at most this many, are computed
// in narrow panels of four where the weights allow (NarrowWorthIt).
constexpr int64_t kByteNarrowColumns = 12;

// Depth rounded up to whole groups of four.
inline int64_t QuadDepth(int64_t k) { return (k + 3) / 4 * 4; }

// W, prepared once: the safe weights as rows of QuadDepth(k) int8 (zeros
// after k), the residual of each row as groups of four (the group's index
// along the depth, its four weights), and each row's sum of its full
// weights (for the zero point of X).
class ByteWeights {
public:
    // From a row-major m x k matrix (row stride in elements); none when a
    // value lies outside int8.
    static std::optional<ByteWeights> From(const int16_t* weights, int64_t m, int64_t k, int64_t row_stride);

    int64_t k() const { return k_; }
    // The rows keep their weights in an order of the depth chosen so that
    // few pairs need a residual: entry p of a row is the weight for row
    // Source(p) of X.
    int64_t Source(int64_t p) const { return depth_order_.empty() ? p : depth_order_[static_cast<size_t>(p)]; }
    // Row i: QuadDepth(k) weights, then at least four zeros or the next
    // row's (a narrow panel reads eight at a time).
    const int8_t* Row(int64_t i) const { return rows_.data() + i * QuadDepth(k_); }
    // Whether narrow panels pay: each residual group costs a narrow panel
    // about as much as ten groups of weights, so they do where few groups
    // have one.
    bool NarrowWorthIt() const;
    int64_t WeightSum(int64_t i) const { return weight_sums_[static_cast<size_t>(i)]; }
    // Residual groups of row i: [ResidualBegin(i), ResidualBegin(i + 1)),
    // group e at depth 4 * ResidualQuad(e), its four int8 weights packed
    // in ResidualWeights(e) as the rows' groups are.
    int64_t ResidualBegin(int64_t i) const { return residual_begin_[static_cast<size_t>(i)]; }
    int64_t ResidualQuad(int64_t e) const { return residual_quad_[static_cast<size_t>(e)]; }
    int32_t ResidualWeights(int64_t e) const { return residual_weights_[static_cast<size_t>(e)]; }

private:
    int64_t k_ = 0;
    std::vector<int32_t> depth_order_;  // empty: the depth's own order
    std::vector<int8_t> rows_;
    std::vector<int64_t> weight_sums_;
    std::vector<int64_t> residual_begin_;
    std::vector<int64_t> residual_quad_;
    std::vector<int32_t> residual_weights_;
};

// X as rows of uint8 in memory: row p at data + row_offsets[p], or at
// data + p * row_stride when row_offsets is null; its columns contiguous.
// With row_offsets, every row must be readable for whole panels, up to n
// rounded up to kBytePanelWidth columns.
struct ByteRows {
    const uint8_t* data = nullptr;
    int64_t row_stride = 0;
    const int64_t* row_offsets = nullptr;
    int64_t k = 0, n = 0;
};

// C rows [0, rows) = row_init + W rows [first_row, first_row + rows) * X:
// each thread packs one panel of X at a time into its own scratch
// (kEngineScratchSlot of uint8) and sweeps the rows over it, divided among
// the running task's host threads (parallel_work.h). row_init: one int32
// per row, or null.
void ByteGemm(const ByteWeights& w, int64_t first_row, int64_t rows, const ByteRows& x, int32_t* c,
              int64_t c_row_stride, const int32_t* row_init);

}  // namespace qz_emulator_dnn

#endif  // QZ_EMULATOR_DNN_OPS_BYTE_GEMM_H
