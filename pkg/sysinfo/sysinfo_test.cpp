#include "pkg/sysinfo/sysinfo.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace vt::sysinfo {
namespace {

class TreeTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vt-sysinfo-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        std::filesystem::create_directories(root_ + "/etc");
        std::filesystem::create_directories(root_ + "/usr/lib");
    }
    void TearDown() override { std::filesystem::remove_all(root_); }
    void put(const std::string& rel, const std::string& content) { std::ofstream(root_ + rel) << content; }
    void osVersion(const std::string& build, const std::string& extra = "") {
        put("/etc/os-version", "[Version]\nSystemName=Orvane\nSystemName[en_US]=Orvane Desktop\nMajorVersion=25\n"
                               "MinorVersion=1010\nOsBuild=" + build + "\n" + extra);
    }

    std::string root_;
};

TEST_F(TreeTest, BuildCodeDecoding) {
    struct Case {
        std::string build;
        std::string id;
        uint8_t distroClass;
        uint8_t edition;
        std::string buildText;
    };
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
        EXPECT_EQ(info.SystemName, "Orvane Desktop");
        EXPECT_EQ(info.MajorVersion, "25");
        EXPECT_EQ(info.MinorVersion, "1010");
        EXPECT_EQ(info.ReleaseVersionID, "25");
    }
}

TEST_F(TreeTest, ReleaseFilesFallBack) {
    // No os-version at all, an os-release with an ID only: lsb-release gives the version.
    put("/etc/os-release", "# comment\nID=ORVANE\nNAME='x'\n");
    put("/usr/lib/os-release", "ID=other\nVERSION_ID=9\n");
    put("/etc/lsb-release", "DISTRIB_ID=Lsb\nDISTRIB_RELEASE=7\n");
    SystemInfo info = loadSystemInfo(root_);
    EXPECT_EQ(info, (SystemInfo{.ReleaseVersionID = "7", .ReleaseID = "ORVANE", .IsOwnDistro = true}));

    std::filesystem::remove(root_ + "/etc/os-release");
    info = loadSystemInfo(root_);
    EXPECT_EQ(info.ReleaseID, "other");
    EXPECT_EQ(info.ReleaseVersionID, "9");
    EXPECT_FALSE(info.IsOwnDistro);
}

TEST_F(TreeTest, KeyValueLines) {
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
    put("/etc/os-version", "[Version]\nSystemName[en]=English\nSystemName=Plain\n");
    EXPECT_EQ(loadSystemInfo(root_).SystemName, "English");
    put("/etc/os-version", "[Version]\nSystemName=Plain\n");
    EXPECT_EQ(loadSystemInfo(root_).SystemName, "Plain");
}

}  // namespace
}  // namespace vt::sysinfo
