// A model's workspaces: the memory one running task of the model needs
// besides its input and output blocks (its scratch tensors and the kernels'
// scratch). A task takes an idle workspace of its model, or a new one when
// all are in use by other tasks, and gives it back when it ends; so after the
// first runs a model runs without allocating, faulting in or zero-filling
// memory, whichever thread runs it, and its time does not depend on what
// other models did to the C heap before.
#ifndef QZ_EMULATOR_DNN_MODEL_WORKSPACE_H
#define QZ_EMULATOR_DNN_MODEL_WORKSPACE_H

#include <cstdint>
#include <memory>
#include <vector>

#include "ops/kernel_scratch.h"

namespace qz_emulator_dnn {

struct Model;

struct Workspace {
    // One buffer per scratch tensor of the model, dense, zero-filled when the
    // workspace is made. Every operation writes its results before a later
    // one reads them, so a reused workspace is not cleared again.
    std::vector<std::vector<uint64_t>> scratch_tensors;
    KernelScratch kernels;
};

class WorkspacePool {
public:
    // An idle workspace, or a new one for the model's scratch tensors.
    std::unique_ptr<Workspace> Take(const Model& model);
    void Give(std::unique_ptr<Workspace> workspace);

private:
    std::vector<std::unique_ptr<Workspace>> idle_;
};

// A workspace taken from a model's pool for one task, given back at the end.
class WorkspaceLease {
public:
    explicit WorkspaceLease(const Model& model);
    ~WorkspaceLease();
    WorkspaceLease(const WorkspaceLease&) = delete;
    WorkspaceLease& operator=(const WorkspaceLease&) = delete;

    Workspace& operator*() const { return *workspace_; }
    Workspace* operator->() const { return workspace_.get(); }

private:
    const Model& model_;
    std::unique_ptr<Workspace> workspace_;
};

}  // namespace qz_emulator_dnn

#endif  // QZ_EMULATOR_DNN_MODEL_WORKSPACE_H
