// Garbage collection of deployments: the deployment details it weighs, the overlay-directory
// cleaners, stale refs and refs-only pruning, and the cascade that removes what the status list
// and the booted deployment no longer reference; with the debug reports built on them.
#pragma once

#include "internal/subcmd/admin/gc/cascade.h"
#include "internal/subcmd/admin/gc/cleaners.h"
#include "internal/subcmd/admin/gc/detail.h"
#include "internal/subcmd/admin/gc/modified.h"
#include "internal/subcmd/admin/gc/stale_refs.h"
