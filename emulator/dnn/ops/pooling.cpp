// Pooling: MaxPool (with its optional Indices result), AveragePool and
// GlobalAveragePool over 1 to 3 spatial dims, and IntegerGlobalAveragePool.
// Which taps of each output fall inside the input is worked out per axis at
// load.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>

#include "element_types.h"
#include "graph_op.h"
#include "kernel_scratch.h"
#include "parallel_work.h"
#include "quantised_operands.h"
#include "qzdnn.h"
#include "sliding_window.h"
#include "vector_dispatch.h"

// The helpers that take and return 32-byte vectors are inlined into the
// AVX2 build alone, so no call passes them across the baseline's ABI.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

namespace qz_emulator_dnn {
namespace {

// Half floats are held as their bits and compared and summed as float.
struct HalfBits {
    uint16_t bits;
};
inline float ValueOf(HalfBits half) { return HalfToFloat(half.bits); }
template <typename T>
inline T ValueOf(T value) {
    return value;
}
template <typename Stored, typename Value>
inline Stored StoredFrom(Value value) {
    if constexpr (std::is_same_v<Stored, HalfBits>) {
        return HalfBits{DoubleToHalf(value)};
    } else {
        return static_cast<Stored>(value);
    }
}
template <typename Value>
inline bool IsNan(Value value) {
    if constexpr (std::is_floating_point_v<Value>) {
        return std::isnan(value);
    } else {
        return false;
    }
}

// Per axis and output position: where its first tap inside the input
// falls, how many taps fall inside (a dilation apart), and (for averages
// that count the padding) how many fall inside the padded input.
struct AxisTaps {
    std::vector<int64_t> start;
    std::vector<int64_t> count;
    std::vector<int64_t> padded_count;
};
using WindowTaps = std::array<AxisTaps, kMaxSpatialAxes>;

WindowTaps PlanTaps(const Window& window) {
    WindowTaps taps;
    for (size_t a = 0; a < kMaxSpatialAxes; ++a) {
        const WindowAxis& axis = window.axes[a];
        for (int64_t o = 0; o < axis.output; ++o) {
            taps[a].start.push_back(axis.Position(o, axis.FirstTap(o)));
            taps[a].count.push_back(axis.TapCount(o));
            int64_t padded = 0;
            for (int64_t t = 0; t < axis.kernel; ++t) padded += axis.Position(o, t) < axis.input + axis.pad_end;
            taps[a].padded_count.push_back(padded);
        }
    }
    return taps;
}

// Refuses a window of which some output sees only padding: its maximum or
// average over no input would be undefined.
void RequireInputInEveryWindow(const GraphOpCheck& check, const Window& window, const WindowTaps& taps) {
    for (size_t a = 0; a < kMaxSpatialAxes; ++a) {
        for (size_t o = 0; o < taps[a].count.size(); ++o) {
            if (taps[a].count[o] == 0) {
                check.Refuse("output " + std::to_string(o) + " along spatial dim " +
                             std::to_string(a - (kMaxSpatialAxes - window.spatial_axes)) +
                             " covers only padding (pads must be smaller than the window)");
            }
        }
    }
}

// Rows and taps beyond these take the single-value path.
constexpr int64_t kMaxVectorRows = 64;  // input rows under one output row
constexpr int64_t kMaxVectorTaps = 16;  // taps along the last axis

// About how many taps each thread combines at least when a multi-core task
// divides a pooling: a thread's share must outlast handing it over (tens of
// microseconds), at a fraction of a nanosecond per tap.
constexpr int64_t kTapsPerThread = int64_t{1} << 18;

struct PoolPlan {
    Window window;
    WindowTaps taps;
    int64_t planes = 0;  // N x C
    // The outputs along the last axis whose taps all fall inside the input,
    // [inner_begin, inner_end): vectors of them combine alike.
    int64_t inner_begin = 0, inner_end = 0;
    // Whether the window's rows may take the vector path (PoolRowVectors).
    bool vector_rows = false;

    int64_t OutputRows() const { return planes * window.axes[0].output * window.axes[1].output; }
    // Taps combined for one output row, both passes.
    int64_t RowTaps() const {
        const std::array<WindowAxis, kMaxSpatialAxes>& axes = window.axes;
        return axes[0].kernel * axes[1].kernel * axes[2].input + axes[2].output * axes[2].kernel;
    }
};

PoolPlan PlanPool(const GraphOpCheck& check, bool count_include_pad) {
    const OperandInfo& x = check.Input(0);
    PoolPlan plan;
    plan.window = ReadWindow(check, x.dims, {}, WindowKind::kPooling);
    plan.taps = PlanTaps(plan.window);
    if (!count_include_pad) RequireInputInEveryWindow(check, plan.window, plan.taps);
    plan.planes = x.dims[0] * x.dims[1];
    std::vector<int64_t> result_dims{x.dims[0], x.dims[1]};
    for (int64_t dim : plan.window.OutputDims()) result_dims.push_back(dim);
    for (size_t r = 0; r < check.OutputCount(); ++r) check.RequireDims(check.Output(r), result_dims);

    const std::array<WindowAxis, kMaxSpatialAxes>& axes = plan.window.axes;
    const std::vector<int64_t>& counts = plan.taps[2].count;
    int64_t begin = 0;
    while (begin < axes[2].output && counts[static_cast<size_t>(begin)] < axes[2].kernel) ++begin;
    int64_t end = begin;
    while (end < axes[2].output && counts[static_cast<size_t>(end)] == axes[2].kernel) ++end;
    plan.inner_begin = begin;
    plan.inner_end = end;
    plan.vector_rows =
        axes[2].stride <= 2 && axes[2].kernel <= kMaxVectorTaps && axes[0].kernel * axes[1].kernel <= kMaxVectorRows;
    return plan;
}

// Calls visit(output index in the plane, taps) for every output of a plane,
// where taps(visit_tap) calls visit_tap(position in the plane) for each tap
// inside the input, in row-major order.
template <typename VisitOutput>
inline void ForEachWindow(const PoolPlan& plan, VisitOutput&& visit_output) {
    const std::array<WindowAxis, kMaxSpatialAxes>& axes = plan.window.axes;
    const WindowTaps& taps = plan.taps;
    int64_t output = 0;
    for (size_t od = 0; od < taps[0].start.size(); ++od) {
        for (size_t oh = 0; oh < taps[1].start.size(); ++oh) {
            for (size_t ow = 0; ow < taps[2].start.size(); ++ow, ++output) {
                auto for_each_tap = [&](auto&& visit_tap) {
                    for (int64_t td = 0; td < taps[0].count[od]; ++td) {
                        const int64_t id = taps[0].start[od] + td * axes[0].dilation;
                        for (int64_t th = 0; th < taps[1].count[oh]; ++th) {
                            const int64_t row =
                                (id * axes[1].input + taps[1].start[oh] + th * axes[1].dilation) * axes[2].input +
                                taps[2].start[ow];
                            for (int64_t tw = 0; tw < taps[2].count[ow]; ++tw) visit_tap(row + tw * axes[2].dilation);
                        }
                    }
                };
                visit_output(output, od, oh, ow, for_each_tap);
            }
        }
    }
}

// How a pool combines its taps (Combine, on single values and on vectors
// alike) and makes its results: Finish(value, od, oh, ow) for any output,
// FinishInner(lanes, od, oh) for outputs of [inner_begin, inner_end).
template <typename Stored>
struct MaxOfTaps {
    using Accumulator = decltype(ValueOf(Stored{}));

    template <typename V>
    static QZ_ALWAYS_INLINE V Combine(V a, V b) {
        // NaN loses to any number: a maximum is NaN only where all its taps
        // are (and then it is the last of them).
        if constexpr (std::is_floating_point_v<Accumulator>) {
            return ((b > a) | (a != a)) ? b : a;
        } else {
            return b > a ? b : a;
        }
    }
    Stored Finish(Accumulator value, size_t, size_t, size_t) const { return StoredFrom<Stored>(value); }
    template <typename V>
    QZ_ALWAYS_INLINE V FinishInner(V value, size_t, size_t) const {
        return value;
    }
};

// Sums in double, in the same order for every output: the rows first, then
// along the row.
template <typename Stored>
struct AverageOfTaps {
    using Accumulator = double;

    const PoolPlan* plan;
    bool count_include_pad;

    template <typename V>
    static QZ_ALWAYS_INLINE V Combine(V a, V b) {
        return a + b;
    }
    int64_t Divisor(size_t od, size_t oh, size_t ow) const {
        const WindowTaps& taps = plan->taps;
        return count_include_pad ? taps[0].padded_count[od] * taps[1].padded_count[oh] * taps[2].padded_count[ow]
                                 : taps[0].count[od] * taps[1].count[oh] * taps[2].count[ow];
    }
    // A sum over NaN is the default NaN: which of two NaN operands an
    // addition returns follows the compiler's order of the operands, which
    // the baseline and AVX2 builds need not share.
    Stored Finish(double sum, size_t od, size_t oh, size_t ow) const {
        const int64_t divisor = Divisor(od, oh, ow);
        const double mean = divisor > 0 ? sum / static_cast<double>(divisor) : 0.0;
        return StoredFrom<Stored>(mean != mean ? std::numeric_limits<double>::quiet_NaN() : mean);
    }
    // Every inner output of a row with taps has the same divisor, all its
    // taps along the row inside the input.
    template <typename V>
    QZ_ALWAYS_INLINE V FinishInner(V sum, size_t od, size_t oh) const {
        const V mean = sum / static_cast<double>(Divisor(od, oh, static_cast<size_t>(plan->inner_begin)));
        const V nan = V{} + std::numeric_limits<double>::quiet_NaN();
        return mean != mean ? nan : mean;
    }
};

// Pools one output row (od, oh) of a plane separably (the maximum and the
// sum both are): the input rows under it combine element by element into
// one line, then each output combines its taps along that line. A window
// without rows starts from Accumulator{} (only averages that count the
// padding have such windows).
template <typename Stored, typename Pool>
void PoolRow(const PoolPlan& plan, const Stored* plane, Stored* out, size_t od, size_t oh,
             typename Pool::Accumulator* line, const Pool& pool) {
    using Accumulator = typename Pool::Accumulator;
    const std::array<WindowAxis, kMaxSpatialAxes>& axes = plan.window.axes;
    const WindowTaps& taps = plan.taps;
    const int64_t input_width = axes[2].input;
    bool empty = true;
    for (int64_t td = 0; td < taps[0].count[od]; ++td) {
        const int64_t id = taps[0].start[od] + td * axes[0].dilation;
        for (int64_t th = 0; th < taps[1].count[oh]; ++th) {
            const int64_t ih = taps[1].start[oh] + th * axes[1].dilation;
            const Stored* row = plane + (id * axes[1].input + ih) * input_width;
            if (empty) {
                for (int64_t iw = 0; iw < input_width; ++iw) line[iw] = ValueOf(row[iw]);
                empty = false;
            } else {
                for (int64_t iw = 0; iw < input_width; ++iw)
                    line[iw] = Pool::Combine(line[iw], Accumulator(ValueOf(row[iw])));
            }
        }
    }
    for (size_t ow = 0; ow < taps[2].start.size(); ++ow) {
        Accumulator value{};
        if (!empty && taps[2].count[ow] > 0) {
            const Accumulator* tap = line + taps[2].start[ow];
            value = tap[0];
            for (int64_t tw = 1; tw < taps[2].count[ow]; ++tw) value = Pool::Combine(value, tap[tw * axes[2].dilation]);
        }
        out[ow] = pool.Finish(value, od, oh, ow);
    }
}

template <typename V, typename T>
QZ_ALWAYS_INLINE V LoadLanes(const T* from) {
    V value;
    std::memcpy(&value, from, sizeof(value));
    return value;
}

template <typename T, typename V>
QZ_ALWAYS_INLINE void StoreLanes(T* to, V value) {
    std::memcpy(to, &value, sizeof(value));
}

// The passes of PoolRowVectors. Each takes kBytes-byte vectors where its
// row holds that many lanes, else vectors half as wide (down to four
// lanes), else single values: rows of a small plane (a 32-wide byte row, 16
// outputs) are narrower than a register.
constexpr int kMinVectorLanes = 4;

// line[iw] = the rows' values at iw combined, in the rows' order.
template <int kBytes, typename Pool, typename Stored>
QZ_ALWAYS_INLINE void CombineRows(const Stored* const* rows, int64_t row_count, int64_t width,
                                  typename Pool::Accumulator* line) {
    using Accumulator = typename Pool::Accumulator;
    using Lanes = typename VectorBytes<Accumulator, kBytes>::type;
    constexpr int64_t kLanes = VectorBytes<Accumulator, kBytes>::kLanes;
    if constexpr (kLanes >= kMinVectorLanes) {
        using StoredLanes = typename VectorBytes<Stored, static_cast<int>(kLanes * sizeof(Stored))>::type;
        if (width >= kLanes) {
            for (int64_t iw = 0;; iw = std::min(iw + kLanes, width - kLanes)) {
                Lanes value = __builtin_convertvector(LoadLanes<StoredLanes>(rows[0] + iw), Lanes);
                for (int64_t r = 1; r < row_count; ++r) {
                    value = Pool::Combine(value, __builtin_convertvector(LoadLanes<StoredLanes>(rows[r] + iw), Lanes));
                }
                StoreLanes(line + iw, value);
                if (iw == width - kLanes) break;
            }
            return;
        }
        if constexpr (kLanes / 2 >= kMinVectorLanes) {
            CombineRows<kBytes / 2, Pool>(rows, row_count, width, line);
            return;
        }
    }
    for (int64_t iw = 0; iw < width; ++iw) {
        Accumulator value = rows[0][iw];
        for (int64_t r = 1; r < row_count; ++r) value = Pool::Combine(value, Accumulator(rows[r][iw]));
        line[iw] = value;
    }
}

// even[j] = line[2j] and odd[j] = line[2j + 1] for j < pairs.
template <int kBytes, typename Accumulator>
QZ_ALWAYS_INLINE void SplitPairs(const Accumulator* line, int64_t pairs, Accumulator* even, Accumulator* odd) {
    using Lanes = typename VectorBytes<Accumulator, kBytes>::type;
    constexpr int64_t kLanes = VectorBytes<Accumulator, kBytes>::kLanes;
    if constexpr (kLanes >= kMinVectorLanes) {
        if (pairs >= kLanes) {
            for (int64_t j = 0;; j = std::min(j + kLanes, pairs - kLanes)) {
                const Lanes first = LoadLanes<Lanes>(line + 2 * j);
                const Lanes second = LoadLanes<Lanes>(line + 2 * j + kLanes);
                StoreLanes(even + j, EvenLanes(first, second, std::make_index_sequence<kLanes>{}));
                StoreLanes(odd + j, OddLanes(first, second, std::make_index_sequence<kLanes>{}));
                if (j == pairs - kLanes) break;
            }
            return;
        }
        if constexpr (kLanes / 2 >= kMinVectorLanes) {
            SplitPairs<kBytes / 2>(line, pairs, even, odd);
            return;
        }
    }
    for (int64_t j = 0; j < pairs; ++j) {
        even[j] = line[2 * j];
        odd[j] = line[2 * j + 1];
    }
}

// Outputs [begin, end) of a row, all of whose taps lie inside the input:
// tap t of output ow at line[offsets[t] + ow].
template <int kBytes, typename Stored, typename Pool>
QZ_ALWAYS_INLINE void PoolInner(const typename Pool::Accumulator* line, const int64_t* offsets, int64_t kernel,
                                int64_t begin, int64_t end, Stored* out, size_t od, size_t oh, const Pool& pool) {
    using Accumulator = typename Pool::Accumulator;
    using Lanes = typename VectorBytes<Accumulator, kBytes>::type;
    constexpr int64_t kLanes = VectorBytes<Accumulator, kBytes>::kLanes;
    if constexpr (kLanes >= kMinVectorLanes) {
        using StoredLanes = typename VectorBytes<Stored, static_cast<int>(kLanes * sizeof(Stored))>::type;
        if (end - begin >= kLanes) {
            for (int64_t ow = begin;; ow = std::min(ow + kLanes, end - kLanes)) {
                Lanes value = LoadLanes<Lanes>(line + (offsets[0] + ow));
                for (int64_t t = 1; t < kernel; ++t)
                    value = Pool::Combine(value, LoadLanes<Lanes>(line + (offsets[t] + ow)));
                StoreLanes(out + ow, __builtin_convertvector(pool.FinishInner(value, od, oh), StoredLanes));
                if (ow == end - kLanes) break;
            }
            return;
        }
        if constexpr (kLanes / 2 >= kMinVectorLanes) {
            PoolInner<kBytes / 2>(line, offsets, kernel, begin, end, out, od, oh, pool);
            return;
        }
    }
    for (int64_t ow = begin; ow < end; ++ow) {
        Accumulator value = line[offsets[0] + ow];
        for (int64_t t = 1; t < kernel; ++t) value = Pool::Combine(value, line[offsets[t] + ow]);
        out[ow] = pool.Finish(value, od, oh, static_cast<size_t>(ow));
    }
}

// PoolRow with kBytes-byte vectors, for rows with taps on a window of
// vector_rows. Every output combines the same values in the same order as
// PoolRow, so the results are the same bytes. The last vector of a pass
// may overlap the one before: it computes the same values again.
template <int kBytes, typename Stored, typename Pool>
QZ_ALWAYS_INLINE void PoolRowVectors(const PoolPlan& plan, const Stored* plane, Stored* out, size_t od, size_t oh,
                                     typename Pool::Accumulator* line, const Pool& pool) {
    using Accumulator = typename Pool::Accumulator;
    const std::array<WindowAxis, kMaxSpatialAxes>& axes = plan.window.axes;
    const WindowTaps& taps = plan.taps;
    const int64_t width = axes[2].input;

    const Stored* rows[kMaxVectorRows];
    int64_t row_count = 0;
    for (int64_t td = 0; td < taps[0].count[od]; ++td) {
        const int64_t id = taps[0].start[od] + td * axes[0].dilation;
        for (int64_t th = 0; th < taps[1].count[oh]; ++th) {
            const int64_t ih = taps[1].start[oh] + th * axes[1].dilation;
            rows[row_count++] = plane + (id * axes[1].input + ih) * width;
        }
    }
    CombineRows<kBytes, Pool>(rows, row_count, width, line);

    // Where tap t of inner output ow lies: at line[offsets[t] + ow]. With a
    // stride of 2 the line's even and odd positions are first set apart
    // (after the line), so that the taps of neighbouring outputs lie side by
    // side there too.
    const int64_t kernel = axes[2].kernel;
    int64_t offsets[kMaxVectorTaps];
    if (axes[2].stride == 1) {
        for (int64_t t = 0; t < kernel; ++t) offsets[t] = t * axes[2].dilation - axes[2].pad_begin;
    } else {
        const int64_t pairs = width / 2;
        Accumulator* even = line + width;
        Accumulator* odd = even + (width + 1) / 2;
        SplitPairs<kBytes>(line, pairs, even, odd);
        if (width % 2 != 0) even[pairs] = line[width - 1];
        for (int64_t t = 0; t < kernel; ++t) {
            const int64_t position = t * axes[2].dilation - axes[2].pad_begin;  // of output 0, may be negative
            const int64_t parity = position & 1;
            offsets[t] = (parity == 0 ? width : width + (width + 1) / 2) + (position - parity) / 2;
        }
    }
    const int64_t inner_begin = plan.inner_begin, inner_end = plan.inner_end;
    PoolInner<kBytes>(line, offsets, kernel, inner_begin, inner_end, out, od, oh, pool);
    // The outputs with taps in the padding, as PoolRow makes them.
    const auto edge = [&](int64_t ow) {
        const size_t at = static_cast<size_t>(ow);
        Accumulator value{};
        if (taps[2].count[at] > 0) {
            const Accumulator* tap = line + taps[2].start[at];
            value = tap[0];
            for (int64_t tw = 1; tw < taps[2].count[at]; ++tw) value = Pool::Combine(value, tap[tw * axes[2].dilation]);
        }
        out[ow] = pool.Finish(value, od, oh, at);
    };
    for (int64_t ow = 0; ow < inner_begin; ++ow) edge(ow);
    for (int64_t ow = inner_end; ow < axes[2].output; ++ow) edge(ow);
}

// Pools output rows [begin, end) of the whole tensor, counted over the
// planes and then (od, oh) within each. line holds 2 x the input width.
template <int kBytes, typename Stored, typename Pool>
QZ_ALWAYS_INLINE void PoolRowsBody(const PoolPlan& plan, const Stored* x, Stored* y, int64_t begin, int64_t end,
                                   typename Pool::Accumulator* line, const Pool& pool) {
    const std::array<WindowAxis, kMaxSpatialAxes>& axes = plan.window.axes;
    const int64_t rows_per_plane = axes[0].output * axes[1].output;
    const int64_t input_plane = plan.window.InputVolume();
    for (int64_t row = begin; row < end; ++row) {
        const int64_t in_plane = row % rows_per_plane;
        const size_t od = static_cast<size_t>(in_plane / axes[1].output);
        const size_t oh = static_cast<size_t>(in_plane % axes[1].output);
        const Stored* plane = x + row / rows_per_plane * input_plane;
        Stored* out = y + row * axes[2].output;
        if constexpr (kBytes > 0) {
            if (plan.taps[0].count[od] > 0 && plan.taps[1].count[oh] > 0) {
                PoolRowVectors<kBytes>(plan, plane, out, od, oh, line, pool);
                continue;
            }
        }
        PoolRow(plan, plane, out, od, oh, line, pool);
    }
}

template <typename Stored, typename Pool>
void PoolRowsBaseline(const PoolPlan& plan, const Stored* x, Stored* y, int64_t begin, int64_t end,
                      typename Pool::Accumulator* line, const Pool& pool) {
    PoolRowsBody<kBaselineVectorBytes>(plan, x, y, begin, end, line, pool);
}

template <typename Stored, typename Pool>
QZ_TARGET_AVX2 void PoolRowsAvx2(const PoolPlan& plan, const Stored* x, Stored* y, int64_t begin, int64_t end,
                                 typename Pool::Accumulator* line, const Pool& pool) {
    PoolRowsBody<kAvx2VectorBytes>(plan, x, y, begin, end, line, pool);
}

// Lines of the scratch kinds there are (int8 lines in uint8 scratch).
template <typename T>
T* LineScratch(size_t count) {
    if constexpr (std::is_same_v<T, int8_t>) {
        return reinterpret_cast<int8_t*>(ThreadScratch<uint8_t>(0, count));
    } else {
        return ThreadScratch<T>(0, count);
    }
}

// Pools the whole tensor, its output rows divided over the task's threads.
// Half floats, and windows too wide for vectors, take PoolRow alone.
template <typename Stored, typename Pool>
void PoolTensor(const PoolPlan& plan, const Stored* x, Stored* y, const Pool& pool) {
    using Accumulator = typename Pool::Accumulator;
    constexpr bool kVectors = !std::is_same_v<Stored, HalfBits>;
    const size_t line_size = static_cast<size_t>(2 * plan.window.axes[2].input);
    ParallelFor(plan.OutputRows(), std::max<int64_t>(1, kTapsPerThread / plan.RowTaps()),
                [&](int64_t begin, int64_t end) {
                    Accumulator* line = LineScratch<Accumulator>(line_size);
                    if constexpr (kVectors) {
                        if (plan.vector_rows) {
                            if (UseAvx2Build()) {
                                PoolRowsAvx2(plan, x, y, begin, end, line, pool);
                            } else {
                                PoolRowsBaseline(plan, x, y, begin, end, line, pool);
                            }
                            return;
                        }
                    }
                    PoolRowsBody<0>(plan, x, y, begin, end, line, pool);
                });
}

template <typename Stored>
class MaxPoolKernel : public GraphOpKernel {
public:
    MaxPoolKernel(PoolPlan plan, bool column_major_indices)
        : plan_(std::move(plan)), column_major_indices_(column_major_indices) {}

    void Run(const std::vector<const uint8_t*>& inputs, const std::vector<uint8_t*>& outputs) const override {
        const int64_t input_plane = plan_.window.InputVolume();
        const int64_t output_plane = plan_.window.OutputVolume();
        const Stored* x = reinterpret_cast<const Stored*>(inputs[0]);
        Stored* y = reinterpret_cast<Stored*>(outputs[0]);
        int64_t* indices = outputs.size() > 1 ? reinterpret_cast<int64_t*>(outputs[1]) : nullptr;
        if (!indices) {
            PoolTensor(plan_, x, y, MaxOfTaps<Stored>{});
            return;
        }
        using Value = decltype(ValueOf(Stored{}));
        for (int64_t plane = 0; plane < plan_.planes; ++plane) {
            const Stored* in = x + plane * input_plane;
            Stored* out = y + plane * output_plane;
            ForEachWindow(plan_, [&](int64_t output, size_t, size_t, size_t, auto&& for_each_tap) {
                // The first of equal maxima wins; NaN loses to any number.
                Value best_value = std::numeric_limits<Value>::lowest();
                int64_t best = -1;
                int64_t first = -1;
                for_each_tap([&](int64_t position) {
                    const Value value = ValueOf(in[position]);
                    if (first < 0) first = position;
                    if (value > best_value || (best < 0 && !IsNan(value))) {
                        best_value = value;
                        best = position;
                    }
                });
                if (best < 0) best = first;  // only NaN
                out[output] = in[best];
                if (indices) indices[plane * output_plane + output] = plane * input_plane + IndexInPlane(best);
            });
        }
    }

private:
    // The flat index ONNX reports: row-major, or with the first spatial
    // axis fastest for storage_order 1.
    int64_t IndexInPlane(int64_t position) const {
        if (!column_major_indices_) return position;
        const std::array<WindowAxis, kMaxSpatialAxes>& axes = plan_.window.axes;
        const int64_t w = position % axes[2].input;
        const int64_t h = position / axes[2].input % axes[1].input;
        const int64_t d = position / axes[2].input / axes[1].input;
        const size_t first_axis = kMaxSpatialAxes - plan_.window.spatial_axes;
        const int64_t coordinates[kMaxSpatialAxes] = {d, h, w};
        int64_t index = 0, step = 1;
        for (size_t a = first_axis; a < kMaxSpatialAxes; ++a) {
            index += coordinates[a] * step;
            step *= axes[a].input;
        }
        return index;
    }

    PoolPlan plan_;
    bool column_major_indices_;
};

template <typename Stored>
class AveragePoolKernel : public GraphOpKernel {
public:
    AveragePoolKernel(PoolPlan plan, bool count_include_pad)
        : plan_(std::move(plan)), count_include_pad_(count_include_pad) {}

    void Run(const std::vector<const uint8_t*>& inputs, const std::vector<uint8_t*>& outputs) const override {
        PoolTensor(plan_, reinterpret_cast<const Stored*>(inputs[0]), reinterpret_cast<Stored*>(outputs[0]),
                   AverageOfTaps<Stored>{&plan_, count_include_pad_});
    }

private:
    PoolPlan plan_;
    bool count_include_pad_;
};

// The mean of each of planes [begin, end) of plane_size elements. Eight
// running sums, which the compiler keeps in vector registers, and added up
// in the same order in either build.
template <typename Stored>
QZ_ALWAYS_INLINE void PlaneMeansBody(const Stored* x, Stored* y, int64_t plane_size, int64_t begin, int64_t end) {
    for (int64_t plane = begin; plane < end; ++plane) {
        const Stored* in = x + plane * plane_size;
        double sums[8] = {};
        int64_t i = 0;
        for (; i + 8 <= plane_size; i += 8) {
            for (int64_t lane = 0; lane < 8; ++lane) sums[lane] += ValueOf(in[i + lane]);
        }
        for (; i < plane_size; ++i) sums[0] += ValueOf(in[i]);
        double sum = 0;
        for (double part : sums) sum += part;
        const double mean = plane_size > 0 ? sum / static_cast<double>(plane_size) : 0.0;
        // The default NaN for a plane with NaN, as AverageOfTaps.
        y[plane] = StoredFrom<Stored>(mean != mean ? std::numeric_limits<double>::quiet_NaN() : mean);
    }
}

template <typename Stored>
void PlaneMeansBaseline(const Stored* x, Stored* y, int64_t plane_size, int64_t begin, int64_t end) {
    PlaneMeansBody(x, y, plane_size, begin, end);
}

template <typename Stored>
QZ_TARGET_AVX2 void PlaneMeansAvx2(const Stored* x, Stored* y, int64_t plane_size, int64_t begin, int64_t end) {
    PlaneMeansBody(x, y, plane_size, begin, end);
}

template <typename Stored>
class GlobalAveragePoolKernel : public GraphOpKernel {
public:
    GlobalAveragePoolKernel(int64_t planes, int64_t plane_size) : planes_(planes), plane_size_(plane_size) {}

    void Run(const std::vector<const uint8_t*>& inputs, const std::vector<uint8_t*>& outputs) const override {
        const Stored* x = reinterpret_cast<const Stored*>(inputs[0]);
        Stored* y = reinterpret_cast<Stored*>(outputs[0]);
        const int64_t planes_per_part = std::max<int64_t>(1, kTapsPerThread / std::max<int64_t>(1, plane_size_));
        const bool avx2 = UseAvx2Build();
        ParallelFor(planes_, planes_per_part, [&](int64_t begin, int64_t end) {
            if (avx2) {
                PlaneMeansAvx2(x, y, plane_size_, begin, end);
            } else {
                PlaneMeansBaseline(x, y, plane_size_, begin, end);
            }
        });
    }

private:
    int64_t planes_;
    int64_t plane_size_;
};

// The sum of count 8-bit values (Value int8_t or uint8_t) in int32 lanes,
// which hold any plane of fewer than 2^23 values exactly; longer ones go in
// such chunks.
template <typename Value>
QZ_ALWAYS_INLINE int64_t ByteSumBody(const uint8_t* bytes, int64_t count) {
    constexpr int64_t kChunk = int64_t{1} << 22;
    int64_t total = 0;
    for (int64_t begin = 0; begin < count; begin += kChunk) {
        const int64_t end = std::min(count, begin + kChunk);
        int32_t sum = 0;
        for (int64_t i = begin; i < end; ++i) sum += static_cast<Value>(bytes[i]);
        total += sum;
    }
    return total;
}

template <typename Value>
int64_t ByteSumBaseline(const uint8_t* bytes, int64_t count) {
    return ByteSumBody<Value>(bytes, count);
}

template <typename Value>
QZ_TARGET_AVX2 int64_t ByteSumAvx2(const uint8_t* bytes, int64_t count) {
    return ByteSumBody<Value>(bytes, count);
}

template <typename Value>
int64_t ByteSum(const uint8_t* bytes, int64_t count) {
    return UseAvx2Build() ? ByteSumAvx2<Value>(bytes, count) : ByteSumBaseline<Value>(bytes, count);
}

// IntegerGlobalAveragePool: the mean of each plane of a quantised tensor,
// requantised, as an integer accelerator computes it; what a
// GlobalAveragePool between DequantizeLinear and QuantizeLinear (and an
// optional Relu or Clip) becomes at load. Operands x, x_scale, x_zero_point,
// y_scale, y_zero_point, constant single values but x; attributes
// activation_min and activation_max. A plane's sum is exact in int64; the
// value in steps of the result, (sum - count * zero point) * (x_scale /
// (count * y_scale)), lies within about 1e-15 of exact and rounds once.
class IntegerGlobalAveragePoolKernel : public GraphOpKernel {
public:
    IntegerGlobalAveragePoolKernel(const GraphOpCheck& check, int64_t planes, int64_t plane_size)
        : planes_(planes), plane_size_(plane_size) {
        x_signed_ = check.Input(0).element_type == S8;
        const int32_t result_type = check.Output(0).element_type;
        const double x_scale = ScaleAt(check.Input(1).constant->bytes.data(), F32, 0);
        const double y_scale = ScaleAt(check.Input(3).constant->bytes.data(), F32, 0);
        x_zero_ = ZeroPointAt(check.Input(2).constant->bytes.data(), check.Input(0).element_type, 0);
        y_zero_ = ZeroPointAt(check.Input(4).constant->bytes.data(), result_type, 0);
        multiplier_ = x_scale / (static_cast<double>(plane_size) * y_scale);
        low_ = std::max(result_type == S8 ? -128.0 : 0.0,
                        check.Float("activation_min", -std::numeric_limits<double>::infinity()) / y_scale + y_zero_);
        high_ = std::min(result_type == S8 ? 127.0 : 255.0,
                         check.Float("activation_max", std::numeric_limits<double>::infinity()) / y_scale + y_zero_);
    }

    void Run(const std::vector<const uint8_t*>& inputs, const std::vector<uint8_t*>& outputs) const override {
        const uint8_t* x = inputs[0];
        uint8_t* y = outputs[0];
        const int64_t planes_per_part = std::max<int64_t>(1, kTapsPerThread / std::max<int64_t>(1, plane_size_));
        ParallelFor(planes_, planes_per_part, [&](int64_t begin, int64_t end) {
            for (int64_t plane = begin; plane < end; ++plane) {
                const uint8_t* values = x + plane * plane_size_;
                const int64_t sum =
                    x_signed_ ? ByteSum<int8_t>(values, plane_size_) : ByteSum<uint8_t>(values, plane_size_);
                double value = static_cast<double>(sum - plane_size_ * x_zero_) * multiplier_ + y_zero_;
                value = std::min(std::max(value, low_), high_);
                y[plane] = static_cast<uint8_t>(static_cast<int32_t>(std::nearbyint(value)));
            }
        });
    }

private:
    int64_t planes_, plane_size_;
    bool x_signed_ = false;
    int32_t x_zero_ = 0, y_zero_ = 0;
    double multiplier_ = 0.0, low_ = 0.0, high_ = 0.0;
};

template <template <typename> class Kernel, typename... Args>
std::unique_ptr<GraphOpKernel> ForFloatType(int32_t type, Args&&... args) {
    switch (type) {
        case F32:
            return std::make_unique<Kernel<float>>(std::forward<Args>(args)...);
        case F64:
            return std::make_unique<Kernel<double>>(std::forward<Args>(args)...);
        default:
            return std::make_unique<Kernel<HalfBits>>(std::forward<Args>(args)...);
    }
}

}  // namespace

std::unique_ptr<GraphOpKernel> BuildMaxPool(const GraphOpCheck& check) {
    const OperandInfo& x = check.Input(0);
    check.RequireType(x, {F32, F64, F16, S8, U8});
    check.RequireSameType(x, check.Output(0));
    if (check.OutputCount() > 1) check.RequireType(check.Output(1), {S64});
    const int64_t storage_order = check.Int("storage_order", 0);
    if (storage_order != 0 && storage_order != 1) check.Refuse("attribute 'storage_order' must be 0 or 1");
    PoolPlan plan = PlanPool(check, false);
    const bool column_major = storage_order == 1;
    switch (x.element_type) {
        case S8:
            return std::make_unique<MaxPoolKernel<int8_t>>(std::move(plan), column_major);
        case U8:
            return std::make_unique<MaxPoolKernel<uint8_t>>(std::move(plan), column_major);
        default:
            return ForFloatType<MaxPoolKernel>(x.element_type, std::move(plan), column_major);
    }
}

std::unique_ptr<GraphOpKernel> BuildAveragePool(const GraphOpCheck& check) {
    const OperandInfo& x = check.Input(0);
    check.RequireType(x, {F32, F64, F16});
    check.RequireSameType(x, check.Output(0));
    const int64_t count_include_pad = check.Int("count_include_pad", 0);
    if (count_include_pad != 0 && count_include_pad != 1) {
        check.Refuse("attribute 'count_include_pad' must be 0 or 1");
    }
    PoolPlan plan = PlanPool(check, count_include_pad == 1);
    return ForFloatType<AveragePoolKernel>(x.element_type, std::move(plan), count_include_pad == 1);
}

std::unique_ptr<GraphOpKernel> BuildGlobalAveragePool(const GraphOpCheck& check) {
    const OperandInfo& x = check.Input(0);
    check.RequireType(x, {F32, F64, F16});
    check.RequireSameType(x, check.Output(0));
    if (x.dims.size() < 3) {
        check.Refuse("input has " + std::to_string(x.dims.size()) + " dims, the operation takes at least 3");
    }
    std::vector<int64_t> result_dims(x.dims.size(), 1);
    result_dims[0] = x.dims[0];
    result_dims[1] = x.dims[1];
    check.RequireDims(check.Output(0), result_dims);
    int64_t plane_size = 1;
    for (size_t i = 2; i < x.dims.size(); ++i) plane_size *= x.dims[i];
    return ForFloatType<GlobalAveragePoolKernel>(x.element_type, x.dims[0] * x.dims[1], plane_size);
}

std::unique_ptr<GraphOpKernel> BuildIntegerGlobalAveragePool(const GraphOpCheck& check) {
    const OperandInfo& x = check.Input(0);
    const OperandInfo& result = check.Output(0);
    check.RequireType(x, {S8, U8});
    check.RequireType(result, {S8, U8});
    if (x.dims.size() < 3) {
        check.Refuse("input has " + std::to_string(x.dims.size()) + " dims, the operation takes at least 3");
    }
    std::vector<int64_t> result_dims(x.dims.size(), 1);
    result_dims[0] = x.dims[0];
    result_dims[1] = x.dims[1];
    check.RequireDims(result, result_dims);
    for (size_t scale : {1, 3}) RequireScale(check, check.Input(scale), false);
    check.RequireSameType(check.Input(2), x);
    check.RequireSameType(check.Input(4), result);
    RequireConstantSingleValues(check, {1, 2, 3, 4});
    int64_t plane_size = 1;
    for (size_t i = 2; i < x.dims.size(); ++i) plane_size *= x.dims[i];
    return std::make_unique<IntegerGlobalAveragePoolKernel>(check, x.dims[0] * x.dims[1], plane_size);
}

}  // namespace qz_emulator_dnn
