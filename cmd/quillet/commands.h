// The command tree of quillet and its entry.
//
//   int main(int argc, char** argv) { return vt::quillet::runMain(argc, argv); }
#pragma once

#include <memory>

#include "pkg/cli/cli.h"

namespace vt::quillet {

// The root command with gen, rm, clean, enable, disable, list and wrap attached.
std::unique_ptr<cli::Command> buildRootCommand();

// Loads the configuration, creates the logger, compiles the unit-file patterns, runs the command
// line and gives the exit status (a successful `wrap` does not return).
int runMain(int argc, char** argv);

}  // namespace vt::quillet
