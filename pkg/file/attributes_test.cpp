/*
 * Checks that metadata records are captured from real objects, encoded as JSON, loaded again and
 * applied, working inside scratch directories that onEachFs hands to each file-system test. The
 * fixture pins the time zone around every test, because the expected JSON and text forms contain
 * local times with their offset. The mode and text tests are pure computations, while the others
 * create sockets, files and directories. Those that change owners or set trusted.* and security.*
 * attributes need root privileges to pass.
 */
#include "pkg/file/attributes.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fstream>

#include "pkg/file/file.h"
#include "pkg/file/fs_testing.h"
#include "pkg/xattrutil/xattrutil.h"

namespace vt::file {
namespace {

using fstest::Scratch;

// Times are written in the local zone: pin it for the exact texts.
class AttributesTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = ::getenv("TZ");
        // The value is copied before setenv runs, since the pointer getenv returned may no longer
        // hold the old text afterwards.
        if (tz) oldTz_ = tz;
        // An unset TZ and an empty one are different states, so presence is recorded separately
        // and TearDown can restore either.
        hadTz_ = tz != nullptr;
        ::setenv("TZ", "Asia/Shanghai", 1);
        ::tzset();
    }
    // Undoes SetUp for whatever runs next in the process. The C library caches the zone, so tzset
    // has to follow the change of the variable here as well.
    void TearDown() override {
        if (hadTz_) {
            ::setenv("TZ", oldTz_.c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    std::string oldTz_;
    bool hadTz_ = false;
};

TEST_F(AttributesTest, SocketRecordAndJsonKeys) {
    fstest::onEachFs([](const Scratch& s) {
        std::string sock = s.dir + "/sock";
        ASSERT_TRUE(createSocket(sock));
        ASSERT_EQ(::chmod(sock.c_str(), 0755), 0);
        ASSERT_EQ(::chown(sock.c_str(), 0, 0), 0);
        auto a = getAttributes(sock, {"trusted.overlay."});
        ASSERT_TRUE(a) << a.error().text();
        EXPECT_EQ(a->Name, sock);
        // 493 is 0755 in decimal, so the sum is 16777216 + 493 = 16777709, the number that the
        // saved JSON shows for a socket.
        EXPECT_EQ(a->Mode, (1u << 24) + 493);
        EXPECT_TRUE(a->ExtendAttrs.empty());
        Json j = toJson(*a);
        std::vector<std::string> keys;
        for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
        // The comparison fixes the order of the keys as well as their names. A record without
        // attributes has no extended_attrs key at all, rather than an empty list.
        EXPECT_EQ(keys, (std::vector<std::string>{"name", "mode", "uid", "gid", "access_time", "modify_time", "change_time"}));
    });
}

TEST_F(AttributesTest, ModeEncoding) {
    struct Case {
        mode_t st;
        uint32_t mode;
    };
    // Type and special bits move to high positions while the low nine permission bits stay. A
    // character device sets two type bits and a block device only one, which is how the two are
    // told apart.
    std::vector<Case> cases = {
        {S_IFREG | 0644, 0644},
        {S_IFDIR | 01777, kModeDir | kModeSticky | 0777},
        {S_IFLNK | 0777, kModeSymlink | 0777},
        {S_IFCHR | 0600, kModeDevice | kModeCharDevice | 0600},
        {S_IFBLK | 0600, kModeDevice | 0600},
        {S_IFIFO | 0644, kModeNamedPipe | 0644},
        {S_IFREG | 06755, kModeSetuid | kModeSetgid | 0755},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        EXPECT_EQ(modeFromStat(c.st), c.mode);
        // The way back drops the file type but keeps setuid, setgid and sticky: the directory case
        // returns 01777, not just 0777.
        EXPECT_EQ(permFromMode(c.mode), c.st & 07777);
    }
}

TEST_F(AttributesTest, CaptureLeavesOutExcludedPrefixes) {
    fstest::onEachFs([](const Scratch& s) {
        std::string d = s.dir + "/d";
        ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
        ASSERT_TRUE(xattrutil::setFileXAttrs(d, {{"trusted.overlay.opaque", "y"},
                                                 {"trusted.overlay.origin", "o"},
                                                 {"user.u", "1"},
                                                 {"security.s", "2"}}));
        auto a = getAttributes(d, {"trusted.overlay."});
        ASSERT_TRUE(a);
        // A map makes the comparison independent of the order in which the file system lists the
        // attributes.
        std::map<std::string, std::string> got;
        for (auto& x : a->ExtendAttrs) got[x.Name] = x.Value;
        EXPECT_EQ(got, (std::map<std::string, std::string>{{"security.s", "2"}, {"user.u", "1"}}));
        EXPECT_EQ(a->Mode, kModeDir | 0755);
        // A path that does not exist is an error, unlike attributes that cannot be read, which are
        // merely left out.
        EXPECT_FALSE(getAttributes(s.dir + "/missing", {}));
    });
}

TEST_F(AttributesTest, SaveWritesSortedPrettyJson) {
    fstest::onEachFs([](const Scratch& s) {
        // The three times cover the fraction forms: half a second is written as .5, a whole second
        // without a fraction, and 123456789 ns with all nine digits. 1714530030 is 02:20:30 UTC,
        // hence 10:20:30+08:00 in the pinned zone.
        Attributes b{.Name = "/b",
                     .Mode = kModeSocket | 0755,
                     .Uid = 1,
                     .Gid = 2,
                     .AccessTime = Time::fromUnix(1714530030, 500000000),
                     .ModifyTime = Time::fromUnix(1714530030, 0),
                     .ChangeTime = Time::fromUnix(1714530030, 123456789),
                     .ExtendAttrs = {{"user.x", "a<b>&c"}}};
        Attributes a = b;
        a.Name = "/a";
        a.ExtendAttrs.clear();
        std::string file = s.dir + "/state/deeper/socket.lost";
        // The records go in as b, a so that the sorting shows in the file, and neither directory
        // above the file exists yet.
        auto r = saveAttrToFile({b, a}, file);
        ASSERT_TRUE(r) << r.error().text();
        std::string want = R"([
    {
        "name": "/a",
        "mode": 16777709,
        "uid": 1,
        "gid": 2,
        "access_time": "2024-05-01T10:20:30.5+08:00",
        "modify_time": "2024-05-01T10:20:30+08:00",
        "change_time": "2024-05-01T10:20:30.123456789+08:00"
    },
    {
        "name": "/b",
        "mode": 16777709,
        "uid": 1,
        "gid": 2,
        "access_time": "2024-05-01T10:20:30.5+08:00",
        "modify_time": "2024-05-01T10:20:30+08:00",
        "change_time": "2024-05-01T10:20:30.123456789+08:00",
        "extended_attrs": [
            {
                "name": "user.x",
                "value": "a\u003cb\u003e\u0026c"
            }
        ]
    }
])";
        EXPECT_EQ(*readFile(file), want);
        EXPECT_EQ(lstatPath(file)->st_mode & 07777, 0644u);
        EXPECT_EQ(lstatPath(s.dir + "/state/deeper")->st_mode & 07777, 0755u);

        auto back = loadAttrFromFile(file);
        ASSERT_TRUE(back) << back.error().text();
        ASSERT_EQ(back->size(), 2u);
        // Equality covers every field, so this also proves that nanoseconds survive and that the
        // escaped attribute value decodes to its original bytes.
        EXPECT_EQ((*back)[0], a);
        EXPECT_EQ((*back)[1], b);

        // Saving over the longer file must leave exactly four bytes, and null has to load as an
        // empty list instead of failing.
        ASSERT_TRUE(saveAttrToFile({}, file));
        EXPECT_EQ(*readFile(file), "null");
        auto none = loadAttrFromFile(file);
        ASSERT_TRUE(none);
        EXPECT_TRUE(none->empty());

        ASSERT_TRUE(writeFile(file, "not json", 0644));
        EXPECT_FALSE(loadAttrFromFile(file));
        // Unknown keys are ignored and absent ones keep their defaults, so a list with fewer or
        // additional fields still loads.
        ASSERT_TRUE(writeFile(file, R"([{"name":"/x","unknown":1}])", 0644));
        auto partial = loadAttrFromFile(file);
        ASSERT_TRUE(partial);
        EXPECT_EQ((*partial)[0].Name, "/x");
        EXPECT_EQ((*partial)[0].Mode, 0u);
    });
}

TEST_F(AttributesTest, ApplyToFreshObjects) {
    fstest::onEachFs([](const Scratch& s) {
        std::string sock = s.dir + "/sock";
        ASSERT_TRUE(createSocket(sock));
        // The access time carries 42 ns to show that times are applied at nanosecond precision.
        // ChangeTime is left out because it is not applied.
        Attributes rec{.Name = sock,
                       .Mode = kModeSocket | 0640,
                       .Uid = 100,
                       .Gid = 200,
                       .AccessTime = Time::fromUnix(1600000000, 42),
                       .ModifyTime = Time::fromUnix(1600000001, 0),
                       .ExtendAttrs = {{"trusted.t", "v"}}};
        auto r = applyAttributes(sock, rec);
        ASSERT_TRUE(r) << r.error().text();
        struct stat st = *lstatPath(sock);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        EXPECT_EQ(st.st_uid, 100u);
        EXPECT_EQ(st.st_gid, 200u);
        EXPECT_EQ(st.st_atim.tv_sec, 1600000000);
        EXPECT_EQ(st.st_atim.tv_nsec, 42);
        EXPECT_EQ(st.st_mtim.tv_sec, 1600000001);
        EXPECT_EQ(*xattrutil::getXAttr(sock, "trusted.t"), "v");

        // The setuid and setgid bits of a record survive its owner change.
        std::string f = s.dir + "/f";
        // The temporary stream is destroyed at the end of this statement, so the byte is written
        // and the file closed before the record is applied.
        std::ofstream(f) << "x";
        Attributes suid{.Name = f, .Mode = kModeSetuid | kModeSetgid | 0755, .Uid = 1000, .Gid = 1000};
        ASSERT_TRUE(applyAttributes(f, suid));
        EXPECT_EQ(lstatPath(f)->st_mode & 07777, 06755u);
        EXPECT_FALSE(applyAttributes(s.dir + "/missing", suid));
    });
}

TEST_F(AttributesTest, TextForms) {
    // The mode prints in octal: bit 24 is 100000000, and with 0755 it becomes 100000755. The 999
    // ns of the access time do not appear in this form, and the quote and the control byte in the
    // value are escaped.
    Attributes a{.Name = "/run/x.sock",
                 .Mode = kModeSocket | 0755,
                 .Uid = 0,
                 .Gid = 5,
                 .AccessTime = Time::fromUnix(1714530030, 999),
                 .ModifyTime = Time::fromUnix(1714530030),
                 .ChangeTime = Time::fromUnix(1714530030),
                 .ExtendAttrs = {{"user.a", "q\"\x01"}, {"user.b", "2"}}};
    EXPECT_EQ(a.String(),
              "{ Name: /run/x.sock, Mode: 100000755, UID: 0, GID: 5, AccessTime: 2024-05-01T10:20:30+08:00, "
              "ModifyTime: 2024-05-01T10:20:30+08:00, ChangeTime: 2024-05-01T10:20:30+08:00, "
              "ExtendAttrs: [{ Name: user.a, Value: \"q\\\"\\x01\" } { Name: user.b, Value: \"2\" }] }");
}

}  // namespace
}  // namespace vt::file
