// One merge as a process of its own, for the merge benchmark: merge_step MODE B C.
//
// It links nothing but the merger, and statically where the build allows it, so that its start
// costs what a small tool's start costs and the benchmark times the merge rather than the loading
// of shared libraries.
#include <cstdio>
#include <string>

#include "internal/overlay/overlay.h"

using namespace vt;

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: merge_step HardLink|Copy|Move B C\n");
        return 2;
    }
    std::string m = argv[1];
    overlay::MergeMode mode = m == "HardLink" ? overlay::MergeMode::HardLink
                              : m == "Copy"   ? overlay::MergeMode::Copy
                              : m == "Move"   ? overlay::MergeMode::Move
                                              : overlay::MergeMode::None;
    auto merger = overlay::Merger::NewMerger("", argv[2], argv[3], mode);
    if (!merger) {
        std::fprintf(stderr, "merge_step: %s\n", merger.error().text().c_str());
        return 1;
    }
    auto r = merger->Merge();
    if (!r) {
        std::fprintf(stderr, "merge_step: %s\n", r.error().text().c_str());
        return 1;
    }
    return 0;
}
