// The modification layers over time: the refresh that folds them into a new base, the
// automatic refresh with its priority restore, and the layers' size statistics.
#pragma once

namespace vt::admin {

}  // namespace vt::admin
