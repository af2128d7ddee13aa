// The merge-modification trigger on a running system whose /usr and /opt overlays are mounted
// as the boot process mounts them: the hard-linked backups beside a shared lower layer or
// another deployment's layers, the mark, the second call and no lower layer.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/subcmd/admin/engine/marks.h"
#include "internal/subcmd/admin/gc/gc_testing.h"
#include "internal/subcmd/admin/lifecycle/manager.h"
#include "internal/subcmd/admin/lifecycle/merge_trigger.h"
#include "pkg/file/file.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vt::admin {
namespace {

using testing::Deployment;
using testing::GcInstallation;
using testing::exists;
using testing::layerDir;
using testing::overlayDir;

const std::string L1 = "a1a1a1a1a1a1a1a1";

// Looks at the entry itself without following a link, and gives 0 when lstat fails. Two missing
// files would therefore compare equal, so a caller has to make sure that one of them exists.
ino_t inode(const std::string& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Equal inode numbers show that the backup's file is a hard link, as a real copy would have an
// inode of its own. The existence check comes first because two failed lookups would both give 0.
// file is relative to dir.
void expectLinkedBackup(const std::string& dir, const std::string& file) {
    SCOPED_TRACE(dir);
    ASSERT_TRUE(exists(path::join(dir + ".bak", file)));
    EXPECT_EQ(inode(path::join(dir + ".bak", file)), inode(path::join(dir, file)));
}

// Covers the "usr" name, whose etc sibling is found beside it in the same layer, together with an
// opt lower layer. The first call goes through the facade, the second straight to the function.
TEST(MergeTrigger, BacksUpASharedLowerLayerOnce) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    EXPECT_EQ(nstest::runInPrivateNamespace([] {
                  GcInstallation inst;
                  Deployment a = inst.make('a', {.Upper = "default", .Lower = L1});
                  inst.layer(L1);
                  // An older attempt's backup is replaced.
                  ASSERT_TRUE(nstest::makeDirs(path::join(layerDir(L1), "usr.bak")));
                  // The layer's own usr has no such file, so it can only disappear if the old
                  // backup is removed before the new copy is made, not merged with it.
                  ASSERT_TRUE(nstest::writeFile(path::join(layerDir(L1), "usr.bak/stale"), "old"));
                  // Bait for the cleaning of trash directories, which runs before the backups.
                  ASSERT_TRUE(nstest::makeDirs(path::join(overlayDir(a.id), "x.trash")));
                  inst.bootLive(a, path::join(layerDir(L1), "usr"), path::join(layerDir(L1), "opt"));
                  inst.writeList({a.id}, "");

                  auto r = NewManager().TriggerMergeModification();
                  ASSERT_TRUE(r) << r.error().text();
                  for (auto sub : {"usr", "etc", "opt"}) expectLinkedBackup(path::join(layerDir(L1), sub), "f");
                  EXPECT_FALSE(exists(path::join(layerDir(L1), "usr.bak/stale")));
                  EXPECT_FALSE(exists(path::join(overlayDir(a.id), "x.trash")));
                  EXPECT_TRUE(isTriggeredMergeModification(a.id));

                  // Once per deployment: a second call makes no backup.
                  ASSERT_TRUE(file::removeAll(path::join(layerDir(L1), "usr.bak")));
                  // With the first backup deleted by hand, a repeated one would show up again. The
                  // mark from the first call makes this call succeed and return before it reaches
                  // any backup.
                  ASSERT_TRUE(triggerMergeModification());
                  EXPECT_FALSE(exists(path::join(layerDir(L1), "usr.bak")));
              }),
              0);
}

// b's lower layer is a's own layers; without an opt lower layer b's checkout /opt is copied.
TEST(MergeTrigger, BacksUpAnotherDeploymentsLayers) {
    // Covers the "usr-upper" name, which has to lead to "etc-upper" and not to "etc".
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    EXPECT_EQ(nstest::runInPrivateNamespace([] {
                  GcInstallation inst;
                  Deployment a = inst.make('a');
                  Deployment b = inst.make('b', {.Upper = "default", .Lower = "default:" + a.id, .OptLower = "none"});
                  ASSERT_TRUE(nstest::writeFile(path::join(b.checkout(), "opt/app"), "app"));
                  // The /usr overlay is mounted with a's upper directory as its lower one,
                  // matching the Lower value given to b above.
                  inst.bootLive(b, path::join(overlayDir(a.id), "usr-upper"));
                  inst.writeList({b.id, a.id}, "");
                  auto r = triggerMergeModification();
                  ASSERT_TRUE(r) << r.error().text();
                  // The backups land in a's overlay directory, beside the layers they copy, while
                  // the mark checked below belongs to b, the booted deployment.
                  expectLinkedBackup(path::join(overlayDir(a.id), "usr-upper"), "changed");
                  expectLinkedBackup(path::join(overlayDir(a.id), "etc-upper"), "changed");
                  expectLinkedBackup(path::join(b.checkout(), "opt"), "app");
                  EXPECT_TRUE(isTriggeredMergeModification(b.id));
              }),
              0);
}

// The early return must come before the cleaning as well as before the backups and the mark.
TEST(MergeTrigger, WithoutALowerLayerNothingHappens) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    EXPECT_EQ(nstest::runInPrivateNamespace([] {
                  GcInstallation inst;
                  Deployment a = inst.make('a', {.Upper = "default", .Lower = "none"});
                  // The cleaning would remove this directory, so the tree comparison below also
                  // fails if the cleaning runs too early.
                  ASSERT_TRUE(nstest::makeDirs(path::join(overlayDir(a.id), "x.trash")));
                  inst.bootLive(a);
                  inst.writeList({a.id}, "");
                  // Taken after the boot and the status list are set up, so a difference can only
                  // come from the trigger.
                  auto before = testing::treeOf({std::string(kOverlayDataDir), a.checkout()});
                  auto r = triggerMergeModification();
                  ASSERT_TRUE(r) << r.error().text();
                  EXPECT_FALSE(isTriggeredMergeModification(a.id));
                  EXPECT_EQ(testing::treeOf({std::string(kOverlayDataDir), a.checkout()}), before);
              }),
              0);
}

// Tests the backup step by itself on plain directories, with no deployment involved.
TEST(MergeTrigger, BackupSubDirReplacesAndCleansUp) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    EXPECT_EQ(nstest::runInPrivateNamespace([] {
                  ASSERT_TRUE(nstest::mountTmpfs("/tmp"));
                  // A file one level down shows that the copy descends into subdirectories and
                  // links the files there.
                  ASSERT_TRUE(nstest::makeDirs("/tmp/d/sub"));
                  ASSERT_TRUE(nstest::writeFile("/tmp/d/sub/f", "x"));
                  // A file where the backup goes is replaced as well.
                  ASSERT_TRUE(nstest::writeFile("/tmp/d.bak", "not a dir"));
                  ASSERT_TRUE(backupSubDir("/tmp/d"));
                  expectLinkedBackup("/tmp/d", "sub/f");
                  // The parent /tmp exists, so the failure comes from copying a missing source.
                  // The error names both paths, and no half-made backup may remain.
                  auto missing = backupSubDir("/tmp/missing");
                  ASSERT_FALSE(missing);
                  EXPECT_TRUE(missing.error().text().starts_with("failed to link /tmp/missing to /tmp/missing.bak: "))
                      << missing.error().text();
                  EXPECT_FALSE(exists("/tmp/missing.bak"));
              }),
              0);
}

}  // namespace
}  // namespace vt::admin
