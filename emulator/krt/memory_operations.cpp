// The memory operations of the task and memory runtime: allocation, cache
// flushes and free, plus the accelerator's view of a block for libqzDNN and
// the coherence switch of the control interface.
#include <cstring>
#include <memory>

#include "counters.h"
#include "krt_status.h"
#include "memory_blocks.h"
#include "qz_emulator_control.h"
#include "qz_emulator_internal.h"
#include "qzkrt.h"

using namespace qz_krt;

// On any failure the block is left zeroed, so a caller cannot mistake it for
// an allocated one.
extern "C" int32_t qzKRTMallocCached(qzKRTMemBlock* block, uint64_t size, int32_t flags) {
    if (block != nullptr) std::memset(block, 0, sizeof(*block));
    if (const int32_t injected = qzEmuFailurePoint("qzKRTMallocCached", nullptr, nullptr)) return injected;
    if (block == nullptr) return kInvalidArgument;
    if (flags != 0) return kUnsupportedFlags;
    if (size > kMaxBlockSize) return kSizeTooLarge;
    return Blocks().Allocate(size, block);
}

// A flush that finds an overwritten guard reports it and copies nothing.
extern "C" int32_t qzKRTMemFlush(qzKRTMemBlock* block, int32_t mode) {
    if (const int32_t injected = qzEmuFailurePoint("qzKRTMemFlush", nullptr, nullptr)) return injected;
    if (block == nullptr) return kInvalidArgument;
    if (mode != QZ_KRT_FLUSH_TO_CPU && mode != QZ_KRT_FLUSH_TO_DEVICE) return kInvalidFlushMode;
    std::shared_ptr<Block> found;
    if (const int32_t status = Blocks().Find(*block, &found)) return status;
    if (!found->CheckGuards(block->deviceAddr, "qzKRTMemFlush")) return kGuardViolation;
    if (found->strict()) {
        if (mode == QZ_KRT_FLUSH_TO_DEVICE) {
            std::memcpy(found->DeviceView(), found->HostView(), found->size());
        } else {
            std::memcpy(found->HostView(), found->DeviceView(), found->size());
        }
    }
    if (mode == QZ_KRT_FLUSH_TO_DEVICE) {
        Counters().flushes_to_device++;
    } else {
        Counters().flushes_to_cpu++;
    }
    return kOk;
}

// The caller's record is left as it is: the program clears its own copy.
// A block with an overwritten guard is still released.
extern "C" int32_t qzKRTFree(qzKRTMemBlock* block) {
    if (const int32_t injected = qzEmuFailurePoint("qzKRTFree", nullptr, nullptr)) return injected;
    if (block == nullptr) return kInvalidArgument;
    std::shared_ptr<Block> removed;
    if (const int32_t status = Blocks().Remove(*block, &removed)) return status;
    const bool guards_intact = removed->CheckGuards(block->deviceAddr, "qzKRTFree");
    Counters().live_blocks--;
    Counters().live_bytes -= static_cast<int64_t>(removed->size());
    Counters().frees++;
    return guards_intact ? kOk : kGuardViolation;
}

extern "C" int32_t qzEmuDeviceView(uint64_t deviceAddr, void** device_ptr, uint64_t* size) {
    if (device_ptr == nullptr) return kInvalidArgument;
    return Blocks().DeviceView(deviceAddr, device_ptr, size);
}

extern "C" void qzEmuSetStrictCoherence(int32_t strict) { SetStrictCoherence(strict != 0); }
