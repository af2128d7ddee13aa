#include "pkg/base/guard.h"

namespace vt {

void CleanupStack::run() {
    while (!steps_.empty()) {
        Entry e = std::move(steps_.back());
        steps_.pop_back();
        Result<void> r;
        try {
            r = e.step();
        } catch (...) {
            r = errorf("clean-up step threw");
        }
        if (!r && sink_) sink_(e.what, r.error());
    }
}

}  // namespace vt
