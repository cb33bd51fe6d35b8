// The pool of freed large views.
#include "view_pool.h"

#include <mutex>
#include <vector>

namespace qz_krt {
namespace {

constexpr size_t kMaxPooledViews = 8;
constexpr size_t kMaxPooledBytes = size_t{512} << 20;

struct PooledView {
    void* base;
    size_t length;
};

struct ViewPool {
    std::mutex mutex;
    std::vector<PooledView> views;
    size_t bytes = 0;
};

// Leaked on purpose: blocks may be freed by Python during interpreter exit,
// after static destructors would have run.
ViewPool& Pool() {
    static ViewPool* pool = new ViewPool();
    return *pool;
}

}  // namespace

void* TakePooledView(size_t length) {
    if (length < kPooledViewMinBytes) return nullptr;
    ViewPool& pool = Pool();
    std::lock_guard<std::mutex> lock(pool.mutex);
    for (auto view = pool.views.begin(); view != pool.views.end(); ++view) {
        if (view->length == length) {
            void* base = view->base;
            pool.bytes -= length;
            pool.views.erase(view);
            return base;
        }
    }
    return nullptr;
}

bool KeepPooledView(void* base, size_t length) {
    if (length < kPooledViewMinBytes) return false;
    ViewPool& pool = Pool();
    std::lock_guard<std::mutex> lock(pool.mutex);
    if (pool.views.size() >= kMaxPooledViews || pool.bytes + length > kMaxPooledBytes) return false;
    pool.views.push_back({base, length});
    pool.bytes += length;
    return true;
}

}  // namespace qz_krt
