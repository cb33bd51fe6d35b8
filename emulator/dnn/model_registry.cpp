// Registry of live model sets and models.
#include "model_registry.h"

#include <pthread.h>

#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace qz_emulator_dnn {
namespace {

struct Registry {
    std::mutex mutex;
    // Handles count up and are never reused; the step keeps them looking like
    // aligned addresses to whoever prints them.
    uintptr_t last_handle = 0x5e7000;
    std::unordered_map<uintptr_t, std::shared_ptr<const ModelSet>> sets;
    std::unordered_map<uintptr_t, std::shared_ptr<const Model>> models;

    void* NextHandle() {
        last_handle += 0x10;
        return reinterpret_cast<void*>(last_handle);
    }
};

Registry& TheRegistry() {
    static Registry* registry = new Registry;  // never destroyed: tasks may outlive static destruction
    return *registry;
}

// Held across fork, so that a child process gets the registry unlocked even
// if another thread was using it.
[[maybe_unused]] const bool kForkHandlersInstalled =
    pthread_atfork([] { TheRegistry().mutex.lock(); }, [] { TheRegistry().mutex.unlock(); },
                   [] { TheRegistry().mutex.unlock(); }) == 0;

}  // namespace

qzDNNModelSetHandle RegisterModelSet(std::unique_ptr<ModelSet> set) {
    Registry& registry = TheRegistry();
    const std::shared_ptr<ModelSet> shared(std::move(set));
    std::lock_guard<std::mutex> lock(registry.mutex);
    try {
        for (const auto& model : shared->models) {
            shared->model_handles.push_back(registry.NextHandle());
            registry.models.emplace(reinterpret_cast<uintptr_t>(shared->model_handles.back()), model);
        }
        void* set_handle = registry.NextHandle();
        registry.sets.emplace(reinterpret_cast<uintptr_t>(set_handle), shared);
        return set_handle;
    } catch (...) {
        // A set is registered whole or not at all.
        for (void* handle : shared->model_handles) registry.models.erase(reinterpret_cast<uintptr_t>(handle));
        throw;
    }
}

bool UnregisterModelSet(qzDNNModelSetHandle handle) {
    Registry& registry = TheRegistry();
    std::shared_ptr<const ModelSet> set;  // dropped after the lock is let go
    std::lock_guard<std::mutex> lock(registry.mutex);
    const auto found = registry.sets.find(reinterpret_cast<uintptr_t>(handle));
    if (found == registry.sets.end()) return false;
    set = found->second;
    registry.sets.erase(found);
    for (void* model_handle : set->model_handles) registry.models.erase(reinterpret_cast<uintptr_t>(model_handle));
    return true;
}

std::shared_ptr<const ModelSet> FindModelSet(qzDNNModelSetHandle handle) {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    const auto found = registry.sets.find(reinterpret_cast<uintptr_t>(handle));
    return found == registry.sets.end() ? nullptr : found->second;
}

std::shared_ptr<const Model> FindModel(qzDNNModelHandle handle) {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    const auto found = registry.models.find(reinterpret_cast<uintptr_t>(handle));
    return found == registry.models.end() ? nullptr : found->second;
}

void FillDescription(const Description& description, const char** text, uint32_t* length, int32_t* kind) {
    *text = description.is_null ? nullptr : description.bytes.data();
    *length = static_cast<uint32_t>(description.bytes.size());
    *kind = description.kind;
}

void FillQuantisation(const TensorInfo& tensor, qzDNNTensorProperties* props) {
    props->scaleCount = static_cast<int32_t>(tensor.scales.size());
    props->scaleValues = tensor.scales.empty() ? nullptr : const_cast<float*>(tensor.scales.data());
    props->zeroPointCount = static_cast<int32_t>(tensor.zero_points.size());
    props->zeroPointValues = tensor.zero_points.empty() ? nullptr : const_cast<int32_t*>(tensor.zero_points.data());
    props->quantType = tensor.quant_type;
    props->quantAxis = tensor.quant_axis;
}

}  // namespace qz_emulator_dnn
