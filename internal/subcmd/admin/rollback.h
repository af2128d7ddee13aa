// The rollback command: completes the automatic rollback, promotes a deployment given by ID or
// index, or (with --can-rollback) only tells whether a rollback can be completed.
#pragma once

#include "internal/interfaces/interfaces.h"
#include "pkg/base/json.h"
#include "pkg/cli/cli.h"

namespace vt::admin {

void addRollbackCommand(cli::Command& admin);

// {"version":1} followed by the answer's fields.
Json canRollbackAnswer(const interfaces::CanRollbackResult& r);

}  // namespace vt::admin
