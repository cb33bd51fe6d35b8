// The cores a task is given. The JPU has several cores and a model may be
// scheduled on some of them (jpu_cores); the emulator then divides one
// inference's heavy operations (panels of a matrix product, filters of a
// depthwise convolution) over as many host threads as the task has cores.
// Each part computes its elements exactly as a single thread would, so the
// results are the same bytes whatever the number of cores.
#ifndef QZ_EMULATOR_DNN_OPS_PARALLEL_WORK_H
#define QZ_EMULATOR_DNN_OPS_PARALLEL_WORK_H

#include <cstdint>
#include <functional>

namespace qz_emulator_dnn {

// Makes the calling thread run the body of a task with this core mask
// (qzkrt.h): its operations use one host thread per core of the mask, at
// most one per CPU of the host; one for QZ_KRT_CORE_MASK_ANY (the task runs
// on any one core) and outside a task.
class TaskCoresScope {
public:
    explicit TaskCoresScope(uint64_t core_mask);
    ~TaskCoresScope();
    TaskCoresScope(const TaskCoresScope&) = delete;
    TaskCoresScope& operator=(const TaskCoresScope&) = delete;

private:
    int32_t previous_;
};

// Makes the calling thread's operations run on it alone for its lifetime:
// for work that is already one part of a divided operation.
class OneThreadScope {
public:
    OneThreadScope();
    ~OneThreadScope();
    OneThreadScope(const OneThreadScope&) = delete;
    OneThreadScope& operator=(const OneThreadScope&) = delete;

private:
    int32_t previous_;
};

// How many host threads the calling thread's operations may use.
int32_t TaskThreads();

// The fewest items a part should hold when each costs cost_per_item
// elementary steps (a multiply-add, an element copied): a hand-over to
// another thread costs some microseconds, so a part is worth one from about
// 200,000 steps.
inline int64_t ItemsPerPart(int64_t cost_per_item) {
    constexpr int64_t kStepsWorthAPart = 200000;
    return cost_per_item >= kStepsWorthAPart ? 1 : kStepsWorthAPart / (cost_per_item > 0 ? cost_per_item : 1);
}

// Runs work(begin, end) over [0, count) in contiguous chunks of at least
// min_per_thread items, which the calling thread and up to one helper per
// further host thread of the task claim until none is left; all of it here
// when there are too few items for two threads.
void ParallelFor(int64_t count, int64_t min_per_thread, const std::function<void(int64_t, int64_t)>& work);

}  // namespace qz_emulator_dnn

#endif  // QZ_EMULATOR_DNN_OPS_PARALLEL_WORK_H
