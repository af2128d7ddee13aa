/*
 * Runs the real dpkg-query and dpkg against a small handwritten database that is built anew for
 * each test. The getters with an adminDir parameter are pointed at that directory; the others are
 * tested with it bind-mounted over /var/lib/dpkg. Several checks compare exact error texts, so a
 * changed message in dpkg.cpp or executil.cpp shows up here.
 */
#include "pkg/dpkg/dpkg.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "pkg/mount/nstest/nstest.h"

namespace vt::dpkg {
namespace {

// A small database: installed, multi-arch, unpacked, removed with configuration files left,
// and installed but with the reinstall-required error flag.
constexpr const char* kStatus = R"(Package: good
Status: install ok installed
Maintainer: M <m@example.org>
Architecture: amd64
Version: 1.0-1
Description: x

Package: libtwo
Status: install ok installed
Maintainer: M <m@example.org>
Architecture: amd64
Multi-Arch: same
Version: 2.0
Description: x

Package: libtwo
Status: install ok installed
Maintainer: M <m@example.org>
Architecture: i386
Multi-Arch: same
Version: 2.0
Description: x

Package: unpacked
Status: install ok unpacked
Maintainer: M <m@example.org>
Architecture: all
Version: 3
Description: x

Package: removed
Status: deinstall ok config-files
Maintainer: M <m@example.org>
Architecture: amd64
Version: 4
Config-Version: 4
Description: x

Package: broken
Status: install reinstreq installed
Maintainer: M <m@example.org>
Architecture: amd64
Version: 5
Description: x
)";

// Builds the database under a temporary directory: admin_ is what the tests pass as adminDir, and
// dir_ is the parent that is removed afterwards with everything the test added.
class DpkgTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = nstest::makeTempDir("vt-dpkg");
        admin_ = dir_ + "/admin";
        std::filesystem::create_directories(admin_ + "/info");
        std::filesystem::create_directories(admin_ + "/updates");
        std::ofstream(admin_ + "/status") << kStatus;
        // Makes i386 known beside amd64; the foreign architecture test expects to read it back.
        std::ofstream(admin_ + "/arch") << "amd64\ni386\n";
        // The two newlines at the end check that parseListFile trims the whole text and returns no
        // empty last line.
        std::ofstream(admin_ + "/info/good.list") << "/.\n/usr\n/usr/bin/good\n\n";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string dir_, admin_;
};

// The libtwo names carry an architecture because the package is "Multi-Arch: same"; "good" is
// printed bare. The unpacked, removed and broken packages must be missing.
TEST_F(DpkgTest, InstalledPackagesOnlyFullyInstalledWithoutErrorFlag) {
    auto names = getSysInstalledPackages(admin_);
    ASSERT_TRUE(names) << names.error().text();
    EXPECT_EQ(*names, (std::vector<std::string>{"good", "libtwo:amd64", "libtwo:i386"}));
}

// The same database gives six entries here against three above, since this query does not look at
// the status. The key always has the architecture, even for "good".
TEST_F(DpkgTest, PackagesInfoListsEveryState) {
    auto info = getInstalledPackagesInfo(admin_);
    ASSERT_TRUE(info) << info.error().text();
    EXPECT_EQ(*info, (std::map<std::string, std::string>{{"broken:amd64", "5"},
                                                         {"good:amd64", "1.0-1"},
                                                         {"libtwo:amd64", "2.0"},
                                                         {"libtwo:i386", "2.0"},
                                                         {"removed:amd64", "4"},
                                                         {"unpacked:all", "3"}}));
}

TEST_F(DpkgTest, QueryFailuresCarryTheCommand) {
    std::filesystem::create_directories(dir_ + "/bad");
    // The missing colon after the field name is a syntax error in the status file, so dpkg-query
    // exits with 2.
    std::ofstream(dir_ + "/bad/status") << "Package good\n";
    auto r = getSysInstalledPackages(dir_ + "/bad");
    ASSERT_FALSE(r);
    // One prefix comes from getSysInstalledPackages, the next from query and the rest from the
    // command runner. The newline within the format appears unescaped in the command. Only the
    // start is compared, as dpkg's own words follow.
    std::string want = "failed to get dpkg list: failed to execute dpkg-query command: command { /usr/bin/dpkg-query --admindir " +
                       dir_ + "/bad -W -f ${db:Status-Abbrev} ${binary:Package}\n } failed, error: exit status 2, stderr: ";
    EXPECT_TRUE(r.error().text().starts_with(want)) << r.error().text();
    EXPECT_NE(r.error().text().find("must be followed by colon"), std::string::npos);
    auto info = getInstalledPackagesInfo(dir_ + "/bad");
    ASSERT_FALSE(info);
    EXPECT_TRUE(info.error().text().starts_with("failed to query installed packages: failed to execute dpkg-query command: "));
}

TEST_F(DpkgTest, ReadListFile) {
    auto lines = readListFile(admin_ + "/info/good.list");
    ASSERT_TRUE(lines) << lines.error().text();
    EXPECT_EQ(*lines, (std::vector<std::string>{"/.", "/usr", "/usr/bin/good"}));
    std::ofstream(admin_ + "/info/empty.list") << "";
    // An empty file yields one empty line, which callers have to expect.
    EXPECT_EQ(*readListFile(admin_ + "/info/empty.list"), (std::vector<std::string>{""}));
    auto missing = readListFile(admin_ + "/info/none.list");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "failed to read dpkg list file " + admin_ + "/info/none.list: open " + admin_ +
                                          "/info/none.list: no such file or directory");
}

TEST_F(DpkgTest, ArchitecturesOfTheRunningSystem) {
    // Mounting over /var/lib/dpkg needs privileges, so other users skip the test.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to stand the fixture in for /var/lib/dpkg";
    std::string admin = admin_;
    nstest::runInPrivateNamespace([&] {
        // queryPackageArchInfo, getForeignArchs and getArch take no directory, so the fixture has
        // to appear at the default place.
        ASSERT_TRUE(nstest::bindMount(admin, "/var/lib/dpkg", false));
        auto archs = queryPackageArchInfo("libtwo");
        ASSERT_TRUE(archs) << archs.error().text();
        EXPECT_EQ(*archs, (std::vector<std::string>{"amd64", "i386"}));
        auto foreign = getForeignArchs();
        ASSERT_TRUE(foreign) << foreign.error().text();
        EXPECT_EQ(*foreign, (std::vector<std::string>{"i386"}));
        auto native = getArch();
        ASSERT_TRUE(native) << native.error().text();
        // The native architecture depends on the machine that runs the test, so only its presence
        // is checked.
        EXPECT_FALSE(native->empty());
        // A name that the database lacks must come back as an error with exit status 1, not as an
        // empty list.
        auto none = queryPackageArchInfo("not-there");
        ASSERT_FALSE(none);
        EXPECT_TRUE(none.error().text().starts_with("failed to query not-there package info: failed to execute dpkg-query command: command { /usr/bin/dpkg-query -W -f ${Architecture}\n not-there } failed, error: exit status 1, stderr: "))
            << none.error().text();
    });
}

}  // namespace
}  // namespace vt::dpkg
