// Keeps a freshly initialised model set from outliving a failed construction.
#pragma once

#include "qzdnn.h"

// The destructor of QZ_QZMRuntime runs only for a fully built object, so a
// loading step that fails after qzDNNInitializeFromFiles succeeded would
// otherwise leave the whole set loaded on the accelerator. The guard releases
// the set unless construction reaches Commit().
class ModelSetReleaseGuard {
public:
    explicit ModelSetReleaseGuard(qzDNNModelSetHandle& handle) : handle_(handle) {}
    ModelSetReleaseGuard(const ModelSetReleaseGuard&) = delete;
    ModelSetReleaseGuard& operator=(const ModelSetReleaseGuard&) = delete;

    ~ModelSetReleaseGuard() {
        if (!committed_ && handle_ != nullptr) {
            qzDNNRelease(handle_);  // status ignored: nothing more can be done while failing
            handle_ = nullptr;
        }
    }

    // The object is complete: from now on its destructor owns the set.
    void Commit() { committed_ = true; }

private:
    qzDNNModelSetHandle& handle_;
    bool committed_ = false;
};
