// Cached memory of the emulated accelerator. Every block has a CPU view (the
// hostPtr handed out) and, under strict coherence, a separate accelerator
// view that only flushes bring up to date, so a forgotten flush shows as
// stale bytes. Blocks are known by their device address, taken from the
// emulator's own address space and never reused.
#ifndef QZ_EMULATOR_KRT_MEMORY_BLOCKS_H
#define QZ_EMULATOR_KRT_MEMORY_BLOCKS_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "freed_addresses.h"
#include "qzkrt.h"

namespace qz_krt {

// Largest block: larger requests are refused, which also catches a negative
// byte count passed as an unsigned size.
constexpr uint64_t kMaxBlockSize = uint64_t{8} << 30;
// Every view is followed by at least this many guard bytes (up to the end of
// its last page).
constexpr size_t kMinGuardBytes = 64;
// Only this many bytes at each end of a fresh view are filled with garbage,
// so allocating a large block touches a few pages rather than all of them.
constexpr size_t kGarbageEdgeBytes = 4096;
constexpr unsigned char kHostGarbageByte = 0xCD;
constexpr unsigned char kDeviceGarbageByte = 0xDC;
constexpr unsigned char kGuardByte = 0xFD;
// Device addresses start here: above every user-space address of x86_64 and
// AArch64, so a device address can never be mistaken for a host pointer.
constexpr uint64_t kFirstDeviceAddress = 0x0DE0000000000000ull;

// The memory of one view, returned to the pool or the heap when the owner goes.
// A large view may come from the pool with more memory than asked for; only
// `length` bytes of it are used.
class Mapping {
public:
    Mapping() = default;
    // Throws std::bad_alloc when the host has no memory for it.
    explicit Mapping(size_t length);
    ~Mapping();
    Mapping(Mapping&& other) noexcept;
    Mapping& operator=(Mapping&& other) noexcept;
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;

    unsigned char* data() const { return static_cast<unsigned char*>(base_); }
    size_t length() const { return length_; }
    bool valid() const { return base_ != nullptr; }

private:
    void Release() noexcept;

    void* base_ = nullptr;
    size_t length_ = 0;
    size_t capacity_ = 0;  // of a large view; 0 for a view from the C heap
};

class Block {
public:
    // Throws std::bad_alloc when the host cannot map the views.
    Block(uint64_t size, bool strict_coherence);

    uint64_t size() const { return size_; }
    bool strict() const { return device_.valid(); }
    unsigned char* HostView() const { return host_.data(); }
    unsigned char* DeviceView() const { return strict() ? device_.data() : host_.data(); }

    // Checks the guard bytes of both views; each overwritten guard is
    // reported on standard error, counted, and restored so that one overrun
    // is reported once. Returns true when all guards were intact.
    bool CheckGuards(uint64_t device_addr, const char* operation);

private:
    uint64_t size_;
    Mapping host_;
    Mapping device_;  // not mapped when both views share host_
};

// The live blocks by device address, and the addresses freed lately.
class BlockRegistry {
public:
    // Fills *out on success.
    int32_t Allocate(uint64_t size, qzKRTMemBlock* out);
    // The live block whose device address and host pointer are those of
    // *block, or the status telling why there is none.
    int32_t Find(const qzKRTMemBlock& block, std::shared_ptr<Block>* found);
    // Like Find, and takes the block out of the registry.
    int32_t Remove(const qzKRTMemBlock& block, std::shared_ptr<Block>* removed);
    // The accelerator's view at device_addr, which may lie inside a block.
    int32_t DeviceView(uint64_t device_addr, void** device_ptr, uint64_t* size);

    // Held across fork, so that the child gets the registry unlocked.
    void LockForFork() { mutex_.lock(); }
    void UnlockAfterFork() { mutex_.unlock(); }

private:
    int32_t FindLocked(const qzKRTMemBlock& block, std::map<uint64_t, std::shared_ptr<Block>>::iterator* found);

    std::mutex mutex_;
    std::map<uint64_t, std::shared_ptr<Block>> live_;
    uint64_t next_device_address_ = kFirstDeviceAddress;
    FreedAddresses freed_;
};

BlockRegistry& Blocks();

// Chosen per block at allocation: a block keeps its kind of views for life.
bool StrictCoherence();
void SetStrictCoherence(bool strict);

}  // namespace qz_krt

#endif  // QZ_EMULATOR_KRT_MEMORY_BLOCKS_H
