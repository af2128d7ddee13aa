// Conversion of Debian packages into package branches of an OSTree package repository, and
// the upkeep of such repositories: import one .deb, merge the branches of one codename into
// another repository (optionally under another codename), remove one package's branch or every
// branch built from one source package. Progress goes to the plain log on standard error.
//
//   deb2ostree::OstreeManager m;
//   TRY(m.Import("/srv/pool/foo_1.0_amd64.deb", "/srv/repo", "stable", Force::No, Hooks::No, "", ""));
//   TRY(m.Merge("/srv/repo", "stable", "/srv/public", "", Force::No));
//
// The command records (import, merge, pkg, src) belong to no command tree of vantrel; a caller
// attaches them where it wants them.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/cli/cli.h"

namespace vt::deb2ostree {

inline constexpr std::string_view kHookDir = "/var/lib/morlisk/hooks";
inline constexpr std::string_view kFakerootBin = "/usr/bin/fakeroot";
// Branches being merged are pulled as refs of this remote first; no such remote is configured.
inline constexpr std::string_view kTmpRemote = "tmp-remote";
inline constexpr std::string_view kUnpackDirName = "deb-unpack";

enum class Force { No, Yes };
enum class Hooks { No, Yes };

class OstreeManager {
public:
    Result<void> Import(const std::string& debPath, const std::string& repo, const std::string& codename, Force force,
                        Hooks hooks, const std::string& gpgSign, const std::string& gpgHomeDir);
    Result<void> Merge(const std::string& srcRepo, const std::string& fromCodename, const std::string& destRepo,
                       const std::string& toCodename, Force force);
    Result<void> RemovePackage(const std::string& codename, const std::string& name, const std::string& version,
                               const std::string& arch, const std::string& repo);
    Result<void> RemoveSource(const std::string& codename, const std::string& srcName, const std::string& version,
                              const std::string& repo);
};

// The command records, each with its flags and handler.
std::unique_ptr<cli::Command> NewImportCommand();
std::unique_ptr<cli::Command> NewMergeCommand();
std::unique_ptr<cli::Command> NewRemovePkgCommand();
std::unique_ptr<cli::Command> NewRemoveSrcCommand();

// The `pkg` argument name[:architecture]=version.
struct PkgSpec {
    std::string name;
    std::string arch;
    std::string version;
};
PkgSpec parsePkgSpec(std::string_view arg);

}  // namespace vt::deb2ostree
