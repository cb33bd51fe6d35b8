// The task and memory runtime across fork(). Without this a child process
// inherited a scheduler whose four cores existed only in the parent: every
// task it submitted stayed queued and every wait hung. Now the locks that
// cores and callers take are held across the fork, so the child gets them
// unlocked, and the child's scheduler starts new cores at its first
// submission; tasks the parent had in flight fail their wait in the child
// with kTaskLostInFork.
#include <pthread.h>

#include "failure_injection.h"
#include "memory_blocks.h"
#include "task_records.h"
#include "task_scheduler.h"
#include "view_pool.h"

namespace qz_krt {
namespace {

// Taken in the order the runtime nests them (the scheduler's lock around the
// records'); the registry of blocks and the view pool are never held while
// taking another, and the armed failures' lock is taken under any of them.
void LockBeforeFork() {
    Scheduler().LockForFork();
    LockTaskRecordsForFork();
    Blocks().LockForFork();
    LockViewPoolForFork();
    LockFailureArmsForFork();
}

void UnlockOthers() {
    UnlockFailureArmsAfterFork();
    Blocks().UnlockAfterFork();
    UnlockTaskRecordsAfterFork();
    Scheduler().UnlockAfterFork();
}

void UnlockInParent() {
    UnlockViewPoolInParent();
    UnlockOthers();
}

void UnlockInChild() {
    Scheduler().RestartInForkedChild();
    RestartViewPoolInForkedChild();
    UnlockOthers();
}

[[maybe_unused]] const bool kForkHandlersInstalled = pthread_atfork(LockBeforeFork, UnlockInParent, UnlockInChild) == 0;

}  // namespace
}  // namespace qz_krt
