// Cleaners of the overlay data directory for leftovers recognised by name: trash entries,
// backups whose source is gone, owner directories left without subdirectories and temporary
// upper directories of an older layout. None fails: every failure is a warning.
//
//   cleanOverlayGarbageDirs(DryRun::No);
//   cleanLegacyTempUpperDirs(std::string(paths::kOverlayDataDir), DryRun::Yes);
#pragma once

#include <functional>
#include <string>

#include "internal/subcmd/admin/gc/cascade.h"

namespace vt::admin {

void cleanOverlayGarbageDirs(DryRun dryRun);
// Visits every entry of every owner directory (a data deploy ID or "layer-*") of `dir`.
void forEachOverlaySubEntry(const std::string& dir,
                            const std::function<void(const std::string& ownerPath, const std::string& name)>& visit);
void cleanTrashDirs(const std::string& dir, DryRun dryRun);
void cleanParentLevelBakDirs(const std::string& dir, DryRun dryRun);
void cleanSubDirBakDirs(const std::string& dir, DryRun dryRun);
void removeChildlessOverlaySubDirs(const std::string& dir, DryRun dryRun);
void cleanLegacyTempUpperDirs(const std::string& dir, DryRun dryRun);

}  // namespace vt::admin
