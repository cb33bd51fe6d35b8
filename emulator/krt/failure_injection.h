// Armed failures (qzEmuArmFailure and qzEmuFailurePoint): what the task and
// memory runtime's fork handlers need of them.
#ifndef QZ_EMULATOR_KRT_FAILURE_INJECTION_H
#define QZ_EMULATOR_KRT_FAILURE_INJECTION_H

namespace qz_krt {

// Held across fork, so that the child gets the arms unlocked and whole. The
// lock is a leaf (nothing is taken while it is held, and every operation may
// take it under its own locks), so it is taken after every other lock.
void LockFailureArmsForFork();
void UnlockFailureArmsAfterFork();

}  // namespace qz_krt

#endif  // QZ_EMULATOR_KRT_FAILURE_INJECTION_H
