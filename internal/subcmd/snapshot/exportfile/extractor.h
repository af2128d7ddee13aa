// The export file's extractor: the archive's entries into their trees, beneath each tree without links.
#pragma once

#include <archive.h>

#include <memory>

#include "internal/subcmd/snapshot/exportfile/exportfile.h"
#include "internal/subcmd/snapshot/exportfile/stream.h"
#include "pkg/base/error.h"

namespace vt::snapshot::detail {

struct ArchiveReadFree {
    void operator()(struct archive* a) const { archive_read_free(a); }
};
using ArchiveReader = std::unique_ptr<struct archive, ArchiveReadFree>;

// Extracts every entry of the open archive `a` into the tree of `targets` its name falls in
// (see resolveTarPath); an entry outside every tree or of an unsupported type is skipped with a
// warning, one that would lead out of its tree or through a link fails. `source` is the
// stream `a` reads, asked whether it ended before the archive's end marker.
Result<void> extractArchive(struct archive* a, const TreeTable& targets, TarStreamIn* source);

}  // namespace vt::snapshot::detail
