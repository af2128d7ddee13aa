// What the sources of the in-process repository operations (lib.cpp, prune.cpp) share and the
// public header lib.h does not show.
#pragma once

#include <ostree.h>

#include <string>

#include "pkg/base/error.h"
#include "pkg/ostree/glib.h"

namespace vt::ostree::lib::internal {

// The repository at PATH, opened: its error is the library's, for the caller to wrap.
Result<glib::GObjectPtr<OstreeRepo>> openRepo(const std::string& path);

}  // namespace vt::ostree::lib::internal
