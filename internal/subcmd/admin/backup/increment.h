// The incremental layer of a snapshot: what the booted deployment's modification layers add on
// top of its base commits, gathered into one directory (etc, opt and usr merged, the kernels of
// /boot, the list of sockets that a commit cannot carry) and committed to the data repository
// on the snapshot branch followed by "-increment".
//
//   bootedEnvInfo env = TRY(getBootedEnvInfo());
//   auto opt = TRY(deploycfg::ResolveOptRefs(env.BootedDataDeployID, {}, env.BootedFullCfg));
//   std::string commit = TRY(incrementalBackup("snapshot/" + id, env, opt));
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/deploycfg/deploycfg.h"
#include "internal/subcmd/admin/gc/detail.h"
#include "pkg/base/error.h"

namespace vt::admin {

// The booted deployment's environment.
struct bootedEnvInfo {
    deployConfig Cfg;                  // live layer references, Replace and OptSharedAcrossDeploys
    std::string BootedDataDeployID;
    std::string SysDeployID;           // from the booted checkout's ostree-parent file
    std::string DataCommitID;          // commit part of BootedDataDeployID
    std::string SysCommitID;           // commit part of SysDeployID
    deploycfg::Config BootedFullCfg;   // the booted deployment's configuration file
    std::string SysDeployDir;          // /sysroot/ostree/deploy/orvane/deploy/<SysDeployID>
};

// The directories an incremental layer merges apart from /opt: "etc", "usr".
const std::vector<std::string>& snapshotSysOverlayDirs();

// The branch and subject suffixes of an increment commit.
inline constexpr std::string_view kIncrementRefSuffix = "-increment";
inline constexpr std::string_view kIncrementSubjectSuffix = " incremental backup";

Result<bootedEnvInfo> getBootedEnvInfo();

// Fills the existing directory `outputDir` with the booted deployment's incremental layer.
// Nothing is written through a symbolic link, and no file that shares its inode with a layer
// or a repository object is written in place.
Result<void> prepareIncrementalLayer(const std::string& outputDir, const bootedEnvInfo& env,
                                     const deploycfg::OptRefsResolution& optRefs);

enum class LinkSpeedup { No, Yes };

// Makes the layer of `dir` ready (kernels, whiteouts) and commits it, consuming it, on
// `snapshotBranch` + "-increment" of the data repository. The new commit.
Result<std::string> incrementalBackupAux(const std::string& snapshotBranch, const std::string& dir,
                                         LinkSpeedup linkSpeedup);

// prepareIncrementalLayer in a fresh temporary directory under /persistent/ostree/data, then the
// commit of incrementalBackupAux on it (the layer is ready already). The new commit.
Result<std::string> incrementalBackup(const std::string& snapshotBranch, const bootedEnvInfo& env,
                                      const deploycfg::OptRefsResolution& optRefs);

}  // namespace vt::admin
