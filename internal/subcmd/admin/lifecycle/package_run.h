// Package-manager runs (dpkg, apt, update-initramfs and the like) inside the read-only trees,
// once the command has made them writable: the program runs with the terminal passed through
// and a marker in its environment by which package scripts can tell who runs them, and what it
// changed is followed up: a changed package database arms the merge of modifications, an
// initramfs update brings the kernel store and the boot menu up to date.
//
//   PackageRunSettings s{.asRoot = utils::IsRoot(), .mergeModificationEnabled = cfg.mergeModificationEnabled};
//   return runPackageCommand({"dpkg", "-i", "x.deb"}, s, adminManager());
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/interfaces/interfaces.h"
#include "pkg/base/error.h"

namespace vt::admin {

// The marker every run gets as the last entry of its environment, replacing an inherited one.
inline constexpr std::string_view kRunByMarker = "RUN_BY_VANTREL=1";
// The package database, whose modification time tells whether a run changed the packages.
inline constexpr std::string_view kDpkgStatusFile = "/var/lib/dpkg/status";
// A program named with this suffix sees its name without it as its first argument.
inline constexpr std::string_view kRealSuffix = ".real";
inline constexpr std::string_view kUpdateInitramfs = "update-initramfs";
// The exit status of a program that could not start or was ended by a signal.
inline constexpr int kFailedRunStatus = 255;

struct PackageRunSettings {
    // The checks before and the follow-ups after the run happen only for root, whose trees
    // were remounted; anyone else just runs the program.
    bool asRoot = false;
    // Whether a change of the package database triggers the merge of modifications.
    bool mergeModificationEnabled = false;
};

// The program's name as its first argument: the name without ".real" when it carries it.
std::string packageRunArgv0(const std::string& program);
// Whether a run with that first argument updates the initramfs.
bool isInitramfsRun(const std::string& argv0);

// Sets the file-creation mask to 022 (a warning when it was another), runs args[0] with the
// rest of args and, after a successful run, does the follow-ups (which only log their
// failures). A program that fails, cannot start or dies of a signal gives an error carrying an
// ExitStatus (its exit status, else 255) that the program's entry exits with, printing nothing.
Result<void> runPackageCommand(const std::vector<std::string>& args, const PackageRunSettings& settings,
                               interfaces::AbstractAdminManager& manager);

}  // namespace vt::admin
