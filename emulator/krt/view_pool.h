// Freed views of large blocks kept for the next allocation of the same length,
// as an accelerator driver keeps its memory pool: a run that allocates the
// same large blocks every time then pays no page faults and no system calls.
#pragma once

#include <cstddef>

namespace qz_krt {

// Views shorter than this go straight back to the C heap, which already reuses them cheaply.
constexpr size_t kPooledViewMinBytes = size_t{256} << 10;

// A pooled region of exactly `length` bytes, or nullptr when none is kept.
void* TakePooledView(size_t length);
// Keeps a freed region; false when the pool is full and the caller must free it.
bool KeepPooledView(void* base, size_t length);

}  // namespace qz_krt
