// Ownership of the accelerator memory that one run allocates, so that no
// failure path leaves a block behind.
#pragma once

#include "qzkrt.h"
#include "runtime_types.h"

// Frees the block if it is still allocated, ignoring the status: used only
// where another failure is already on its way to the caller.
void FreeBlockQuietly(qzKRTMemBlock& block) noexcept;

// The input and output tensor lists of one run. Whatever block is still
// allocated when the run ends is freed: on success every input block has
// already been freed and every output block handed to its array, so only a
// failed run leaves anything for the destructor.
class RunTensorMemory {
public:
    RunTensorMemory() = default;
    RunTensorMemory(const RunTensorMemory&) = delete;
    RunTensorMemory& operator=(const RunTensorMemory&) = delete;
    ~RunTensorMemory();

    // Frees every block still allocated, as the destructor does.
    void FreeRemaining() noexcept;

    PerModel<TensorList> inputs;
    PerModel<TensorList> outputs;
};
