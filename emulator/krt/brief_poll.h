// Polling for a moment before going to sleep, as an accelerator driver polls a
// completion register before it waits for an interrupt: a hand-over that
// comes within the budget then costs no sleep and no wake-up, which on a
// virtual machine means no halted CPU to wake. Each turn yields the CPU, so a
// poller never keeps another runnable thread (the one it waits for, say) off
// its CPU.
#ifndef QZ_EMULATOR_KRT_BRIEF_POLL_H
#define QZ_EMULATOR_KRT_BRIEF_POLL_H

#include <chrono>
#include <thread>

namespace qz_krt {

// True as soon as ready() is; false once budget has passed without it.
template <typename Ready>
bool PollBriefly(Ready ready, std::chrono::microseconds budget) {
    if (ready()) return true;
    const auto deadline = std::chrono::steady_clock::now() + budget;
    for (;;) {
        std::this_thread::yield();
        if (ready()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
    }
}

}  // namespace qz_krt

#endif  // QZ_EMULATOR_KRT_BRIEF_POLL_H
