// Workspaces of models (model_workspace.h).
#include "model_workspace.h"

#include <pthread.h>

#include <mutex>
#include <string>

#include "element_types.h"
#include "operations.h"
#include "qzm_model.h"
#include "tensor_layout.h"

namespace qz_emulator_dnn {
namespace {

// One lock for the pools of every model: it is held only to move a pointer
// in or out of a list, and nothing else is taken while it is held.
std::mutex& PoolsMutex() {
    static std::mutex* mutex = new std::mutex;  // never destroyed: tasks may end during static destruction
    return *mutex;
}

// Held across fork, so that a child process gets the pools unlocked.
[[maybe_unused]] const bool kForkHandlersInstalled =
    pthread_atfork([] { PoolsMutex().lock(); }, [] { PoolsMutex().unlock(); }, [] { PoolsMutex().unlock(); }) == 0;

}  // namespace

std::unique_ptr<Workspace> WorkspacePool::Take(const Model& model) {
    {
        std::lock_guard<std::mutex> lock(PoolsMutex());
        if (!idle_.empty()) {
            std::unique_ptr<Workspace> workspace = std::move(idle_.back());
            idle_.pop_back();
            return workspace;
        }
    }
    auto workspace = std::make_unique<Workspace>();
    workspace->scratch_tensors.reserve(model.scratch.size());
    for (const TensorInfo& info : model.scratch) {
        const TensorLayout layout =
            DenseLayout(info.element_type, std::vector<int64_t>(info.dims.begin(), info.dims.end()));
        uint64_t footprint = 0;
        if (!LayoutFootprint(layout, &footprint)) throw TaskFailure("scratch '" + info.name + "' is too large");
        workspace->scratch_tensors.emplace_back((footprint + sizeof(uint64_t) - 1) / sizeof(uint64_t), 0);
    }
    return workspace;
}

void WorkspacePool::Give(std::unique_ptr<Workspace> workspace) {
    std::lock_guard<std::mutex> lock(PoolsMutex());
    idle_.push_back(std::move(workspace));
}

WorkspaceLease::WorkspaceLease(const Model& model) : model_(model), workspace_(model.workspaces->Take(model)) {}

WorkspaceLease::~WorkspaceLease() {
    try {
        model_.workspaces->Give(std::move(workspace_));
    } catch (...) {
        // Out of memory for the list: the workspace is freed instead of kept.
    }
}

}  // namespace qz_emulator_dnn
