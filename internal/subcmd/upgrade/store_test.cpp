// The package store's readers in a throwaway root: checkouts, remote summaries, the system
// package list and the ref check.
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/subcmd/upgrade/remote/remote.h"
#include "internal/subcmd/upgrade/store/store.h"
#include "internal/subcmd/upgrade/testutil.h"
#include "pkg/file/file.h"
#include "pkg/ostree/ostree.h"

namespace vt::upgrade {
namespace {

using namespace testutil;

class Store : public UpgradeRootTest {};

TEST_F(Store, CheckoutSummariesPackagesAndRefs) {
    nstest::runInPrivateNamespace([&] {
        enterUpgradeRoot(root_);
        const std::string sys = "/sysroot/ostree/repo", ref = "bookworm/libc6/2.36-9/amd64";
        ASSERT_TRUE(nstest::makeDirs("/tmp/tree/usr/lib") && nstest::writeFile("/tmp/tree/usr/lib/libc.so", "elf"));
        mustRun({"ostree", "commit", "--repo=" + sys, "--branch=" + ref, "--tree=dir=/tmp/tree", "--owner-uid=0",
                 "--owner-gid=0", "--no-xattrs"});

        const std::string dir = checkoutDirOf(sys);
        EXPECT_EQ(dir, "/sysroot/ostree/debtree/packages");
        ASSERT_TRUE(file::mkdirAll(dir, 0755));
        ASSERT_TRUE(CheckoutPkg(sys, ref, "libc6:amd64", "2.36-9", "amd64", dir));
        EXPECT_EQ(nstest::readFile(dir + "/libc6_2.36-9_amd64.deb/usr/lib/libc.so"), "elf");
        EXPECT_FALSE(file::lstatPath(dir + "/libc6_2.36-9_amd64.deb.tmp"));
        // An existing checkout is kept: a missing ref would fail if ostree ran.
        ASSERT_TRUE(CheckoutPkg(sys, "bookworm/none/1/amd64", "libc6", "2.36-9", "amd64", dir));
        // A non-empty leftover of an interrupted checkout stops the next one.
        ASSERT_TRUE(nstest::makeDirs(dir + "/x_1_amd64.deb.tmp/sub"));
        auto stuck = CheckoutPkg(sys, ref, "x", "1", "amd64", dir);
        ASSERT_FALSE(stuck);
        EXPECT_TRUE(stuck.error().text().starts_with("failed to remove tmp file " + dir + "/x_1_amd64.deb.tmp: "))
            << stuck.error().text();
        ASSERT_TRUE(nstest::writeFile(dir + "/y_1_amd64.deb.tmp", "left over"));
        ASSERT_TRUE(CheckoutPkg(sys, ref, "y", "1", "amd64", dir));
        EXPECT_EQ(nstest::readFile(dir + "/y_1_amd64.deb/usr/lib/libc.so"), "elf");

        EXPECT_TRUE(IsValidOstreeRef(sys, ref));
        EXPECT_FALSE(IsValidOstreeRef(sys, "bookworm/none/1/amd64"));

        // No remotes: an empty answer, not an error.
        auto none = GetRepoRemoteSummary(sys);
        ASSERT_TRUE(none) << none.error().text();
        EXPECT_EQ(none->RepoDir, "");
        EXPECT_TRUE(none->Summaries.empty());
        // A remote whose summary cannot be fetched is left out.
        ASSERT_TRUE(ostreeAddRemote(sys, "gone", {{"url", "http://127.0.0.1:9/r"}, {"gpg-verify", "false"}}));
        captureStdout([&] {
            auto some = GetRepoRemoteSummary(sys);
            ASSERT_TRUE(some) << some.error().text();
            EXPECT_EQ(some->RepoDir, sys);
            EXPECT_TRUE(some->Summaries.empty());
        });

        // The booted system deployment's own database decides the repository.
        const std::string id = std::string(64, 'a') + ".0";
        // /usr is the host's, read-only: the parent file goes into an overlay.
        writableOverlay("/usr/share");
        ASSERT_TRUE(nstest::makeDirs("/usr/share/vantrel/state"));
        ASSERT_TRUE(nstest::writeFile("/usr/share/vantrel/state/ostree-parent", id + "\n"));
        std::string db = "/sysroot/ostree/deploy/orvane/deploy/" + id + "/usr/lib/dpkg/var";
        ASSERT_TRUE(nstest::makeDirs(db + "/info"));
        ASSERT_TRUE(nstest::writeFile(db + "/status", "Package: libc6\nStatus: install ok installed\nArchitecture: amd64\n"
                                                      "Version: 2.36-9\nMaintainer: t <t@example.org>\nDescription: c\n\n"));
        auto pkgs = getSysrootPackages();
        ASSERT_TRUE(pkgs) << pkgs.error().text();
        EXPECT_EQ(*pkgs, (std::map<std::string, std::string>{{"libc6:amd64", "2.36-9"}}));
        EXPECT_EQ(repoOfPackage(*pkgs, "libc6", "amd64"), sys);
        EXPECT_EQ(repoOfPackage(*pkgs, "libc6", "i386"), "/persistent/ostree/repo");
    });
}

}  // namespace
}  // namespace vt::upgrade
