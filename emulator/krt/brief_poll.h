// Polling for a moment before going to sleep, as an accelerator driver polls a
// completion register before it waits for an interrupt: a hand-over that
// comes within the budget then costs no sleep and no wake-up, which on a
// virtual machine means no halted CPU to wake.
#ifndef QZ_EMULATOR_KRT_BRIEF_POLL_H
#define QZ_EMULATOR_KRT_BRIEF_POLL_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace qz_krt {

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Until when (steady clock, nanoseconds) polling is off because the machine
// was found busy.
inline std::atomic<int64_t>& PollingPausedUntil() {
    static std::atomic<int64_t> paused_until{0};
    return paused_until;
}

// True as soon as ready() is; false once budget has passed without it. The
// first microseconds spin, which catches a hand-over that is nearly done
// without a system call. After that every turn yields the CPU: with two or
// three busy threads of one program on a small machine, a poller that kept
// its CPU would hold off the very thread it waits for. On a machine busy with
// other programs, though, a yield hands the CPU to one of them for a whole
// scheduling slice, which costs far more than the sleep it was to save: a
// yield that took that long turns polling off for a while, and waits are left
// to sleeping, from which a woken thread gets its CPU back at once.
template <typename Ready>
bool PollBriefly(Ready ready, std::chrono::microseconds budget) {
    using Clock = std::chrono::steady_clock;
    constexpr std::chrono::microseconds kSpin{5};
    constexpr std::chrono::microseconds kYieldGivenAway{50};
    constexpr std::chrono::milliseconds kBusyPause{100};
    if (ready()) return true;
    const auto start = Clock::now();
    const int64_t start_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count();
    if (budget.count() <= 0 || start_ns < PollingPausedUntil().load(std::memory_order_relaxed)) return false;
    const auto deadline = start + budget;
    for (auto now = start; now < deadline;) {
        if (now - start < kSpin) {
            CpuRelax();
            now = Clock::now();
        } else {
            std::this_thread::yield();
            const auto after = Clock::now();
            if (after - now > kYieldGivenAway) {
                const auto resume = after + kBusyPause;
                PollingPausedUntil().store(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(resume.time_since_epoch()).count(),
                    std::memory_order_relaxed);
                return ready();
            }
            now = after;
        }
        if (ready()) return true;
    }
    return false;
}

}  // namespace qz_krt

#endif  // QZ_EMULATOR_KRT_BRIEF_POLL_H
