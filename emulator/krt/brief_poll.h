// Polling for a moment before going to sleep, as an accelerator driver polls a
// completion register before it waits for an interrupt: a hand-over that
// comes within the budget then costs no sleep and no wake-up, which on a
// virtual machine means no halted CPU to wake.
#ifndef QZ_EMULATOR_KRT_BRIEF_POLL_H
#define QZ_EMULATOR_KRT_BRIEF_POLL_H

#include <chrono>

namespace qz_krt {

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// True as soon as ready() is; false once budget has passed without it. The
// poller spins without giving up its CPU: on a busy machine a thread that
// yielded would wait behind others for a whole scheduling slice, while one
// that sleeps and is woken gets the CPU back at once. So the budget is short,
// and a longer wait is left to sleeping.
template <typename Ready>
bool PollBriefly(Ready ready, std::chrono::microseconds budget) {
    if (ready()) return true;
    if (budget.count() <= 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + budget;
    for (;;) {
        CpuRelax();
        if (ready()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
    }
}

}  // namespace qz_krt

#endif  // QZ_EMULATOR_KRT_BRIEF_POLL_H
