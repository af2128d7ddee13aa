// The deployment engine of the administration component: the status list and its placements,
// the commit of a pending list together with the boot menu, the deployment refs, progress
// lines, the marks of a deployment, shared file helpers, the configuration lookup and the
// merge-cache record. Every later part of the component builds on it.
//
//   StatusCommit tx = TRY(StatusCommit::place(newID, {interfaces::DeployPushFront}));
//   TRY(tx.createRefs());
//   TRY(tx.commitMenu());
//   tx.cleanOtherMajors();
#pragma once

#include "internal/subcmd/admin/engine/commit.h"
#include "internal/subcmd/admin/engine/config.h"
#include "internal/subcmd/admin/engine/helpers.h"
#include "internal/subcmd/admin/engine/marks.h"
#include "internal/subcmd/admin/engine/merge_cache.h"
#include "internal/subcmd/admin/engine/paths.h"
#include "internal/subcmd/admin/engine/progress.h"
#include "internal/subcmd/admin/engine/refs.h"
#include "internal/subcmd/admin/engine/status.h"
