// The root command of vantrel: its flags, the pre-run hook that fixes the settings of a run, the
// immutable-status query, the hidden completion command and the program's start-up.
//
//   int main(int argc, char** argv) { return vt::vantrel::runMain(argc, argv); }
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/cli/cli.h"

namespace vt::vantrel {

inline constexpr const char* kWaitLockEnv = "VANTREL_WAIT_LOCK";
inline constexpr const char* kWaitBootLockEnv = "VANTREL_WAIT_BOOT_LOCK";

// The whole tree: root flags, the command groups, the hidden completion command.
std::unique_ptr<cli::Command> newRootCommand();

// The program: configuration, hook traversal, the tree, execution, exitStatus().
int runMain(int argc, char** argv);
// The status of the program after the tree ran: the error handler's, except that an error
// carrying an ExitStatus (a re-executed run did the work) gives that status and prints nothing.
int exitStatus(const Result<void>& result);

// The persistent pre-run hook of the root.
Result<void> rootPreRun(cli::Command& leaf, const std::vector<std::string>& args);
// The root's action: the usage text, or with --immutable-status the answer line.
Result<void> rootAction(cli::Command& cmd, const std::vector<std::string>& args);

// Booted from an OSTree deployment, outside a chroot, without the writable layer applied.
Result<bool> checkImmutable();

// Called by the wait for the global lock each second; at the first second it asks a running
// automatic refresh, by SIGUSR1, to give up its lowered priority.
void firstWaitCallback(int64_t secondsWaited);

}  // namespace vt::vantrel
