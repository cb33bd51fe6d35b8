// Matrix operators: MatMul and Gemm on floats (MatMul also on 32- and
// 64-bit integers), and the integer products QLinearMatMul and
// MatMulInteger. Constant right-hand operands are packed for the product
// engine once, at load.
#include <limits>
#include <optional>
#include <string>

#include "element_types.h"
#include "gemm.h"
#include "graph_op.h"
#include "integer_gemm.h"
#include "quantised_operands.h"
#include "qzdnn.h"

namespace qz_emulator_dnn {
namespace {

// The shapes of a numpy matmul: A [..., M, K] times B [..., K, N], a 1-d A
// taken as one row and a 1-d B as one column, batch dims broadcast.
struct MatMulShape {
    // Rows of each product; 1 for a 1-d A.
    int64_t m = 1;
    int64_t k = 1;
    // Columns of each product; 1 for a 1-d B.
    int64_t n = 1;
    // The batch dims, then m unless A is 1-d and n unless B is 1-d: A [3, 4] times B [4] gives
    // [3].
    std::vector<int64_t> result_dims;
    // Per result matrix: which matrix of A and of B it multiplies.
    std::vector<int64_t> a_matrix;
    std::vector<int64_t> b_matrix;
    // The number of matrices B holds, the product of its batch dims; PackMatrices packs this many.
    int64_t b_matrices = 1;
};

// Refuses an operand without dims, a k that does not match B's rows, or batch dims that do not
// broadcast. Example: A [2, 1, 3, 4] and B [5, 4, 6] give m 3, k 4, n 6, batch {2, 5} and result
// [2, 5, 3, 6]. B holds five matrices, and the ten products have a_matrix 0 0 0 0 0 1 1 1 1 1 and
// b_matrix 0 1 2 3 4 0 1 2 3 4.
MatMulShape PlanMatMul(const GraphOpCheck& check, const OperandInfo& a, const OperandInfo& b) {
    if (a.dims.empty() || b.dims.empty()) check.Refuse("operands must have at least 1 dim");
    MatMulShape shape;
    const bool a_vector = a.dims.size() == 1;
    const bool b_vector = b.dims.size() == 1;
    shape.m = a_vector ? 1 : a.dims[a.dims.size() - 2];
    shape.k = a.dims.back();
    const int64_t b_rows = b_vector ? b.dims[0] : b.dims[b.dims.size() - 2];
    shape.n = b_vector ? 1 : b.dims.back();
    if (b_rows != shape.k) {
        check.Refuse("'" + a.name + "' " + DimsText(a.dims) + " and '" + b.name + "' " + DimsText(b.dims) +
                     " cannot be multiplied: " + std::to_string(shape.k) + " columns against " +
                     std::to_string(b_rows) + " rows");
    }
    // A 1-d operand has one matrix dim, so only the dims before it are batch dims.
    const std::vector<int64_t> a_batch(a.dims.begin(), a.dims.end() - (a_vector ? 1 : 2));
    const std::vector<int64_t> b_batch(b.dims.begin(), b.dims.end() - (b_vector ? 1 : 2));
    const size_t rank = std::max(a_batch.size(), b_batch.size());
    std::vector<int64_t> batch(rank);
    std::vector<int64_t> a_strides(rank, 0), b_strides(rank, 0);
    int64_t a_stride = 1, b_stride = 1;
    // Walks right-aligned, from the last batch axis outward. Each operand's stride counts its own
    // matrices, and a size-1 dim keeps stride 0 so the same matrix repeats along that axis.
    for (size_t i = rank; i > 0; --i) {
        const size_t from_end = rank - i;
        const int64_t a_dim = from_end < a_batch.size() ? a_batch[a_batch.size() - 1 - from_end] : 1;
        const int64_t b_dim = from_end < b_batch.size() ? b_batch[b_batch.size() - 1 - from_end] : 1;
        if (a_dim != b_dim && a_dim != 1 && b_dim != 1) {
            check.Refuse("batch dims of '" + a.name + "' " + DimsText(a.dims) + " and '" + b.name + "' " +
                         DimsText(b.dims) + " do not broadcast");
        }
        batch[i - 1] = a_dim == 1 ? b_dim : a_dim;
        if (a_dim != 1) a_strides[i - 1] = a_stride;
        if (b_dim != 1) b_strides[i - 1] = b_stride;
        a_stride *= a_dim;
        b_stride *= b_dim;
    }
    // After the loop b_stride is the product of all of B's batch dims.
    shape.b_matrices = b_stride;
    int64_t count = 1;
    for (int64_t dim : batch) count *= dim;
    std::vector<int64_t> position(rank, 0);
    int64_t a_offset = 0, b_offset = 0;
    // An odometer over the result's batch positions, last axis fastest. Each step records the A
    // and B matrix of the current product, then advances. An axis that wraps takes back its stride
    // times its size, which is 0 where the operand has size 1 on that axis.
    for (int64_t r = 0; r < count; ++r) {
        shape.a_matrix.push_back(a_offset);
        shape.b_matrix.push_back(b_offset);
        for (size_t axis = rank; axis > 0; --axis) {
            a_offset += a_strides[axis - 1];
            b_offset += b_strides[axis - 1];
            if (++position[axis - 1] < batch[axis - 1]) break;
            a_offset -= a_strides[axis - 1] * batch[axis - 1];
            b_offset -= b_strides[axis - 1] * batch[axis - 1];
            position[axis - 1] = 0;
        }
    }
    shape.result_dims = batch;
    if (!a_vector) shape.result_dims.push_back(shape.m);
    if (!b_vector) shape.result_dims.push_back(shape.n);
    return shape;
}

// B's matrices packed at load, one per matrix of B.
template <typename T>
std::vector<PackedB<T>> PackMatrices(const T* b, const MatMulShape& shape) {
    // Matrix i of B starts i * k * n elements in; strides n and 1 read it row-major.
    std::vector<PackedB<T>> packed;
    for (int64_t i = 0; i < shape.b_matrices; ++i) {
        packed.emplace_back(b + i * shape.k * shape.n, shape.k, shape.n, shape.n, 1);
    }
    return packed;
}

// The engine's type for each element type MatMul takes: integers wrap the
// same whether signed or not.
template <typename T>
class MatMulKernel : public GraphOpKernel {
public:
    // Only a constant B with more than one column is packed; otherwise Run hands B's memory to the
    // unpacked Gemm on each run. Each matrix of B is packed once, even where batch broadcasting
    // uses it for several products.
    MatMulKernel(MatMulShape shape, const OperandInfo& b) : shape_(std::move(shape)) {
        if (b.IsConstant() && shape_.n > 1) {
            packed_b_ = PackMatrices(reinterpret_cast<const T*>(b.constant->bytes.data()), shape_);
        }
    }

    void Run(const std::vector<const uint8_t*>& inputs, const std::vector<uint8_t*>& outputs) const override {
        const T* a = reinterpret_cast<const T*>(inputs[0]);
        const T* b = reinterpret_cast<const T*>(inputs[1]);
        T* y = reinterpret_cast<T*>(outputs[0]);
        const int64_t m = shape_.m, k = shape_.k, n = shape_.n;
        // One product per result matrix. Results lie one after another, m * n elements apart, and
        // the plan picks the matrices of A and B for each.
        for (size_t r = 0; r < shape_.a_matrix.size(); ++r) {
            const GemmA<T> a_matrix{a + shape_.a_matrix[r] * m * k, k, 1};
            T* y_matrix = y + static_cast<int64_t>(r) * m * n;
            if (packed_b_.empty()) {
                Gemm<T>(m, n, k, a_matrix, b + shape_.b_matrix[r] * k * n, n, y_matrix, n, nullptr);
            } else {
                Gemm<T>(m, a_matrix, packed_b_[static_cast<size_t>(shape_.b_matrix[r])], y_matrix, n, nullptr);
            }
        }
    }

private:
    MatMulShape shape_;
    std::vector<PackedB<T>> packed_b_;
};

// Computes Y = alpha * op(A) * op(B) + beta * C on 2-d float operands. The plain product is
// written into Y first, then scaled and C added in place.
template <typename T>
class GemmKernel : public GraphOpKernel {
public:
    struct Plan {
        int64_t m, k, n;
        bool trans_a, trans_b;
        T alpha, beta;
        bool has_c;
        // Element strides of C over Y's rows and columns, 0 along an axis where C is broadcast.
        int64_t c_row_stride, c_column_stride;
    };

    GemmKernel(const Plan& plan, const OperandInfo& b) : plan_(plan) {
        if (b.IsConstant() && plan.n > 1) {
            const T* values = reinterpret_cast<const T*>(b.constant->bytes.data());
            // A transposed B is stored n x k, so row p, column j lies at j * k + p: row stride 1,
            // column stride k.
            packed_b_.emplace(values, plan.k, plan.n, plan.trans_b ? 1 : plan.n, plan.trans_b ? plan.k : 1);
        }
    }

    void Run(const std::vector<const uint8_t*>& inputs, const std::vector<uint8_t*>& outputs) const override {
        const Plan& p = plan_;
        const T* a = reinterpret_cast<const T*>(inputs[0]);
        const T* b = reinterpret_cast<const T*>(inputs[1]);
        T* y = reinterpret_cast<T*>(outputs[0]);
        // A transposed A is stored k x m, so row i, column p lies at p * m + i.
        const GemmA<T> a_matrix = p.trans_a ? GemmA<T>{a, 1, p.m} : GemmA<T>{a, p.k, 1};
        if (packed_b_) {
            Gemm<T>(p.m, a_matrix, *packed_b_, y, p.n, nullptr);
        } else if (!p.trans_b || p.n == 1) {  // one column lies contiguous either way
            Gemm<T>(p.m, p.n, p.k, a_matrix, b, p.n, y, p.n, nullptr);
        } else {
            // A transposed B with several columns, given at run time, is packed anew on every run.
            const PackedB<T> packed(b, p.k, p.n, 1, p.k);
            Gemm<T>(p.m, a_matrix, packed, y, p.n, nullptr);
        }
        // A zero beta leaves C out altogether (its NaNs and infinities too).
        const T* c = p.has_c && p.beta != T(0) ? reinterpret_cast<const T*>(inputs[2]) : nullptr;
        if (p.alpha == T(1) && !c) return;
        for (int64_t i = 0; i < p.m; ++i) {
            T* row = y + i * p.n;
            if (p.alpha != T(1)) {
                // alpha scales the product alone, before beta * C is added: alpha 2, beta 0.5,
                // product 3 and C 4 give 8.
                for (int64_t j = 0; j < p.n; ++j) row[j] *= p.alpha;
            }
            if (c) {
                const T* c_row = c + i * p.c_row_stride;
                // With row stride 0 one row of C is added to every row of Y; with column stride 0
                // one value is added to the whole row.
                for (int64_t j = 0; j < p.n; ++j) row[j] += p.beta * c_row[j * p.c_column_stride];
            }
        }
    }

private:
    Plan plan_;
    std::optional<PackedB<T>> packed_b_;
};

// The calling thread's scratch memory (ThreadScratch) each use takes.
enum ScratchSlot : size_t { kWidenedASlot, kWidenedBSlot, kAccumulatorSlot };

// QLinearMatMul and MatMulInteger: int8/uint8 operands less their zero
// points, multiplied with int32 accumulation; QLinearMatMul then
// requantises the accumulators to its result type.
class IntegerMatMulKernel : public GraphOpKernel {
public:
    // Positions of the operands among the check's inputs.
    struct Operands {
        size_t a, a_zero_point, b, b_zero_point;  // kAbsent where not given
        // QLinearMatMul and IntegerMatMul only:
        size_t a_scale, b_scale, y_scale, y_zero_point;
        // IntegerMatMul only: the real-valued bias (F64, one per column).
        size_t real_bias = ~size_t{0};
    };
    static constexpr size_t kAbsent = ~size_t{0};

    // B's route is chosen here. A constant B with a constant or absent zero point and more than
    // one column is widened, less its zero points, once at load. It is then packed as paired int16
    // panels when A has at most one zero point, and as a uint32 PackedB otherwise. Any other B is
    // widened on every run.
    IntegerMatMulKernel(const GraphOpCheck& check, MatMulShape shape, Operands operands, ZeroPointPlan a_zero_point,
                        ZeroPointPlan b_zero_point)
        : shape_(std::move(shape)),
          operands_(operands),
          a_zero_point_(std::move(a_zero_point)),
          b_zero_point_(std::move(b_zero_point)) {
        const OperandInfo& a = check.Input(operands.a);
        const OperandInfo& b = check.Input(operands.b);
        a_type_ = a.element_type;
        b_type_ = b.element_type;
        a_count_ = a.Count();
        b_count_ = b.Count();
        // Only QLinearMatMul and IntegerMatMul give a y_scale; per_column_scale_ follows b_scale's
        // shape.
        if (Requantises()) {
            scale_type_ = check.Input(operands.a_scale).element_type;
            result_type_ = check.Output(0).element_type;
            per_column_scale_ = !IsSingleValue(check.Input(operands.b_scale));
        }
        const bool b_zero_point_constant =
            operands.b_zero_point == kAbsent || check.Input(operands.b_zero_point).IsConstant();
        if (b.IsConstant() && b_zero_point_constant && shape_.n > 1) {
            std::vector<uint32_t> widened(b_count_);
            const uint8_t* zero_point =
                operands.b_zero_point == kAbsent ? nullptr : check.Input(operands.b_zero_point).constant->bytes.data();
            // The differences are held as the uint32 bits of signed values; PackPaired casts them
            // back through int32.
            b_zero_point_.Widen(b.constant->bytes.data(), b_type_, zero_point, b_count_, widened.data());
            const bool a_single_zero_point =
                operands.a_zero_point == kAbsent || IsSingleValue(check.Input(operands.a_zero_point));
            // RunPaired subtracts A's single zero point while converting A. A zero point per row
            // of A can only be applied by Widen on the uint32 path.
            if (a_single_zero_point) {
                PackPaired(widened.data());
            } else {
                packed_b_ = PackMatrices(widened.data(), shape_);
            }
        }
        // Reads per_column_scale_ and result_type_, which are set above, so it must come after
        // them.
        if (check.OpName() == "IntegerMatMul") PlanExactRequantisation(check);
    }

    void Run(const std::vector<const uint8_t*>& inputs, const std::vector<uint8_t*>& outputs) const override {
        if (!paired_b_.empty()) {
            RunPaired(inputs, outputs);
            return;
        }
        // uint32 products and sums wrap, so their low 32 bits equal the exact int32 results of the
        // signed differences.
        const int64_t m = shape_.m, k = shape_.k, n = shape_.n;
        uint32_t* a = ThreadScratch<uint32_t>(kWidenedASlot, a_count_);
        a_zero_point_.Widen(inputs[operands_.a], a_type_, Optional(inputs, operands_.a_zero_point), a_count_, a);
        uint32_t* b = nullptr;
        if (packed_b_.empty()) {
            b = ThreadScratch<uint32_t>(kWidenedBSlot, b_count_);
            b_zero_point_.Widen(inputs[operands_.b], b_type_, Optional(inputs, operands_.b_zero_point), b_count_, b);
        }
        // QLinearMatMul's scales are inputs and may differ from run to run, so its multipliers are
        // formed here: one per column when b_scale has one per column, else one.
        std::vector<double> multipliers;
        // MatMulInteger writes its int32 sums straight into the output.
        uint32_t* accumulators = reinterpret_cast<uint32_t*>(outputs[0]);
        if (!exact_multipliers_.empty()) {
            accumulators = ThreadScratch<uint32_t>(kAccumulatorSlot, static_cast<size_t>(m * n));
        } else if (Requantises()) {
            accumulators = ThreadScratch<uint32_t>(kAccumulatorSlot, static_cast<size_t>(m * n));
            const float a_scale = ScaleAt(inputs[operands_.a_scale], scale_type_, 0);
            const float y_scale = ScaleAt(inputs[operands_.y_scale], scale_type_, 0);
            for (int64_t j = 0; j < (per_column_scale_ ? n : 1); ++j) {
                multipliers.push_back(RequantisationMultiplier(
                    a_scale, ScaleAt(inputs[operands_.b_scale], scale_type_, static_cast<uint64_t>(j)), y_scale,
                    scale_type_));
            }
        }
        for (size_t r = 0; r < shape_.a_matrix.size(); ++r) {
            const GemmA<uint32_t> a_matrix{a + shape_.a_matrix[r] * m * k, k, 1};
            // The requantising paths reuse one m * n block of sums for every result matrix,
            // converting it before the next product overwrites it. MatMulInteger writes each
            // product in its own place.
            uint32_t* destination = Requantises() ? accumulators : accumulators + static_cast<int64_t>(r) * m * n;
            if (packed_b_.empty()) {
                Gemm<uint32_t>(m, n, k, a_matrix, b + shape_.b_matrix[r] * k * n, n, destination, n, nullptr);
            } else {
                Gemm<uint32_t>(m, a_matrix, packed_b_[static_cast<size_t>(shape_.b_matrix[r])], destination, n,
                               nullptr);
            }
            if (!exact_multipliers_.empty()) {
                // Results are S8 or U8, one byte each, so element offsets are byte offsets.
                uint8_t* result = outputs[0] + static_cast<int64_t>(r) * m * n;
                for (int64_t i = 0; i < m; ++i) RequantiseRow(accumulators + i * n, n, requantisation_, result + i * n);
            } else if (Requantises()) {
                WriteRequantised(accumulators, multipliers,
                                 ZeroPointAt(inputs[operands_.y_zero_point], result_type_, 0),
                                 outputs[0] + static_cast<int64_t>(r) * m * n);
            }
        }
    }

private:
    bool Requantises() const { return operands_.y_scale != kAbsent; }

    // An operand that is not given (kAbsent, or past the inputs handed in) yields null.
    static const uint8_t* Optional(const std::vector<const uint8_t*>& inputs, size_t index) {
        return index < inputs.size() ? inputs[index] : nullptr;
    }

    void WriteRequantised(const uint32_t* accumulators, const std::vector<double>& multipliers, int32_t zero_point,
                          uint8_t* result) const {
        const int64_t m = shape_.m, n = shape_.n;
        for (int64_t i = 0; i < m; ++i) {
            RequantiseRow(accumulators + i * n, n, multipliers.data(), per_column_scale_, zero_point, result_type_,
                          result + i * n);
        }
    }

    // Constant B (less its zero points, as widened) in paired panels, one
    // set per matrix of B.
    void PackPaired(const uint32_t* widened) {
        // Each difference of an 8-bit value and an 8-bit zero point lies in [-255, 255] and so
        // fits int16; uint8 0 less zero point 255, for example, is -255.
        const int64_t k = shape_.k, n = shape_.n;
        std::vector<int16_t> rows(static_cast<size_t>(k * n));
        for (int64_t i = 0; i < shape_.b_matrices; ++i) {
            for (int64_t e = 0; e < k * n; ++e) {
                rows[static_cast<size_t>(e)] = static_cast<int16_t>(static_cast<int32_t>(widened[i * k * n + e]));
            }
            // Each matrix gets its own ConstantPairedB, built for products of m rows, which
            // decides its panel width (integer_gemm.h).
            paired_b_.emplace_back(rows.data(), k, n, shape_.m);
        }
    }

    // A (less its one zero point) as int16 rows of PairedDepth(k), times the
    // paired panels of B, in exact int32 sums (integer_gemm.h).
    void RunPaired(const std::vector<const uint8_t*>& inputs, const std::vector<uint8_t*>& outputs) const {
        const int64_t m = shape_.m, k = shape_.k, n = shape_.n;
        const int64_t paired = PairedDepth(k);
        // Rows of all of A's matrices together; the max keeps a zero k from dividing by zero.
        const int64_t rows = static_cast<int64_t>(a_count_) / std::max<int64_t>(k, 1);
        // Each row takes PairedDepth(k) values: k = 5 takes 6, with the sixth set to 0 below.
        int16_t* a = ThreadScratch<int16_t>(kWidenedASlot, static_cast<size_t>(rows * paired));
        const uint8_t* a_bytes = inputs[operands_.a];
        const uint8_t* zero_point_bytes = Optional(inputs, operands_.a_zero_point);
        const int32_t zero = zero_point_bytes ? ZeroPointAt(zero_point_bytes, a_type_, 0) : 0;
        for (int64_t row = 0; row < rows; ++row) {
            int16_t* to = a + row * paired;
            const uint8_t* from = a_bytes + row * k;
            // S8 bytes are read as signed before the zero point is taken away; U8 bytes are read
            // as 0 to 255.
            if (a_type_ == S8) {
                for (int64_t p = 0; p < k; ++p) to[p] = static_cast<int16_t>(static_cast<int8_t>(from[p]) - zero);
            } else {
                for (int64_t p = 0; p < k; ++p) to[p] = static_cast<int16_t>(from[p] - zero);
            }
            // The pad must be 0 so that the last pair's second product adds nothing.
            if (paired != k) to[k] = 0;
        }
        const bool requantises = Requantises();
        int32_t* accumulators = requantises ? ThreadScratch<int32_t>(kAccumulatorSlot, static_cast<size_t>(m * n))
                                            : reinterpret_cast<int32_t*>(outputs[0]);
        std::vector<double> multipliers;
        if (requantises && exact_multipliers_.empty()) {
            const float a_scale = ScaleAt(inputs[operands_.a_scale], scale_type_, 0);
            const float y_scale = ScaleAt(inputs[operands_.y_scale], scale_type_, 0);
            for (int64_t j = 0; j < (per_column_scale_ ? n : 1); ++j) {
                multipliers.push_back(RequantisationMultiplier(
                    a_scale, ScaleAt(inputs[operands_.b_scale], scale_type_, static_cast<uint64_t>(j)), y_scale,
                    scale_type_));
            }
        }
        for (size_t r = 0; r < shape_.a_matrix.size(); ++r) {
            int32_t* destination = requantises ? accumulators : accumulators + static_cast<int64_t>(r) * m * n;
            // Matrix r of A starts a_matrix[r] * m rows in, and its rows are paired values apart.
            paired_b_[static_cast<size_t>(shape_.b_matrix[r])].Multiply(m, a + shape_.a_matrix[r] * m * paired, paired,
                                                                        destination, n, nullptr);
            if (!requantises) continue;
            // RequantiseRow takes the sums as uint32 on either path; the bits are the same.
            const uint32_t* sums = reinterpret_cast<const uint32_t*>(accumulators);
            uint8_t* result = outputs[0] + static_cast<int64_t>(r) * m * n;
            if (!exact_multipliers_.empty()) {
                for (int64_t i = 0; i < m; ++i) RequantiseRow(sums + i * n, n, requantisation_, result + i * n);
            } else {
                WriteRequantised(sums, multipliers, ZeroPointAt(inputs[operands_.y_zero_point], result_type_, 0),
                                 result);
            }
        }
    }

    // IntegerMatMul: every scale and zero point is a constant, so the
    // requantisation of each column (multiplier, the real bias in steps of
    // the result's scale, the activation's bounds) is fixed at load.
    void PlanExactRequantisation(const GraphOpCheck& check) {
        // Scales are float32 here, as BuildIntegerMatMul required. For column j the multiplier
        // combines a_scale, b_scale and y_scale, and the offset is the bias in steps of y_scale:
        // bias 0.5 with y_scale 0.25 is 2 steps. The activation bounds are divided by y_scale too,
        // so unset bounds stay infinite.
        const float a_scale = ScaleAt(check.Input(operands_.a_scale).constant->bytes.data(), F32, 0);
        const float y_scale = ScaleAt(check.Input(operands_.y_scale).constant->bytes.data(), F32, 0);
        const uint8_t* b_scales = check.Input(operands_.b_scale).constant->bytes.data();
        std::vector<double> bias(static_cast<size_t>(shape_.n), 0.0);
        // The bias holds n values, as BuildIntegerMatMul checked.
        if (operands_.real_bias != kAbsent) bias = check.Input(operands_.real_bias).ConstantDoubles();
        for (int64_t j = 0; j < shape_.n; ++j) {
            const float b_scale = ScaleAt(b_scales, F32, per_column_scale_ ? static_cast<uint64_t>(j) : 0);
            exact_multipliers_.push_back(RequantisationMultiplier(a_scale, b_scale, y_scale, F32));
            exact_offsets_.push_back(bias[static_cast<size_t>(j)] / static_cast<double>(y_scale));
        }
        // requantisation_ points into the two vectors, so they must keep their size from here on.
        requantisation_.multipliers = exact_multipliers_.data();
        requantisation_.offsets = exact_offsets_.data();
        requantisation_.per_element = true;
        requantisation_.low = check.Float("activation_min", -std::numeric_limits<double>::infinity()) / y_scale;
        requantisation_.high = check.Float("activation_max", std::numeric_limits<double>::infinity()) / y_scale;
        requantisation_.zero_point =
            ZeroPointAt(check.Input(operands_.y_zero_point).constant->bytes.data(), result_type_, 0);
        requantisation_.result_type = result_type_;
    }

    MatMulShape shape_;
    Operands operands_;
    std::vector<double> exact_multipliers_;  // IntegerMatMul: fixed at load
    std::vector<double> exact_offsets_;
    Requantisation requantisation_;
    ZeroPointPlan a_zero_point_;
    ZeroPointPlan b_zero_point_;
    int32_t a_type_ = 0, b_type_ = 0, scale_type_ = 0, result_type_ = 0;
    // Elements of A and of B across all their matrices.
    uint64_t a_count_ = 0, b_count_ = 0;
    bool per_column_scale_ = false;
    std::vector<PackedB<uint32_t>> packed_b_;
    std::vector<ConstantPairedB> paired_b_;  // constant B per matrix (integer_gemm.h), when A has one zero point
};

// An a/b zero point or scale that is one value, or one per column of B.
bool IsPerColumn(const OperandInfo& operand, const MatMulShape& shape, const OperandInfo& b) {
    // A per-column operand holds n values in one dim and needs a B of two dims or more, because a
    // 1-d B has a single column.
    return operand.dims.size() == 1 && operand.dims[0] == shape.n && b.dims.size() >= 2;
}

}  // namespace

// Signed and unsigned integers of the same width share one kernel, since their products wrap
// alike.
std::unique_ptr<GraphOpKernel> BuildMatMul(const GraphOpCheck& check) {
    const OperandInfo& a = check.Input(0);
    const OperandInfo& b = check.Input(1);
    check.RequireType(a, {F32, F64, S32, U32, S64, U64});
    check.RequireSameType(a, b);
    check.RequireSameType(a, check.Output(0));
    MatMulShape shape = PlanMatMul(check, a, b);
    check.RequireDims(check.Output(0), shape.result_dims);
    switch (a.element_type) {
        case F32:
            return std::make_unique<MatMulKernel<float>>(std::move(shape), b);
        case F64:
            return std::make_unique<MatMulKernel<double>>(std::move(shape), b);
        case S32:
        case U32:
            return std::make_unique<MatMulKernel<uint32_t>>(std::move(shape), b);
        default:
            // Reached only by S64 and U64 once RequireType has passed.
            return std::make_unique<MatMulKernel<uint64_t>>(std::move(shape), b);
    }
}

std::unique_ptr<GraphOpKernel> BuildGemm(const GraphOpCheck& check) {
    const OperandInfo& a = check.Input(0);
    const OperandInfo& b = check.Input(1);
    check.RequireType(a, {F32, F64});
    check.RequireSameType(a, b);
    check.RequireSameType(a, check.Output(0));
    check.RequireRank(a, 2);
    check.RequireRank(b, 2);
    const int64_t trans_a = check.Int("transA", 0);
    const int64_t trans_b = check.Int("transB", 0);
    if (trans_a != 0 && trans_a != 1) check.Refuse("attribute 'transA' must be 0 or 1");
    if (trans_b != 0 && trans_b != 1) check.Refuse("attribute 'transB' must be 0 or 1");
    // Example: with transA, A [4, 3] gives m 3 and k 4.
    const int64_t m = trans_a ? a.dims[1] : a.dims[0];
    const int64_t k = trans_a ? a.dims[0] : a.dims[1];
    const int64_t b_rows = trans_b ? b.dims[1] : b.dims[0];
    const int64_t n = trans_b ? b.dims[0] : b.dims[1];
    if (b_rows != k) {
        check.Refuse("'" + a.name + "' " + DimsText(a.dims) + " and '" + b.name + "' " + DimsText(b.dims) +
                     " cannot be multiplied with transA=" + std::to_string(trans_a) +
                     ", transB=" + std::to_string(trans_b));
    }
    const double alpha = check.Float("alpha", 1.0);
    const double beta = check.Float("beta", 1.0);
    int64_t c_row_stride = 0, c_column_stride = 0;
    const bool has_c = check.HasInput(2);
    if (has_c) {
        const OperandInfo& c = check.Input(2);
        check.RequireSameType(a, c);
        if (!BroadcastsOnto(c.dims, {m, n})) {
            check.Refuse("'" + c.name + "' " + DimsText(c.dims) + " does not broadcast to " + DimsText({m, n}));
        }
        // Example strides: C [m, n] gives n and 1, C [n] gives 0 and 1, C [m, 1] gives 1 and 0,
        // and a scalar or [1] gives 0 and 0.
        const int64_t c_rows = c.dims.size() == 2 ? c.dims[0] : 1;
        const int64_t c_columns = c.dims.empty() ? 1 : c.dims.back();
        c_row_stride = c_rows == 1 ? 0 : c_columns;
        c_column_stride = c_columns == 1 ? 0 : 1;
    }
    check.RequireDims(check.Output(0), {m, n});
    // alpha and beta are read as double and narrowed to float for a float32 Gemm.
    if (a.element_type == F32) {
        const GemmKernel<float>::Plan plan{m,
                                           k,
                                           n,
                                           trans_a == 1,
                                           trans_b == 1,
                                           static_cast<float>(alpha),
                                           static_cast<float>(beta),
                                           has_c,
                                           c_row_stride,
                                           c_column_stride};
        return std::make_unique<GemmKernel<float>>(plan, b);
    }
    const GemmKernel<double>::Plan plan{m,     k,    n,     trans_a == 1, trans_b == 1,
                                        alpha, beta, has_c, c_row_stride, c_column_stride};
    return std::make_unique<GemmKernel<double>>(plan, b);
}

namespace {

// The operands QLinearMatMul and IntegerMatMul share (positions 0 to 7),
// checked; the product's shape.
MatMulShape PlanQuantisedMatMul(const GraphOpCheck& check) {
    // The inputs, in order: A, A's scale, A's zero point, B, B's scale, B's zero point, Y's scale,
    // Y's zero point.
    const OperandInfo& a = check.Input(0);
    const OperandInfo& b = check.Input(3);
    const OperandInfo& result = check.Output(0);
    check.RequireType(a, {S8, U8});
    check.RequireType(b, {S8, U8});
    check.RequireType(result, {S8, U8});
    MatMulShape shape = PlanMatMul(check, a, b);
    check.RequireDims(result, shape.result_dims);
    const OperandInfo& a_scale = check.Input(1);
    RequireScale(check, a_scale, true);
    // B's and Y's scales must have A's scale type.
    for (size_t scale : {4, 6}) check.RequireSameType(a_scale, check.Input(scale));
    // A's scale and zero point and Y's scale and zero point must be single values.
    for (size_t single : {1, 2, 6, 7}) {
        if (!IsSingleValue(check.Input(single))) {
            check.Refuse("'" + check.Input(single).name + "' must hold one value (per-tensor quantisation)");
        }
    }
    // B's scale and zero point may instead hold one value per column.
    for (size_t per_column : {4, 5}) {
        const OperandInfo& operand = check.Input(per_column);
        if (!IsSingleValue(operand) && !IsPerColumn(operand, shape, b)) {
            check.Refuse("'" + operand.name + "' of dims " + DimsText(operand.dims) +
                         " is neither one value nor one per column of '" + b.name + "' (" + std::to_string(shape.n) +
                         ")");
        }
    }
    const OperandInfo& a_zero_point = check.Input(2);
    const OperandInfo& b_zero_point = check.Input(5);
    RequireZeroPoint(check, a_zero_point, a, a_zero_point.dims);
    RequireZeroPoint(check, b_zero_point, b, b_zero_point.dims);
    check.RequireSameType(check.Input(7), result);
    return shape;
}

}  // namespace

std::unique_ptr<GraphOpKernel> BuildQLinearMatMul(const GraphOpCheck& check) {
    MatMulShape shape = PlanQuantisedMatMul(check);
    // Given in Operands' order: a, a_zero_point, b, b_zero_point, a_scale, b_scale, y_scale,
    // y_zero_point.
    IntegerMatMulKernel::Operands operands{0, 2, 3, 5, 1, 4, 6, 7};
    ZeroPointPlan a_plan(check.Input(0).dims, check.Input(2).dims);
    ZeroPointPlan b_plan(check.Input(3).dims, check.Input(5).dims);
    return std::make_unique<IntegerMatMulKernel>(check, std::move(shape), operands, std::move(a_plan),
                                                 std::move(b_plan));
}

// MatMulInteger gives int32 results and takes no scales; its zero points are optional inputs 2 and
// 3.
std::unique_ptr<GraphOpKernel> BuildMatMulInteger(const GraphOpCheck& check) {
    const OperandInfo& a = check.Input(0);
    const OperandInfo& b = check.Input(1);
    check.RequireType(a, {S8, U8});
    check.RequireType(b, {S8, U8});
    check.RequireType(check.Output(0), {S32});
    MatMulShape shape = PlanMatMul(check, a, b);
    check.RequireDims(check.Output(0), shape.result_dims);
    constexpr size_t kAbsent = IntegerMatMulKernel::kAbsent;
    IntegerMatMulKernel::Operands operands{0, kAbsent, 1, kAbsent, kAbsent, kAbsent, kAbsent, kAbsent};
    ZeroPointPlan a_plan, b_plan;
    if (check.HasInput(2)) {
        const OperandInfo& zero_point = check.Input(2);
        // A vector of M values is one zero point per row of a 2-d A.
        std::vector<int64_t> dims = zero_point.dims;
        // Example: A [4, 8] with a zero point [4] becomes [4, 1], so that it lines up with A's
        // rows; aligned right as given, [4] would have been matched against A's 8 columns.
        if (a.dims.size() == 2 && dims.size() == 1 && !IsSingleValue(zero_point)) {
            if (dims[0] != shape.m) {
                check.Refuse("zero point '" + zero_point.name + "' of dims " + DimsText(dims) + " has not one value " +
                             "per row of '" + a.name + "' " + DimsText(a.dims));
            }
            dims = {shape.m, 1};
        }
        RequireZeroPoint(check, zero_point, a, dims);
        a_plan = ZeroPointPlan(a.dims, dims);
        operands.a_zero_point = 2;
    }
    if (check.HasInput(3)) {
        const OperandInfo& zero_point = check.Input(3);
        RequireZeroPoint(check, zero_point, b, zero_point.dims);
        b_plan = ZeroPointPlan(b.dims, zero_point.dims);
        operands.b_zero_point = 3;
    }
    return std::make_unique<IntegerMatMulKernel>(check, std::move(shape), operands, std::move(a_plan),
                                                 std::move(b_plan));
}

// IntegerMatMul: a quantised matrix product as an integer accelerator runs
// it, what the emulator makes at load of a float MatMul or Gemm between
// DequantizeLinear and QuantizeLinear (and an optional Relu or Clip).
// Operands as QLinearMatMul's, every scale and zero point constant, then an
// optional real-valued bias (F64, one per column); attributes
// activation_min and activation_max (real bounds of the result). The
// products accumulate exactly in int32 and each result rounds once.
std::unique_ptr<GraphOpKernel> BuildIntegerMatMul(const GraphOpCheck& check) {
    MatMulShape shape = PlanQuantisedMatMul(check);
    RequireScale(check, check.Input(1), false);  // float32 scales only
    for (size_t fixed : {1, 2, 4, 5, 6, 7}) {
        if (!check.Input(fixed).IsConstant()) check.Refuse("'" + check.Input(fixed).name + "' must be a constant");
    }
    // Each difference is at most 255 in size, so a product is at most 65025. k 33025 sums to at
    // most 2147450625 and passes, while k 33026 could reach 2147515650 and is refused.
    if (static_cast<double>(shape.k) * 255.0 * 255.0 > 2147483647.0) {
        check.Refuse("a reduction over " + std::to_string(shape.k) + " products could overflow int32");
    }
    IntegerMatMulKernel::Operands operands{0, 2, 3, 5, 1, 4, 6, 7};
    if (check.HasInput(8)) {
        const OperandInfo& bias = check.Input(8);
        check.RequireType(bias, {F64});
        if (!bias.IsConstant()) check.Refuse("'" + bias.name + "' must be a constant");
        // The bias must be exactly [n]; neither a single value nor any other shape is broadcast.
        if (bias.dims != std::vector<int64_t>{shape.n}) {
            check.Refuse("bias '" + bias.name + "' has dims " + DimsText(bias.dims) + ", the operation takes [" +
                         std::to_string(shape.n) + "] (one per column)");
        }
        operands.real_bias = 8;
    }
    ZeroPointPlan a_plan(check.Input(0).dims, check.Input(2).dims);
    ZeroPointPlan b_plan(check.Input(3).dims, check.Input(5).dims);
    return std::make_unique<IntegerMatMulKernel>(check, std::move(shape), operands, std::move(a_plan),
                                                 std::move(b_plan));
}

}  // namespace qz_emulator_dnn
