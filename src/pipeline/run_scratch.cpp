// Per-thread containers reused by runs of one model (see run_scratch.h).
#include "run_scratch.h"

#include <pybind11/numpy.h>

#include <utility>

namespace {

struct ThreadScratch {
    RunRequest single_input_request;
    bool request_in_use = false;
    RunTensorMemory memory;
    bool memory_in_use = false;
};

// Holds no Python object between runs (leases drop their references), so
// the thread's exit may destroy it at any time. Reached once per lease: each
// access to a thread-local of a shared library is a call.
ThreadScratch& ScratchOfThisThread() {
    thread_local ThreadScratch scratch;
    return scratch;
}

bool HoldsOnly(const RunRequest& request, const std::string& model_name, const std::string& input_name) {
    if (request.size() != 1) {
        return false;
    }
    const auto& [model, inputs] = *request.begin();
    return model == model_name && inputs.size() == 1 && inputs.begin()->first == input_name;
}

template <typename Map>
bool HoldsOnlyKey(const Map& map, const std::string& key) {
    return map.size() == 1 && map.begin()->first == key;
}

}  // namespace

SingleInputRequestLease::SingleInputRequestLease(const std::string& model_name, const std::string& input_name,
                                                 const pybind11::array& array) {
    ThreadScratch& scratch = ScratchOfThisThread();
    if (scratch.request_in_use) {
        request_ = &own_.emplace();
        (*request_)[model_name].emplace(input_name, array);
        return;
    }
    RunRequest& reused = scratch.single_input_request;
    if (HoldsOnly(reused, model_name, input_name)) {
        reused.begin()->second.begin()->second = array;
    } else {
        reused.clear();
        reused[model_name].emplace(input_name, array);
    }
    scratch.request_in_use = true;
    in_use_ = &scratch.request_in_use;
    request_ = &reused;
}

SingleInputRequestLease::~SingleInputRequestLease() {
    if (in_use_ == nullptr) {
        return;
    }
    // Inputs the run added itself go; the caller's array is let go of.
    for (auto& [model, inputs] : *request_) {
        if (inputs.size() != 1) {
            inputs.clear();
        }
        for (auto& [name, array] : inputs) {
            array = pybind11::reinterpret_steal<pybind11::array>(pybind11::handle());
        }
    }
    *in_use_ = false;
}

TensorMemoryLease::TensorMemoryLease(const RunRequest& request) {
    ThreadScratch& scratch = ScratchOfThisThread();
    if (scratch.memory_in_use || request.size() != 1) {
        memory_ = &own_.emplace();
        return;
    }
    RunTensorMemory& reused = scratch.memory;
    const std::string& model_name = request.begin()->first;
    // Only this run's model may have lists: each list is a worker to start.
    if (!HoldsOnlyKey(reused.inputs, model_name) || !HoldsOnlyKey(reused.outputs, model_name)) {
        reused.inputs.clear();
        reused.outputs.clear();
    }
    scratch.memory_in_use = true;
    in_use_ = &scratch.memory_in_use;
    memory_ = &reused;
}

TensorMemoryLease::~TensorMemoryLease() {
    if (in_use_ == nullptr) {
        return;
    }
    memory_->FreeRemaining();
    for (PerModel<TensorList>* lists : {&memory_->inputs, &memory_->outputs}) {
        for (auto& entry : *lists) {
            entry.second.clear();
        }
    }
    *in_use_ = false;
}
