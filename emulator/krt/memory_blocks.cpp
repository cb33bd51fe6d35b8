// Mappings, guard bytes and the registry of live blocks.
#include "memory_blocks.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "counters.h"
#include "krt_status.h"
#include "view_pool.h"

namespace qz_krt {
namespace {

// Alignment of every C-heap view's start and the multiple its length is rounded up to.
constexpr size_t kViewAlignment = 64;
// Device addresses stop well below the top of the 64-bit range.
constexpr uint64_t kLastDeviceAddress = 0x0FFFFFFFFFFFFFFFull;

// Asked of the system once, on first use.
size_t PageSize() {
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return page;
}

// Rounds value up to a multiple of multiple: RoundUp(164, 64) gives 192, and an exact multiple
// such as 128 stays 128.
size_t RoundUp(uint64_t value, size_t multiple) {
    return static_cast<size_t>((value + multiple - 1) / multiple * multiple);
}

// The memory of a view: the block's bytes plus at least kMinGuardBytes of
// guard, up to the next multiple of the view alignment.
size_t ViewMappingLength(uint64_t size) { return RoundUp(size + kMinGuardBytes, kViewAlignment); }

// A view of up to 2 * kGarbageEdgeBytes (8192) bytes is filled whole; a larger one gets only its
// first and last 4096 bytes, so for 10000 bytes, bytes 0 to 4095 and 5904 to 9999 are filled.
void FillGarbageEdges(unsigned char* view, uint64_t size, unsigned char garbage) {
    if (size <= 2 * kGarbageEdgeBytes) {
        std::memset(view, garbage, size);
        return;
    }
    std::memset(view, garbage, kGarbageEdgeBytes);
    std::memset(view + size - kGarbageEdgeBytes, garbage, kGarbageEdgeBytes);
}

// Fills from the block's end to the view's end, which is at least kMinGuardBytes because
// ViewMappingLength adds them before rounding.
void FillGuard(const Mapping& mapping, uint64_t size) {
    std::memset(mapping.data() + size, kGuardByte, mapping.length() - size);
}

// True only when every byte between size and length still holds kGuardByte; CheckGuards restores
// them after a violation.
bool GuardIntact(const Mapping& mapping, uint64_t size) {
    const unsigned char* guard = mapping.data() + size;
    const unsigned char* end = mapping.data() + mapping.length();
    return std::all_of(guard, end, [](unsigned char byte) { return byte == kGuardByte; });
}

}  // namespace

// A request of kLargeViewMinBytes or more comes from the large-view pool, whose capacity may
// exceed length; a nonzero capacity_ is what later sends the memory back to the pool instead of to
// free.
Mapping::Mapping(size_t length) : length_(length) {
    if (length >= kLargeViewMinBytes) {
        const LargeView view = TakeLargeView(length);
        if (view.base == nullptr) throw std::bad_alloc();
        base_ = view.base;
        capacity_ = view.capacity;
        return;
    }
    // The C heap, like numpy's small arrays: freed views are reused without
    // new page faults.
    if (posix_memalign(&base_, kViewAlignment, length) != 0) {
        base_ = nullptr;
        throw std::bad_alloc();
    }
}

Mapping::~Mapping() { Release(); }

// Also called by move assignment before taking over another view; it leaves the mapping empty and
// not valid.
void Mapping::Release() noexcept {
    if (base_ != nullptr) {
        if (capacity_ > 0) {
            ReturnLargeView({base_, capacity_});
        } else {
            std::free(base_);
        }
    }
    base_ = nullptr;
    length_ = 0;
    capacity_ = 0;
}

// The source is left empty, so its destructor releases nothing.
Mapping::Mapping(Mapping&& other) noexcept : base_(other.base_), length_(other.length_), capacity_(other.capacity_) {
    other.base_ = nullptr;
    other.length_ = 0;
    other.capacity_ = 0;
}

Mapping& Mapping::operator=(Mapping&& other) noexcept {
    // Without this test a self-move would release the memory and then copy back the null fields,
    // losing the view.
    if (this != &other) {
        Release();
        base_ = other.base_;
        length_ = other.length_;
        capacity_ = other.capacity_;
        other.base_ = nullptr;
        other.length_ = 0;
        other.capacity_ = 0;
    }
    return *this;
}

// The host view always exists; a non-strict block has only it, and DeviceView then returns the
// same bytes.
Block::Block(uint64_t size, bool strict_coherence) : size_(size), host_(ViewMappingLength(size)) {
    FillGuard(host_, size);
    if (strict_coherence) {
        // Garbage shows reads of bytes nobody wrote. Only strict blocks get it:
        // without strictness (benchmarks) a new block must cost no page touches.
        FillGarbageEdges(host_.data(), size, kHostGarbageByte);
        // A separate accelerator view is mapped only here, and strict() tests exactly this
        // mapping.
        device_ = Mapping(ViewMappingLength(size));
        FillGarbageEdges(device_.data(), size, kDeviceGarbageByte);
        FillGuard(device_, size);
    }
}

// Both views are checked even after the first fails, so each overrun gets its own report.
bool Block::CheckGuards(uint64_t device_addr, const char* operation) {
    bool intact = true;
    const auto check = [&](const Mapping& view, const char* view_name) {
        if (GuardIntact(view, size_)) return;
        intact = false;
        Counters().guard_violations++;
        std::fprintf(stderr,
                     "qzKRT emulator: %s found bytes written past the end of block 0x%" PRIx64 " (%s view, %" PRIu64
                     " bytes)\n",
                     operation, device_addr, view_name, size_);
        std::fflush(stderr);
        FillGuard(view, size_);
    };
    check(host_, "CPU");
    if (strict()) check(device_, "accelerator");
    return intact;
}

// The block is built before the lock is taken; if the registry then refuses, the shared pointer
// frees it on return.
int32_t BlockRegistry::Allocate(uint64_t size, qzKRTMemBlock* out) {
    const bool strict_coherence = StrictCoherence();
    std::shared_ptr<Block> block;
    try {
        block = std::make_shared<Block>(size, strict_coherence);
    } catch (const std::bad_alloc&) {
        return kOutOfMemory;
    }
    uint64_t device_addr = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A free page between blocks keeps an address just past one block
        // from landing in the next.
        const uint64_t span = ViewMappingLength(size) + PageSize();
        // Written as a subtraction so that the test itself cannot overflow when
        // next_device_address_ is near the limit.
        if (next_device_address_ > kLastDeviceAddress - span) return kOutOfMemory;
        device_addr = next_device_address_;
        try {
            live_.emplace(device_addr, block);
        } catch (const std::bad_alloc&) {
            return kOutOfMemory;
        }
        next_device_address_ += span;
    }
    Counters().live_blocks++;
    Counters().live_bytes += static_cast<int64_t>(size);
    Counters().allocations++;
    out->deviceAddr = device_addr;
    out->hostPtr = block->HostView();
    out->size = size;
    return kOk;
}

// The caller must hold mutex_. An address no longer live is reported as freed if freed_ remembers
// it, else as unknown; a live address with another host pointer is a mismatch.
int32_t BlockRegistry::FindLocked(const qzKRTMemBlock& block,
                                  std::map<uint64_t, std::shared_ptr<Block>>::iterator* found) {
    const auto entry = live_.find(block.deviceAddr);
    if (entry == live_.end()) return freed_.Contains(block.deviceAddr) ? kAlreadyFreed : kUnknownBlock;
    if (entry->second->HostView() != block.hostPtr) return kBlockMismatch;
    *found = entry;
    return kOk;
}

int32_t BlockRegistry::Find(const qzKRTMemBlock& block, std::shared_ptr<Block>* found) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::map<uint64_t, std::shared_ptr<Block>>::iterator entry;
    const int32_t status = FindLocked(block, &entry);
    if (status == kOk) *found = entry->second;
    return status;
}

// The block leaves live_ under the lock, but it lives on through *removed so the caller can still
// check its guards.
int32_t BlockRegistry::Remove(const qzKRTMemBlock& block, std::shared_ptr<Block>* removed) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::map<uint64_t, std::shared_ptr<Block>>::iterator entry;
    const int32_t status = FindLocked(block, &entry);
    if (status != kOk) return status;
    *removed = std::move(entry->second);
    live_.erase(entry);
    // Remembered so that a second free or a later flush reports kAlreadyFreed rather than
    // kUnknownBlock.
    freed_.Remember(block.deviceAddr);
    return kOk;
}

int32_t BlockRegistry::DeviceView(uint64_t device_addr, void** device_ptr, uint64_t* size) {
    std::lock_guard<std::mutex> lock(mutex_);
    // upper_bound gives the first block starting after device_addr, so the one before it is the
    // only block that can contain it.
    auto after = live_.upper_bound(device_addr);
    if (after != live_.begin()) {
        const auto& [start, block] = *std::prev(after);
        const uint64_t offset = device_addr - start;
        // For a block at A of 100 bytes, A+40 gives offset 40 and 60 bytes left, while A+100 falls
        // through; offset 0 also matches a block of size 0.
        if (offset == 0 || offset < block->size()) {
            *device_ptr = block->DeviceView() + offset;
            if (size != nullptr) *size = block->size() - offset;
            return kOk;
        }
    }
    return freed_.Contains(device_addr) ? kAlreadyFreed : kUnknownBlock;
}

BlockRegistry& Blocks() {
    static BlockRegistry* registry = new BlockRegistry;  // leaked: blocks may be freed during exit
    return *registry;
}

namespace {
// Starts strict; a block reads this once, when it is allocated.
std::atomic<bool> strict_coherence{true};
}

bool StrictCoherence() { return strict_coherence.load(std::memory_order_relaxed); }
void SetStrictCoherence(bool strict) { strict_coherence.store(strict, std::memory_order_relaxed); }

}  // namespace qz_krt
