// Ring and linear-probing index of freed device addresses.
#include "freed_addresses.h"

#include <new>

namespace qz_krt {

size_t FreedAddresses::HomeSlot(uint64_t address) const {
    // Device addresses are multiples of 64; the multiplier spreads the rest.
    return static_cast<size_t>(((address >> 6) * 0x9E3779B97F4A7C15ull) >> 32) & (kSlots - 1);
}

size_t FreedAddresses::SlotOf(uint64_t address) const {
    if (slots_.empty() || address == 0) return kSlots;
    for (size_t slot = HomeSlot(address);; slot = (slot + 1) & (kSlots - 1)) {
        if (slots_[slot] == address) return slot;
        if (slots_[slot] == 0) return kSlots;
    }
}

bool FreedAddresses::Contains(uint64_t address) const { return SlotOf(address) != kSlots; }

void FreedAddresses::Remember(uint64_t address) {
    if (address == 0 || Contains(address)) return;
    if (slots_.empty()) {
        // Allocated, and touched, at the first free: the record never grows after.
        try {
            ring_.assign(kCapacity, 0);
            slots_.assign(kSlots, 0);
        } catch (const std::bad_alloc&) {
            // Only diagnostics are lost: a later double free reads as unknown.
            ring_.clear();
            slots_.clear();
            return;
        }
    }
    if (count_ == kCapacity) {
        Forget(ring_[oldest_]);
        ring_[oldest_] = address;
        oldest_ = (oldest_ + 1) % kCapacity;
    } else {
        ring_[(oldest_ + count_) % kCapacity] = address;
        ++count_;
    }
    size_t slot = HomeSlot(address);
    while (slots_[slot] != 0) slot = (slot + 1) & (kSlots - 1);
    slots_[slot] = address;
}

// Removal by backward shift: every later entry of the probe run that may not
// stay behind the freed slot moves into it, so lookups never meet a hole
// inside a run.
void FreedAddresses::Forget(uint64_t address) {
    size_t hole = SlotOf(address);
    if (hole == kSlots) return;
    slots_[hole] = 0;
    for (size_t slot = (hole + 1) & (kSlots - 1); slots_[slot] != 0; slot = (slot + 1) & (kSlots - 1)) {
        const size_t home = HomeSlot(slots_[slot]);
        // The entry may stay when its home lies cyclically in (hole, slot].
        const bool stays = hole < slot ? (home > hole && home <= slot) : (home > hole || home <= slot);
        if (stays) continue;
        slots_[hole] = slots_[slot];
        slots_[slot] = 0;
        hole = slot;
    }
}

}  // namespace qz_krt
