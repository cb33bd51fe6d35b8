// The device addresses of the blocks freed most recently, so that a second
// free of a block reads as a double free rather than as a made-up block. The
// record has a fixed size: a ring of addresses in the order they were freed,
// and an open-addressing index over the ring, both allocated once.
#ifndef QZ_EMULATOR_KRT_FREED_ADDRESSES_H
#define QZ_EMULATOR_KRT_FREED_ADDRESSES_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qz_krt {

class FreedAddresses {
public:
    // How many addresses are remembered: 128 KiB of ring and 256 KiB of index.
    static constexpr size_t kCapacity = size_t{1} << 14;

    // Forgets the oldest address when the record is full. Address 0 is never
    // a device address and is not recorded.
    void Remember(uint64_t address);
    bool Contains(uint64_t address) const;

private:
    // Twice the capacity, a power of two: probes stay short.
    static constexpr size_t kSlots = kCapacity * 2;

    size_t HomeSlot(uint64_t address) const;
    size_t SlotOf(uint64_t address) const;  // kSlots when absent
    void Forget(uint64_t address);

    std::vector<uint64_t> ring_;
    std::vector<uint64_t> slots_;  // 0 marks a free slot
    size_t oldest_ = 0;
    size_t count_ = 0;
};

}  // namespace qz_krt

#endif  // QZ_EMULATOR_KRT_FREED_ADDRESSES_H
