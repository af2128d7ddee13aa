/*
 * Builds small throwaway system trees and checks what the sysinfo functions report about them. The
 * fixture gives a test an empty tree at root_; the test puts files or links into it, then asks for
 * the record. A second directory outside the tree holds recognisable values, so a read that
 * escapes shows up in the result. Table tests rewrite or reset the tree before a row runs. The
 * last test asks the running system and compares with a direct read of its release files.
 */
#include "pkg/sysinfo/sysinfo.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace vt::sysinfo {

// It must stand in vt::sysinfo itself: GoogleTest finds PrintTo by argument-dependent lookup,
// which does not look into the unnamed namespace below. The int() casts are needed because a
// uint8_t is streamed as a character, so edition 9 would print as a tab.
void PrintTo(const SystemInfo& i, std::ostream* os) {
    *os << "{SystemName=" << i.SystemName << " DistroClass=" << int(i.DistroClass) << " EditionType=" << int(i.EditionType)
        << " MajorVersion=" << i.MajorVersion << " MinorVersion=" << i.MinorVersion << " Build=" << i.Build
        << " ReleaseVersionID=" << i.ReleaseVersionID << " ReleaseID=" << i.ReleaseID << " IsOwnDistro=" << i.IsOwnDistro
        << "}";
}

namespace {

class TreeTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vt-sysinfo-XXXXXX").string();
        // mkdtemp writes the chosen name over the XXXXXX in tmpl, so root_ is taken afterwards. If
        // this fails, GoogleTest skips the test body.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        std::filesystem::create_directories(root_ + "/etc");
        std::filesystem::create_directories(root_ + "/usr/lib");
    }
    void TearDown() override {
        std::filesystem::remove_all(root_);
        if (!outside_.empty()) std::filesystem::remove_all(outside_);
    }
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // the next call reads it. Parent directories are not created here.
    void put(const std::string& rel, const std::string& content) { std::ofstream(root_ + rel) << content; }
    void link(const std::string& target, const std::string& rel) {
        // symlink() refuses a name that is taken, so whatever stands there goes first; for "/etc"
        // that is the whole directory.
        std::filesystem::remove_all(root_ + rel);
        ASSERT_EQ(::symlink(target.c_str(), (root_ + rel).c_str()), 0) << rel;
    }
    // An empty tree again: etc and usr/lib only.
    void freshTree() {
        // A row may have left etc as a link to outside_ + "/etc"; remove_all removes the link
        // without descending, so the outside files survive for the next row.
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_ + "/etc");
        std::filesystem::create_directories(root_ + "/usr/lib");
    }
    // Files beside the tree, outside it, whose values must never show up in what the tree says.
    void makeOutside() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vt-sysinfo-host-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        outside_ = tmpl;
        std::filesystem::create_directories(outside_ + "/etc");
        // Filled at both levels, so that a link to a single file and a link in place of the whole
        // etc would each find something to leak.
        for (const std::string& dir : {outside_, outside_ + "/etc"}) {
            std::ofstream(dir + "/os-release") << "ID=hostleak\nVERSION_ID=666\n";
            std::ofstream(dir + "/lsb-release") << "DISTRIB_ID=hostleak\nDISTRIB_RELEASE=666\n";
            std::ofstream(dir + "/os-version") << "[Version]\nSystemName=HostLeak\nMajorVersion=66\nMinorVersion=6\n"
                                                  "OsBuild=11152.666\n";
        }
    }
    // From root_ + "/etc" up past the filesystem's root, whatever the depth of the temporary directory.
    static std::string climb() {
        // ".." at the filesystem's root stays there, so extra steps do no harm: from /tmp/x/etc
        // three reach "/" and the other 29 change nothing.
        std::string up;
        for (int i = 0; i < 32; ++i) up += "../";
        return up;
    }
    void osVersion(const std::string& build, const std::string& extra = "") {
        // The two names differ to show which key was used. The extra lines follow OsBuild and so
        // still belong to the section Version.
        put("/etc/os-version", "[Version]\nSystemName=Orvane\nSystemName[en_US]=Orvane Desktop\nMajorVersion=25\n"
                               "MinorVersion=1010\nOsBuild=" + build + "\n" + extra);
    }

    std::string root_;
    std::string outside_;
};

TEST_F(TreeTest, BuildCodeDecoding) {
    struct Case {
        std::string build;
        std::string id;
        uint8_t distroClass;
        uint8_t edition;
        std::string buildText;
    };
    // The second character gives the class: 11152 is 1, 120A2 is 2, 15102 falls to 0. The class
    // also depends on the ID, so 11152.107 under debian has class 0 but keeps edition 9 and build
    // 107. Four or six characters before the dot, a lowercase letter or a missing dot leave both
    // numbers 0 and Build empty, while 1A152.9 still keeps its build 9.
    std::vector<Case> cases = {
        {"11152.107", "orvane", 1, 9, "107"},
        {"110A2.300 ", "orvane", 1, 0, "300"},  // type character in no row of class 1
        {"120A2.5", "Orvane", 2, 11, "5"},
        {"13Z01.2", "kyr", 3, 5, "2"},
        {"14102.1", "halcyra os", 4, 0, "1"},
        {"15102.1", "orvane", 0, 0, "1"},   // class 5 is no class
        {"11152.107", "debian", 0, 9, "107"},
        {"1115.107", "orvane", 0, 0, ""},
        {"111522.107", "orvane", 0, 0, ""},
        {"11a52.107", "orvane", 0, 0, ""},
        {"11152", "orvane", 0, 0, ""},
        {"1A152.9", "orvane", 0, 0, "9"},  // a letter as class character
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.build + " " + c.id);
        osVersion(c.build);
        put("/etc/os-release", "ID=" + c.id + "\nVERSION_ID=\"25\"\n");
        SystemInfo info = loadSystemInfo(root_);
        EXPECT_EQ(info.DistroClass, c.distroClass);
        EXPECT_EQ(info.EditionType, c.edition);
        EXPECT_EQ(info.Build, c.buildText);
        // A malformed build code must not take the rest of the section with it, so the name and
        // version numbers are expected in those rows too.
        EXPECT_EQ(info.SystemName, "Orvane Desktop");
        EXPECT_EQ(info.MajorVersion, "25");
        EXPECT_EQ(info.MinorVersion, "1010");
        EXPECT_EQ(info.ReleaseVersionID, "25");
    }
}

TEST_F(TreeTest, ReleaseFilesFallBack) {
    // No os-version at all, an os-release with an ID only: lsb-release gives the version.
    put("/etc/os-release", "# comment\nID=ORVANE\nNAME='x'\n");
    // /etc/os-release already names an ID, so the 9 here must not be used; the missing version
    // comes from lsb-release as 7.
    put("/usr/lib/os-release", "ID=other\nVERSION_ID=9\n");
    put("/etc/lsb-release", "DISTRIB_ID=Lsb\nDISTRIB_RELEASE=7\n");
    SystemInfo info = loadSystemInfo(root_);
    // Comparing the whole record also checks that the fields of the absent os-version stay empty
    // or 0. The ID is matched without regard to case but kept as spelled.
    EXPECT_EQ(info, (SystemInfo{.ReleaseVersionID = "7", .ReleaseID = "ORVANE", .IsOwnDistro = true}));

    std::filesystem::remove(root_ + "/etc/os-release");
    info = loadSystemInfo(root_);
    EXPECT_EQ(info.ReleaseID, "other");
    EXPECT_EQ(info.ReleaseVersionID, "9");
    EXPECT_FALSE(info.IsOwnDistro);
}

TEST_F(TreeTest, KeyValueLines) {
    // Blanks around key and value go, and so does a matching pair of quotes; the lone quote of C
    // and the mismatched pair of D stay. F splits at its first "=", giving a=b. The second A
    // replaces the first, and G is kept with an empty value.
    put("/etc/kv", "  A = \"quoted\"  \nB='single'\nC=\"\nD=\"mixed'\nnoequals\n#E=1\nF=a=b\nA=later\n\nG=\n");
    auto kv = readKeyValueFile(root_ + "/etc/kv");
    EXPECT_EQ(kv, (std::map<std::string, std::string>{
                      {"A", "later"}, {"B", "single"}, {"C", "\""}, {"D", "\"mixed'"}, {"F", "a=b"}, {"G", ""}}));
    EXPECT_TRUE(readKeyValueFile(root_ + "/etc/none").empty());
}

TEST_F(TreeTest, VersionInfoErrors) {
    auto missing = loadVersionInfo(root_);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().text().starts_with("load " + root_ + "/etc/os-version: ")) << missing.error().text();
    put("/etc/os-version", "[Other]\nk=v\n");
    auto noSection = loadVersionInfo(root_);
    ASSERT_FALSE(noSection);
    EXPECT_TRUE(noSection.error().text().starts_with("get Version section: ")) << noSection.error().text();
    osVersion("11152.1", "EditionName[zh_CN]=x\n");
    auto ok = loadVersionInfo(root_);
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(ok->at("SystemName[en_US]"), "Orvane Desktop");
    EXPECT_EQ(ok->at("EditionName[zh_CN]"), "x");
}

TEST_F(TreeTest, SystemNameFallsBackToPlainKey) {
    // The plain key comes last here, so the [en] key has to win by preference and not by its place
    // in the file.
    put("/etc/os-version", "[Version]\nSystemName[en]=English\nSystemName=Plain\n");
    EXPECT_EQ(loadSystemInfo(root_).SystemName, "English");
    put("/etc/os-version", "[Version]\nSystemName=Plain\n");
    EXPECT_EQ(loadSystemInfo(root_).SystemName, "Plain");
}

// A tree may come from outside (imported from an export file): its links are followed only as
// the tree's own system would follow them, with the tree's root as "/", and whatever cannot be
// read as a regular file of a sensible size reads as missing.
TEST_F(TreeTest, FilesResolveInsideTheTree) {
    makeOutside();
    const std::string up = climb();
    const std::string release = "ID=treeos\nVERSION_ID=3\n";
    const std::string version = "[Version]\nSystemName=Tree\nMajorVersion=25\nMinorVersion=1010\nOsBuild=11152.107\n";
    const SystemInfo treeRelease{.ReleaseVersionID = "3", .ReleaseID = "treeos"};
    // treeos is not one of the vendor's IDs, so the class stays 0 and IsOwnDistro false, while
    // 11152.107 still gives edition 9 and build 107.
    const SystemInfo treeAll{.SystemName = "Tree", .EditionType = 9, .MajorVersion = "25", .MinorVersion = "1010",
                             .Build = "107", .ReleaseVersionID = "3", .ReleaseID = "treeos"};
    const SystemInfo fallback{.ReleaseVersionID = "1", .ReleaseID = "fallback"};
    // Puts an unreadable object at the three /etc paths and a good file at the last os-release
    // path. Getting "fallback" shows that the bad objects count as missing, and for pipes that no
    // open waited for a writer.
    auto unreadable = [&](const std::function<void(const std::string&)>& make) {
        for (const char* rel : {"/etc/os-release", "/etc/os-version", "/etc/lsb-release"}) make(root_ + rel);
        put("/usr/lib/os-release", "ID=fallback\nVERSION_ID=1\n");
    };
    struct Case {
        std::string name;
        std::function<void()> make;
        SystemInfo want;
    };
    std::vector<Case> cases = {
        {"absolute links out of the tree",
         [&] {
             for (const char* f : {"os-release", "os-version", "lsb-release"}) link(outside_ + "/" + f, std::string("/etc/") + f);
             link(outside_ + "/os-release", "/usr/lib/os-release");
         },
         {}},
        {"relative links climbing out of the tree",
         [&] {
             // Seen from the tree, the 32 steps stop at root_, where the rest of the path does not
             // exist. substr(1) drops the slash, as up already ends with one.
             for (const char* f : {"os-release", "os-version", "lsb-release"})
                 link(up + outside_.substr(1) + "/" + f, std::string("/etc/") + f);
             link(up + outside_.substr(1) + "/os-release", "/usr/lib/os-release");
         },
         {}},
        {"etc itself a link out of the tree", [&] { link(outside_ + "/etc", "/etc"); }, {}},
        {"relative links within the tree",
         [&] {
             put("/usr/lib/os-release", release);
             put("/usr/lib/os-version", version);
             link("../usr/lib/os-release", "/etc/os-release");
             link("../usr/lib/os-version", "/etc/os-version");
         },
         treeAll},
        {"absolute links within the tree, counted from its root",
         [&] {
             put("/usr/lib/os-release", release);
             put("/usr/lib/os-version", version);
             link("/usr/lib/os-release", "/etc/os-release");
             // ".." at the tree's root stays at that root, so this leads to root_ +
             // "/usr/lib/os-version".
             link("/../../usr/lib/os-version", "/etc/os-version");
         },
         treeAll},
        {"an absolute link to a host path finds the tree's file of that name",
         [&] {
             // Recreates the outside directory's path inside the tree, so the same link text could
             // mean treeos below root_ or hostleak beside it.
             std::filesystem::create_directories(root_ + outside_);
             put(outside_ + "/os-release", release);
             link(outside_ + "/os-release", "/etc/os-release");
         },
         treeRelease},
        {"missing files", [] {}, {}},
        {"named pipes", [&] { unreadable([](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }); },
         fallback},
        {"directories", [&] { unreadable([](const std::string& p) { std::filesystem::create_directory(p); }); }, fallback},
        {"over-large files",
         [&] {
             unreadable([](const std::string& p) {
                 std::ofstream out(p);
                 // The valid keys stand first, so a reader that cut the file at its limit instead
                 // of refusing it would report "big".
                 out << "[Version]\nID=big\nVERSION_ID=9\nDISTRIB_ID=big\nSystemName=Big\n";
                 out << std::string(size_t{1} << 20, '#') << "\n";
             });
         },
         fallback},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        freshTree();
        c.make();
        SystemInfo info = loadSystemInfo(root_);
        EXPECT_EQ(info, c.want);
        EXPECT_EQ(releaseInfo(root_).id, c.want.ReleaseID);
    }
}

// A link out of the tree fails exactly as a missing file does, naming the path in the tree.
TEST_F(TreeTest, VersionInfoOutOfTheTreeReadsAsMissing) {
    makeOutside();
    const std::string p = root_ + "/etc/os-version";
    const std::string missing = "load " + p + ": open " + p + ": no such file or directory";
    struct Case {
        std::string name;
        std::function<void()> make;
        std::string want;
    };
    std::vector<Case> cases = {
        {"missing", [] {}, missing},
        {"absolute link out", [&] { link(outside_ + "/os-version", "/etc/os-version"); }, missing},
        {"relative link out", [&] { link(climb() + outside_.substr(1) + "/os-version", "/etc/os-version"); }, missing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        freshTree();
        c.make();
        auto r = loadVersionInfo(root_);
        // A success has no error to compare. Recording the failure and going on lets the remaining
        // rows run, where an ASSERT would end the test.
        if (r) {
            ADD_FAILURE() << "read " << r->size() << " keys";
            continue;
        }
        EXPECT_EQ(r.error().text(), c.want);
    }
}

// The running system is asked as before: a Debian /etc/os-release is the link ../usr/lib/os-release.
TEST(LiveSystem, ReleaseFilesOfTheRootAreFollowed) {
    auto direct = readKeyValueFile("/etc/os-release");
    // operator[] gives an empty string for a missing key, so an absent file and a file without an
    // ID both lead to the second path, the same order releaseInfo follows.
    if (direct["ID"].empty()) direct = readKeyValueFile("/usr/lib/os-release");
    if (direct["ID"].empty()) GTEST_SKIP() << "this system names no ID in its release files";
    ReleaseInfo r = releaseInfo("/");
    EXPECT_EQ(r.id, direct["ID"]);
    EXPECT_EQ(loadSystemInfo("/").ReleaseID, direct["ID"]);
}

}  // namespace
}  // namespace vt::sysinfo
