// Returning a failed run's accelerator memory.
#include "tensor_memory_owner.h"

void FreeBlockQuietly(qzKRTMemBlock& block) noexcept {
    // A null host pointer marks a block never filled in or one given up, so it is skipped.
    if (block.hostPtr == nullptr) {
        return;
    }
    // Only a successful free clears the record; a failed one keeps it marked allocated, so a later
    // FreeRemaining call tries it again.
    if (qzKRTFree(&block) == 0) {
        block.deviceAddr = 0;
        block.hostPtr = nullptr;
    }
}

RunTensorMemory::~RunTensorMemory() { FreeRemaining(); }

void RunTensorMemory::FreeRemaining() noexcept {
    for (PerModel<TensorList>* lists : {&inputs, &outputs}) {
        for (auto& entry : *lists) {
            for (qzDNNTensor& tensor : entry.second) {
                FreeBlockQuietly(tensor.memory);
            }
        }
    }
}
