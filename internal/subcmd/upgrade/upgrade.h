// The `upgrade` command tree: the upgrade itself (or, with -d, the download alone), package
// remotes (add-remote, delete-remotes, list-remotes, list-remote-options, update-remote) and the
// package caches (check, clean).
//
//   auto root = std::make_unique<vt::cli::Command>("vantrel");
//   vt::upgrade::AddTo(*root);
#pragma once

#include <string>
#include <vector>

#include "internal/interfaces/interfaces.h"
#include "pkg/cli/cli.h"

namespace vt::upgrade {

// Adds `upgrade` with its subcommands to the root command.
void AddTo(cli::Command& root);

// The remotes as list-remotes prints them: a header, a rule and one row a remote, the columns
// as wide as their longest value up to 64 bytes; "No remote found" without remotes. Passwords
// in URLs are shown as "***".
std::string formatRemoteTable(const std::vector<interfaces::RemoteRepoInfo>& remotes);

}  // namespace vt::upgrade
