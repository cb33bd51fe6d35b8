// Containers that a run of one model fills and empties on every call: the
// request of the single-array form and the run's tensor lists. Each thread
// keeps one set between calls, so that the next run of the same model and
// input finds its map entries and list capacity in place and allocates none
// of them again.
//
// A lease hands the thread's set out to one run at a time. A run that starts
// while another run on the same thread holds it (Python code that a run
// calls, such as an array subclass's copy, may itself call run()) gets
// containers of its own, as does every run of several models, whose worker
// order follows its own fresh maps.
#pragma once

#include <optional>
#include <string>

#include "run_types.h"
#include "tensor_memory_owner.h"

// The request {model_name: {input_name: array}} of a single-array run. The
// array reference is dropped when the lease ends; the entries stay. Hidden,
// like the binding library's types it holds.
class __attribute__((visibility("hidden"))) SingleInputRequestLease {
public:
    SingleInputRequestLease(const std::string& model_name, const std::string& input_name, const pybind11::array& array);
    SingleInputRequestLease(const SingleInputRequestLease&) = delete;
    SingleInputRequestLease& operator=(const SingleInputRequestLease&) = delete;
    ~SingleInputRequestLease();

    RunRequest& request() { return *request_; }

private:
    std::optional<RunRequest> own_;
    RunRequest* request_ = nullptr;
    bool* in_use_ = nullptr;
};

// The tensor lists of a run of the request's models. When the lease ends,
// whatever block the run left allocated is freed, as RunTensorMemory's
// destructor would, and the lists are emptied.
class TensorMemoryLease {
public:
    explicit TensorMemoryLease(const RunRequest& request);
    TensorMemoryLease(const TensorMemoryLease&) = delete;
    TensorMemoryLease& operator=(const TensorMemoryLease&) = delete;
    ~TensorMemoryLease();

    RunTensorMemory& memory() { return *memory_; }

private:
    std::optional<RunTensorMemory> own_;
    RunTensorMemory* memory_ = nullptr;
    bool* in_use_ = nullptr;
};
