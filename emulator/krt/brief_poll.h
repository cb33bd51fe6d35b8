// Polling for a moment before going to sleep, as an accelerator driver polls a
// completion register before it waits for an interrupt: a hand-over that
// comes within the budget then costs no sleep and no wake-up, which on a
// virtual machine means no halted CPU to wake.
#ifndef QZ_EMULATOR_KRT_BRIEF_POLL_H
#define QZ_EMULATOR_KRT_BRIEF_POLL_H

#include <chrono>
#include <thread>

namespace qz_krt {

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// True as soon as ready() is; false once budget has passed without it. The
// first microseconds spin, which catches a hand-over that is nearly done
// without a system call. After that every turn yields the CPU: with two or
// three busy threads of one program on a small machine, a poller that kept
// its CPU would hold off the very thread it waits for. Budgets stay short, as
// on a machine busy with other programs a yield can cost a whole scheduling
// slice; longer waits are left to sleeping.
template <typename Ready>
bool PollBriefly(Ready ready, std::chrono::microseconds budget) {
    constexpr std::chrono::microseconds kSpin{5};
    if (ready()) return true;
    if (budget.count() <= 0) return false;
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + budget;
    for (auto now = start; now < deadline; now = std::chrono::steady_clock::now()) {
        if (now - start < kSpin) {
            CpuRelax();
        } else {
            std::this_thread::yield();
        }
        if (ready()) return true;
    }
    return false;
}

}  // namespace qz_krt

#endif  // QZ_EMULATOR_KRT_BRIEF_POLL_H
