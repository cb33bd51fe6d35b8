// The integer matrix product of the quantised operations: C (m x n, int32)
// = A (m x k) * B (k x n) on int16 operands (8-bit values less their zero
// points, which always fit), exactly. Pairs of products are summed in one
// step (x86's pmaddwd, 16 products per AVX2 instruction); the portable
// build computes the same integers, so every build gives the same bytes.
#ifndef QZ_EMULATOR_DNN_OPS_INTEGER_GEMM_H
#define QZ_EMULATOR_DNN_OPS_INTEGER_GEMM_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qz_emulator_dnn {

// Columns of B per panel, and per register tile.
constexpr int64_t kIntegerPanelWidth = 16;

// Depth rounded up to whole pairs: A's rows and B's panels are padded with
// a zero product where k is odd.
inline int64_t PairedDepth(int64_t k) { return (k + 1) / 2 * 2; }

// B in panels of kIntegerPanelWidth columns; within a panel, for each pair
// of rows (2q, 2q + 1), the two values of each column side by side. The
// panels live in memory the caller owns (Values elements of T). T is int16_t,
// or int8_t where every value fits: a product that streams its B once (a
// dense layer on one row) is bound by memory, and 8-bit panels take half.
template <typename T>
class PairedPanels {
public:
    PairedPanels(int64_t k, int64_t n, T* data) : k_(k), n_(n), data_(data) {}
    // Elements the panels of a k x n matrix take.
    static size_t Values(int64_t k, int64_t n) {
        return static_cast<size_t>((n + kIntegerPanelWidth - 1) / kIntegerPanelWidth * PairedDepth(k) *
                                   kIntegerPanelWidth);
    }
    // Fills the panels from a row-major int16 matrix (row stride in
    // elements), the padding with zeros. Every value must fit T.
    void Pack(const int16_t* source, int64_t row_stride);

    int64_t k() const { return k_; }
    int64_t n() const { return n_; }
    int64_t Panels() const { return (n_ + kIntegerPanelWidth - 1) / kIntegerPanelWidth; }
    const T* Panel(int64_t panel) const { return data_ + panel * PairedDepth(k_) * kIntegerPanelWidth; }

private:
    int64_t k_ = 0, n_ = 0;
    T* data_ = nullptr;
};
using PairedB = PairedPanels<int16_t>;

// C rows [0, m) = row_init + A * B for the panels [first_panel, end_panel)
// of B: A row-major int16 with row_stride elements per row, each row holding
// PairedDepth(k) values (a zero after an odd k's last). row_init: one int32
// per row, or null.
template <typename T>
void IntegerGemm(int64_t m, const int16_t* a, int64_t a_row_stride, const PairedPanels<T>& b, int64_t first_panel,
                 int64_t end_panel, int32_t* c, int64_t c_row_stride, const int32_t* row_init);

// The same over all of B's panels, divided among the host threads of the
// running task's cores (parallel_work.h); every element is computed as one
// thread alone would.
template <typename T>
void IntegerGemm(int64_t m, const int16_t* a, int64_t a_row_stride, const PairedPanels<T>& b, int32_t* c,
                 int64_t c_row_stride, const int32_t* row_init);

// B as rows of int16 in memory: row p at data + row_offsets[p], or at
// data + p * row_stride when row_offsets is null; its columns contiguous.
// (The taps of a convolution with unit strides are shifted views of one
// padded input.) With row_offsets, every row must be readable for whole
// panels, up to n rounded up to kIntegerPanelWidth columns.
struct IntegerRows {
    const int16_t* data = nullptr;
    int64_t row_stride = 0;
    const int64_t* row_offsets = nullptr;
    int64_t k = 0, n = 0;
};

// C = row_init + A * B with B unpacked: each thread packs one panel at a
// time into its own scratch (kEngineScratchSlot of int16) and sweeps every
// row of A over it while it is in cache. Divided among the task's host
// threads as above.
void IntegerGemm(int64_t m, const int16_t* a, int64_t a_row_stride, const IntegerRows& b, int32_t* c,
                 int64_t c_row_stride, const int32_t* row_init);

// Rows of A one register tile holds: a product of no more rows sweeps each
// panel of B once.
constexpr int64_t kIntegerTileRows = 6;

// A constant B packed once. A product of at most kIntegerTileRows rows
// streams B once and waits on memory, so there it takes 8-bit panels where
// every value fits (1.5-1.7x faster at 1 x 4096 x 4096); more rows are
// bound by the multiplies, which the widening of 8-bit panels would slow.
class ConstantPairedB {
public:
    ConstantPairedB() = default;
    // From a row-major k x n int16 matrix, for products of m rows.
    ConstantPairedB(const int16_t* rows, int64_t k, int64_t n, int64_t m);

    // C = row_init + A * B, as IntegerGemm above.
    void Multiply(int64_t m, const int16_t* a, int64_t a_row_stride, int32_t* c, int64_t c_row_stride,
                  const int32_t* row_init) const;

private:
    int64_t k_ = 0, n_ = 0;
    std::vector<int16_t> wide_;
    std::vector<int8_t> narrow_;
};

}  // namespace qz_emulator_dnn

#endif  // QZ_EMULATOR_DNN_OPS_INTEGER_GEMM_H
