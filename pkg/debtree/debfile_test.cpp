/*
 * Builds small package trees on disk, turns them into virtual .deb archives with NewDebFile, and
 * checks the bytes those archives hand out. The helpers take an archive apart again: whole reads
 * it in one piece, arMembers splits the ar layer, and readTar lists a tar member through
 * libarchive. Several tests share the tree from makeRichPackage and compare it with expected
 * entries, with a Python writer and with dpkg. Later tests change the tree after the build and
 * expect an archive of unchanged size, with zeros where recorded content can no longer be had.
 * Copied, buffered and spliced reads are held to the same bytes.
 */
#include "pkg/debtree/debfile.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/un.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "pkg/base/fd.h"
#include "pkg/debtree/testutil.h"

namespace vt::debtree {
namespace {

using namespace testing;

// One Read call over the full size, so the result sits in memory at once. It serves as the
// reference that partial, buffered and spliced reads are compared with.
std::string whole(const DebFile& deb) { return deb.Read(0, static_cast<size_t>(deb.Size())); }

void writeArchive(const DebFile& deb, const std::string& path) { writeFile(path, whole(deb)); }

// The members of an ar archive as (name, body).
std::vector<std::pair<std::string, std::string>> arMembers(const std::string& ar) {
    // The checks here are EXPECT_ rather than ASSERT_, because a fatal gtest assertion needs a
    // function that returns void.
    std::vector<std::pair<std::string, std::string>> out;
    EXPECT_EQ(ar.substr(0, 8), "!<arch>\n");
    size_t pos = 8;
    // A header takes 60 bytes, so the loop stops when fewer remain. Any stray bytes left over then
    // fail the check of pos after the loop.
    while (pos + 60 <= ar.size()) {
        std::string header = ar.substr(pos, 60);
        std::string name = header.substr(0, 16);
        // Names are padded with spaces to 16 characters. For a blank name find_last_not_of gives
        // npos, npos + 1 wraps to 0, and the whole field is erased.
        name.erase(name.find_last_not_of(' ') + 1);
        // The size is decimal text in the ten characters from offset 48. stoull stops at the
        // padding spaces, so "2560      " gives 2560.
        size_t size = std::stoull(header.substr(48, 10));
        out.emplace_back(name, ar.substr(pos + 60, size));
        // Members start at even offsets, so an odd size is followed by one filler byte: a body of
        // 5 bytes moves pos by 66, one of 4 bytes by 64.
        pos += 60 + size + (size % 2);
    }
    EXPECT_EQ(pos, ar.size());
    return out;
}

// One tar entry copied out of libarchive, whose entry object is reused for the next header. The
// link field stays empty for anything but a symbolic link.
struct TarEntry {
    std::string type;  // "file", "dir", "link"
    mode_t perm;
    int64_t uid, gid, size;
    std::string link, content;
};

// Reads a tar stream with libarchive: name -> entry, in stream order.
std::vector<std::pair<std::string, TarEntry>> readTar(const std::string& data) {
    std::vector<std::pair<std::string, TarEntry>> out;
    archive* a = archive_read_new();
    archive_read_support_format_tar(a);
    EXPECT_EQ(archive_read_open_memory(a, data.data(), data.size()), ARCHIVE_OK);
    archive_entry* e;
    // Any result but ARCHIVE_OK ends the loop, warnings included, so a header libarchive dislikes
    // shows up as entries missing from the caller's list.
    while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
        TarEntry t{};
        mode_t ft = archive_entry_filetype(e);
        t.type = ft == AE_IFDIR ? "dir" : ft == AE_IFLNK ? "link" : ft == AE_IFREG ? "file" : "other";
        // The mask 07000 keeps the set-user-ID, set-group-ID and sticky bits, so that a program's
        // mode compares as 02755 and not as 0755.
        t.perm = archive_entry_perm(e) | (archive_entry_mode(e) & 07000);
        t.uid = archive_entry_uid(e);
        t.gid = archive_entry_gid(e);
        t.size = archive_entry_size(e);
        // libarchive returns null here for entries that are not symbolic links, and a std::string
        // must not be assigned from null.
        if (const char* l = archive_entry_symlink(e)) t.link = l;
        std::string content(static_cast<size_t>(t.size), '\0');
        if (t.size > 0) {
            // The content must come whole in one call; a shorter count means the stream ends
            // before the size its header promised.
            EXPECT_EQ(archive_read_data(a, content.data(), content.size()), t.size);
        }
        t.content = content;
        out.emplace_back(archive_entry_pathname(e), t);
    }
    archive_read_free(a);
    return out;
}

std::string longName(char c, size_t n) { return std::string(n, c); }

// A package of every kind of entry that matters: set-ID programs with their own group, an
// empty file, names and link targets longer than 100 bytes, links, a pipe, a socket, hard
// links, a nested DEBIAN directory.
void makeRichPackage(const std::string& p) {
    writeFile(p + "/DEBIAN/control", controlText("rich", "1:2.0~rc1-3", "amd64"));
    writeFile(p + "/DEBIAN/md5sums", "");
    writeFile(p + "/usr/bin/chage", "#!/bin/sh\necho chage\n", 02755);
    writeFile(p + "/usr/bin/su", "#!/bin/sh\necho su\n", 04755);
    writeFile(p + "/usr/share/doc/rich/empty", "");
    std::string data;
    // The fixed seed gives the same bytes on each run, so a failure can be repeated. The length is
    // odd on purpose for block padding: 70001 bytes fill 136 blocks and 369 bytes of another,
    // which leaves 143 bytes of zeros.
    std::mt19937 rng(7);
    for (int i = 0; i < 70001; ++i) data.push_back(static_cast<char>(rng()));
    writeFile(p + "/usr/share/rich/data.bin", data);
    // The path inside the archive is 15 + 60 + 1 + 80 = 156 bytes, more than the 100 of a tar name
    // field, while its directory at 75 bytes still fits.
    writeFile(p + "/usr/share/rich/" + longName('n', 60) + "/" + longName('m', 80), "long name\n");
    writeFile(p + "/usr/share/DEBIAN/nested", "nested\n");
    ASSERT_EQ(::symlink("../share", (p + "/usr/lib-share").c_str()), 0);
    // The target is 16 + 120 = 136 bytes, too long for the 100-byte link field. It need not exist,
    // as the link is stored and not followed.
    ASSERT_EQ(::symlink(("/usr/share/rich/" + longName('t', 120)).c_str(), (p + "/usr/share/rich/longlink").c_str()), 0);
    ASSERT_EQ(::mkfifo((p + "/usr/share/rich/pipe").c_str(), 0640), 0);
    // A second name for the same inode. The entry test expects it as a full regular file with its
    // own copy of the content, not as a tar hard link.
    ASSERT_EQ(::link((p + "/usr/share/rich/data.bin").c_str(), (p + "/usr/share/rich/data.hard").c_str()), 0);
    // Giving files to other owners needs root, so the tests check these owners under the same
    // condition.
    if (isRoot()) {
        ASSERT_EQ(::chown((p + "/usr/bin/chage").c_str(), 0, 42), 0);
        // On Linux chown clears the set-ID bits of an executable, even for root, so the mode has
        // to be set again after it.
        ASSERT_EQ(::chmod((p + "/usr/bin/chage").c_str(), 02755), 0);
        ASSERT_EQ(::chown((p + "/usr/share/doc/rich/empty").c_str(), 1234, 4321), 0);
        // Beyond the octal field: written in base 256.
        ASSERT_EQ(::lchown((p + "/usr/lib-share").c_str(), 3000000, 3000001), 0);
    }
}

TEST(DebFile, ControlOnlyPackageLayout) {
    TempDir tmp;
    writeFile(tmp / "pkg/DEBIAN/control", "Package: a\nVersion: 1\n");  // 20 bytes
    auto deb = NewDebFile(tmp / "pkg", {{"security.integrity", "1"}});
    ASSERT_TRUE(deb.has_value()) << deb.error().text();
    // 8 of magic + 60 + 4 for debian-binary + 60 + 2560 for control.tar + 60 + 1536 for data.tar =
    // 4288.
    EXPECT_EQ(deb->Size(), 4288);
    EXPECT_EQ(deb->Xattrs.at("security.integrity"), "1");
    std::vector<ComponentKind> kinds;
    for (const auto& c : deb->components()) kinds.push_back(c.kind);
    using K = ComponentKind;
    // The order is the byte order of the archive. The control stream holds headers for "." and
    // control, one content block and two zero blocks, 5 * 512 = 2560 bytes; the data stream holds
    // only "." and two zero blocks, 1536 bytes.
    EXPECT_EQ(kinds, (std::vector<K>{K::ArchiveMagic, K::ArHeader, K::DebianBinary, K::ArHeader, K::TarHeader,
                                     K::TarHeader, K::FileContent, K::ZeroBlock, K::ZeroBlock, K::ArHeader,
                                     K::TarHeader, K::ZeroBlock, K::ZeroBlock}));
    std::string all = whole(*deb);
    EXPECT_EQ(all.substr(8, 60), "debian-binary   0           0     0     100644  4         `\n");
    EXPECT_EQ(all.substr(68, 4), "2.0\n");
    EXPECT_EQ(all.substr(72, 60), "control.tar     0           0     0     100644  2560      `\n");
    EXPECT_EQ(all.substr(132 + 2560, 60), "data.tar        0           0     0     100644  1536      `\n");
    // Reading 100 bytes at 60 crosses the end of a member header, the body, the next header
    // and the start of the control stream.
    std::string r = deb->Read(60, 100);
    EXPECT_EQ(r, all.substr(60, 100));
    // The first member header covers bytes 8 to 67, so a read from 60 begins with its last 8
    // bytes: six spaces of size padding, the backquote and the newline.
    EXPECT_EQ(r.substr(0, 8), "      `\n");
    EXPECT_EQ(r.substr(8, 4), "2.0\n");
    EXPECT_EQ(r.substr(12, 60), all.substr(72, 60));
    // The control stream starts at 132, which is 72 bytes into this read. The length is given to
    // the string because a plain literal would end at the NUL.
    EXPECT_EQ(r.substr(72, 2), std::string(".\0", 2));
    // At and past the end.
    EXPECT_EQ(deb->Read(4280, 100), all.substr(4280));
    // A read that starts at or beyond the end gives an empty string rather than an error, while
    // one that starts before it is cut to what is left.
    EXPECT_EQ(deb->Read(4288, 10), "");
    EXPECT_EQ(deb->Read(99999, 10), "");
}

TEST(DebFile, ArHeaderFields) {
    // Both fields are cut to their width, the name to 16 characters and the size to its first ten
    // digits. A size of more digits would therefore be misstated, which is why NewDebFile has to
    // refuse such a member beforehand.
    EXPECT_EQ(createArHeader("a-name-longer-than-16", 1234567890123ULL),
              "a-name-longer-th0           0     0     100644  1234567890`\n");
    EXPECT_EQ(createArHeader("x", 0), "x               0           0     0     100644  0         `\n");
}

TEST(DebFile, ContentComponentsRoundToBlocks) {
    TempDir tmp;
    writeFile(tmp / "pkg/DEBIAN/control", "Package: a\n");
    writeFile(tmp / "pkg/one", "x");
    writeFile(tmp / "pkg/two", std::string(513, 'y'));
    writeFile(tmp / "pkg/zero", "");
    auto comps = ExportTarInfo("data.tar", tmp / "pkg", {"DEBIAN"});
    ASSERT_TRUE(comps.has_value()) << comps.error().text();
    std::map<std::string, uint64_t> contentSizes;
    size_t headers = 0;
    for (const auto& c : *comps) {
        // For a FileContent component the buffer holds the path of the file to read, while for a
        // TarHeader it holds the header bytes themselves.
        if (c.kind == ComponentKind::FileContent) contentSizes[path::base(c.buffer)] = c.size;
        if (c.kind == ComponentKind::TarHeader) ++headers;
    }
    // The sizes include padding: 1 byte takes a block of 512, 513 bytes take two. The empty file
    // has a header but no content component at all.
    EXPECT_EQ(contentSizes, (std::map<std::string, uint64_t>{{"one", 512}, {"two", 1024}}));
    EXPECT_EQ(headers, 4u);  // ".", one, two, zero
    for (const auto& c : *comps) {
        if (c.kind == ComponentKind::FileContent && path::base(c.buffer) == "one") {
            // The component pads by itself: the single byte of the file is followed by 511 zeros
            // up to the end of the block.
            EXPECT_EQ(c.Read(0, 512), "x" + std::string(511, '\0'));
        }
    }
}

TEST(DebFile, EntriesKeepTypesModesAndOwners) {
    TempDir tmp;
    std::string p = tmp / "rich";
    makeRichPackage(p);
    // A socket becomes an empty regular entry as well.
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string sock = p + "/usr/share/rich/sock";
    // The struct was zeroed and the copy leaves out the last byte, so the path stays terminated.
    std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
    // It is bind that creates the socket file. Closing the descriptor does not remove it, so it is
    // still in the tree when the package is built.
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(s);

    auto deb = NewDebFile(p, {});
    ASSERT_TRUE(deb.has_value()) << deb.error().text();
    auto members = arMembers(whole(*deb));
    ASSERT_EQ(members.size(), 3u);
    EXPECT_EQ(members[0].first, "debian-binary");
    EXPECT_EQ(members[1].first, "control.tar");
    EXPECT_EQ(members[2].first, "data.tar");

    // The control stream is rooted in the DEBIAN directory, so its names carry no DEBIAN/ prefix.
    auto control = readTar(members[1].second);
    ASSERT_EQ(control.size(), 3u);
    EXPECT_EQ(control[0].first, ".");
    EXPECT_EQ(control[1].first, "control");
    EXPECT_EQ(control[2].first, "md5sums");

    auto data = readTar(members[2].second);
    std::vector<std::string> names;
    std::map<std::string, TarEntry> byName;
    for (auto& [n, e] : data) {
        names.push_back(n);
        byName[n] = e;
    }
    std::string longPath = "usr/share/rich/" + longName('n', 60) + "/" + longName('m', 80);
    // Parents come before their children and siblings are sorted by byte value, hence DEBIAN
    // before doc. The nested DEBIAN stays in the list, as only the one at the top is left out.
    std::vector<std::string> want{".",
                                  "usr",
                                  "usr/bin",
                                  "usr/bin/chage",
                                  "usr/bin/su",
                                  "usr/lib-share",
                                  "usr/share",
                                  "usr/share/DEBIAN",
                                  "usr/share/DEBIAN/nested",
                                  "usr/share/doc",
                                  "usr/share/doc/rich",
                                  "usr/share/doc/rich/empty",
                                  "usr/share/rich",
                                  "usr/share/rich/data.bin",
                                  "usr/share/rich/data.hard",
                                  "usr/share/rich/longlink",
                                  "usr/share/rich/" + longName('n', 60),
                                  longPath,
                                  "usr/share/rich/pipe",
                                  "usr/share/rich/sock"};
    EXPECT_EQ(names, want);
    EXPECT_EQ(byName["usr/bin/chage"].perm, 02755u);
    EXPECT_EQ(byName["usr/bin/su"].perm, 04755u);
    EXPECT_EQ(byName["usr/lib-share"].type, "link");
    EXPECT_EQ(byName["usr/lib-share"].link, "../share");
    EXPECT_EQ(byName["usr/share/rich/longlink"].link, "/usr/share/rich/" + longName('t', 120));
    EXPECT_EQ(byName["usr/share/rich/pipe"].type, "file");
    EXPECT_EQ(byName["usr/share/rich/pipe"].perm, 0640u);
    // A pipe has no content to store, so it is recorded as an empty regular file that keeps its
    // mode.
    EXPECT_EQ(byName["usr/share/rich/pipe"].size, 0);
    EXPECT_EQ(byName["usr/share/rich/sock"].type, "file");
    EXPECT_EQ(byName["usr/share/rich/data.hard"].type, "file");
    EXPECT_EQ(byName["usr/share/rich/data.hard"].content, readFile(p + "/usr/share/rich/data.bin"));
    EXPECT_EQ(byName["usr/share/rich/data.bin"].size, 70001);
    EXPECT_EQ(byName[longPath].content, "long name\n");
    EXPECT_EQ(byName["usr/share/doc/rich/empty"].size, 0);
    if (isRoot()) {
        EXPECT_EQ(byName["usr/bin/chage"].uid, 0);
        EXPECT_EQ(byName["usr/bin/chage"].gid, 42);
        EXPECT_EQ(byName["usr/share/doc/rich/empty"].uid, 1234);
        EXPECT_EQ(byName["usr/share/doc/rich/empty"].gid, 4321);
        EXPECT_EQ(byName["usr/lib-share"].uid, 3000000);
        EXPECT_EQ(byName["usr/lib-share"].gid, 3000001);
    }
}

TEST(DebFile, SameBytesAsAnIndependentWriter) {
    TempDir tmp;
    std::string p = tmp / "rich";
    makeRichPackage(p);
    auto deb = NewDebFile(p, {});
    ASSERT_TRUE(deb.has_value()) << deb.error().text();
    writeArchive(*deb, tmp / "virtual.deb");
    // The script builds a .deb from the same tree, so it has to agree on order, padding, owners
    // and long names for the files to match.
    run("/usr/bin/python3", {sourceDir() + "/pkg/debtree/testdata/mkdeb.py", p, tmp / "reference.deb"});
    // cmp exits with success only for identical files, and its output names the first byte that
    // differs.
    auto r = runCombined("/usr/bin/cmp", {tmp / "virtual.deb", tmp / "reference.deb"});
    EXPECT_TRUE(r.status.has_value()) << r.output;
}

TEST(DebFile, RandomAccessReadsMatchTheWholeArchive) {
    TempDir tmp;
    std::string p = tmp / "rich";
    makeRichPackage(p);
    auto deb = NewDebFile(p, {});
    ASSERT_TRUE(deb.has_value());
    std::string all = whole(*deb);
    ASSERT_EQ(all.size(), static_cast<size_t>(deb->Size()));
    std::mt19937_64 rng(42);
    for (int i = 0; i < 400; ++i) {
        // Offsets run up to 699 bytes beyond the end, so reads that start past the archive are
        // tried as well.
        uint64_t off = rng() % (all.size() + 700);
        // Every third read may be up to 70000 bytes long and so span many components; the others
        // stay within 1500 and often end inside a single one.
        size_t len = static_cast<size_t>(rng() % (i % 3 == 0 ? 70000 : 1500)) + 1;
        // substr throws for an offset beyond the size, so such offsets are handled apart.
        std::string want = off < all.size() ? all.substr(off, len) : "";
        ASSERT_EQ(deb->Read(off, len), want) << "offset " << off << " length " << len;
    }
    // Reads into a caller's buffer give the same bytes.
    std::string buf(4097, 'z');
    size_t n = deb->ReadInto(buf.data(), 1023, buf.size());
    // The right side is 4097 bytes long, so a count n that came back too small fails here too.
    EXPECT_EQ(buf.substr(0, n), all.substr(1023, 4097));
}

TEST(DebFile, DpkgReadsAndInstallsTheArchive) {
    TempDir tmp;
    std::string p = tmp / "rich";
    makeRichPackage(p);
    auto deb = NewDebFile(p, {});
    ASSERT_TRUE(deb.has_value());
    std::string debPath = tmp / "rich.deb";
    writeArchive(*deb, debPath);

    std::string info = run("/usr/bin/dpkg-deb", {"-I", debPath});
    EXPECT_NE(info.find("Package: rich"), std::string::npos) << info;
    EXPECT_NE(info.find("control"), std::string::npos) << info;
    // The epoch and the tilde have to come through unchanged, as both count in Debian version
    // order.
    EXPECT_EQ(run("/usr/bin/dpkg-deb", {"-f", debPath, "Version"}), "1:2.0~rc1-3\n");
    std::string listing = run("/usr/bin/dpkg-deb", {"-c", debPath});
    EXPECT_NE(listing.find("-rwxr-sr-x 0/42"), std::string::npos) << listing;
    EXPECT_NE(listing.find(longName('m', 80)), std::string::npos) << listing;
    EXPECT_NE(listing.find("usr/lib-share -> ../share"), std::string::npos) << listing;

    if (!isRoot()) GTEST_SKIP() << "installing with dpkg needs root";
    std::string root = tmp / "root";
    // dpkg works on a database below its --root. These directories and an empty status file give
    // it one with no package installed.
    mkdirs(root + "/var/lib/dpkg/info");
    mkdirs(root + "/var/lib/dpkg/updates");
    mkdirs(root + "/var/lib/dpkg/triggers");
    writeFile(root + "/var/lib/dpkg/status", "");
    // --force-script-chrootless avoids a chroot into a root that has no programs, and
    // --force-unsafe-io skips the syncing that a temporary tree does not need.
    auto r = runCombined("/usr/bin/dpkg", {"--root=" + root, "--log=/dev/null", "--force-script-chrootless",
                                           "--force-unsafe-io", "-i", debPath});
    ASSERT_TRUE(r.status.has_value()) << r.output;
    struct stat st {};
    ASSERT_EQ(::lstat((root + "/usr/bin/chage").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 02755u);
    EXPECT_EQ(st.st_gid, 42u);
    ASSERT_EQ(::lstat((root + "/usr/bin/su").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 04755u);
    ASSERT_EQ(::lstat((root + "/usr/share/doc/rich/empty").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_uid, 1234u);
    ASSERT_EQ(::lstat((root + "/usr/lib-share").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(readFile(root + "/usr/share/rich/" + longName('n', 60) + "/" + longName('m', 80)), "long name\n");
    EXPECT_EQ(readFile(root + "/usr/share/rich/data.hard"), readFile(p + "/usr/share/rich/data.bin"));
    EXPECT_EQ(readFile(root + "/usr/share/DEBIAN/nested"), "nested\n");
    ASSERT_EQ(::lstat((root + "/usr/share/rich/pipe").c_str(), &st), 0);
    // The pipe was stored as an empty regular file, so that is what dpkg installs.
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST(DebFile, TopLevelDebianFileLeftOutOfData) {
    TempDir tmp;
    // A package whose DEBIAN is a directory, plus data that names DEBIAN deeper down only.
    writeFile(tmp / "pkg/DEBIAN/control", "Package: a\n");
    writeFile(tmp / "pkg/etc/DEBIAN", "file named DEBIAN\n");
    auto entries = collectFileMetadata(tmp / "pkg", {"DEBIAN"});
    ASSERT_TRUE(entries.has_value());
    std::vector<std::string> rels;
    for (const auto& e : *entries) rels.push_back(e.relativePath);
    // The exclusion matches the path relative to the root and not the base name, so etc/DEBIAN
    // stays.
    EXPECT_EQ(rels, (std::vector<std::string>{".", "etc", "etc/DEBIAN"}));
    // A top-level file named DEBIAN is left out too.
    writeFile(tmp / "flat/DEBIAN", "x");
    writeFile(tmp / "flat/a", "a");
    entries = collectFileMetadata(tmp / "flat", {"DEBIAN"});
    ASSERT_TRUE(entries.has_value());
    rels.clear();
    for (const auto& e : *entries) rels.push_back(e.relativePath);
    EXPECT_EQ(rels, (std::vector<std::string>{".", "a"}));
}

TEST(DebFile, BuildFailures) {
    TempDir tmp;
    mkdirs(tmp / "nodebian/usr");
    auto r = NewDebFile(tmp / "nodebian", {});
    ASSERT_FALSE(r.has_value());
    // The error has to name the missing directory, so that a caller can tell what the tree lacks.
    EXPECT_NE(r.error().text().find("DEBIAN"), std::string::npos) << r.error().text();
    EXPECT_FALSE(NewDebFile(tmp / "missing", {}).has_value());
}

TEST(DebFile, HugeFiles) {
    TempDir tmp;
    std::string p = tmp / "pkg";
    writeFile(p + "/DEBIAN/control", "Package: a\n");
    // Beyond the 11 octal digits of the size field: the header carries it in base 256.
    writeFile(p + "/big", "");
    // truncate makes a sparse file, so the test needs no 9 GB of disk. Eleven octal digits end at
    // 8589934591, just below this size.
    ASSERT_EQ(::truncate((p + "/big").c_str(), 9000000000LL), 0);
    auto deb = NewDebFile(p, {});
    ASSERT_TRUE(deb.has_value()) << deb.error().text();
    std::string header;
    for (const auto& c : deb->components()) {
        // The explicit length 4 brings the NUL into the comparison, so the name must be exactly
        // "big" and not merely start with it.
        if (c.kind == ComponentKind::TarHeader && c.buffer.compare(0, 4, std::string("big\0", 4)) == 0) header = c.buffer;
    }
    ASSERT_EQ(header.size(), 512u);
    archive* a = archive_read_new();
    archive_read_support_format_tar(a);
    // The 512 bytes of the header are enough for libarchive to return the entry; the content is
    // never read.
    ASSERT_EQ(archive_read_open_memory(a, header.data(), header.size()), ARCHIVE_OK);
    archive_entry* e;
    ASSERT_EQ(archive_read_next_header(a, &e), ARCHIVE_OK);
    EXPECT_EQ(archive_entry_size(e), 9000000000LL);
    archive_read_free(a);
    // The last 1536 bytes are one block of the sparse file's zeros and the two closing zero
    // blocks, reached without reading the 9 GB before them.
    std::string tail = deb->Read(static_cast<uint64_t>(deb->Size()) - 1536, 1536);
    EXPECT_EQ(tail, std::string(1536, '\0'));

    // A member the ar header cannot express is refused.
    ASSERT_EQ(::truncate((p + "/big").c_str(), 10000000000LL), 0);
    auto refused = NewDebFile(p, {});
    ASSERT_FALSE(refused.has_value());
    // The content fills whole blocks, and two headers and two zero blocks add 2048 bytes. The sum
    // has eleven digits, one more than the ar size field holds; with the 9000000000 bytes above it
    // had ten.
    EXPECT_EQ(refused.error().text(), "data.tar of " + p + " is too large for an archive member: 10000002048 bytes");
}

TEST(DebFile, ContentChangedAfterBuild) {
    TempDir tmp;
    std::string p = tmp / "pkg";
    writeFile(p + "/DEBIAN/control", "Package: a\n");
    writeFile(p + "/gone", std::string(700, 'g'));
    writeFile(p + "/grows", std::string(10, 'a'));
    writeFile(p + "/shrinks", std::string(600, 's'));
    auto deb = NewDebFile(p, {});
    ASSERT_TRUE(deb.has_value());
    int64_t size = deb->Size();
    ASSERT_EQ(::unlink((p + "/gone").c_str()), 0);
    writeFile(p + "/grows", std::string(2000, 'b'));
    writeFile(p + "/shrinks", std::string(100, 't'));
    // The layout is fixed when the package is built, so the size must not follow the files.
    EXPECT_EQ(deb->Size(), size);
    std::map<std::string, std::string> content;
    for (const auto& c : deb->components()) {
        if (c.kind == ComponentKind::FileContent) content[path::base(c.buffer)] = c.Read(0, c.size);
    }
    // Each content keeps its rounded length: 700 bytes gone give 1024 zeros, the 10 recorded bytes
    // of the grown file come from its new text, and the shrunk one gives 100 bytes and then 924
    // zeros.
    EXPECT_EQ(content["gone"], std::string(1024, '\0'));
    EXPECT_EQ(content["grows"], std::string(10, 'b') + std::string(502, '\0'));
    EXPECT_EQ(content["shrinks"], std::string(100, 't') + std::string(924, '\0'));
    EXPECT_EQ(whole(*deb).size(), static_cast<size_t>(size));
}

// A directory of the tree swapped for a link after the build: its files read as zeros, never as
// the files the link leads to; also for the control directory and for a relative link.
TEST(DebFile, ContentIsNeverReadThroughALinkPlacedInTheTree) {
    TempDir tmp;
    std::string p = tmp / "pkg";
    writeFile(p + "/DEBIAN/control", std::string(100, 'c'));
    writeFile(p + "/usr/share/a/secret", std::string(600, 'p'));
    writeFile(p + "/usr/lib/x/secret", std::string(600, 'q'));
    writeFile(tmp / "outside/secret", std::string(600, 'S'));
    writeFile(tmp / "outside/control", std::string(100, 'S'));
    writeFile(tmp / "outside2/x/secret", std::string(600, 'S'));
    auto deb = NewDebFile(p, {});
    ASSERT_TRUE(deb.has_value()) << deb.error().text();
    std::string before = whole(*deb);
    ASSERT_NE(before.find(std::string(600, 'p')), std::string::npos);

    // The directories are moved and not deleted, so the original files still exist elsewhere, yet
    // no longer under their recorded paths.
    ASSERT_EQ(::rename((p + "/usr/share/a").c_str(), (tmp / "moved-a").c_str()), 0);
    ASSERT_EQ(::symlink((tmp / "outside").c_str(), (p + "/usr/share/a").c_str()), 0);
    ASSERT_EQ(::rename((p + "/usr/lib").c_str(), (tmp / "moved-lib").c_str()), 0);
    // The link is resolved from pkg/usr, so two steps up lead to the temporary directory and on to
    // outside2, where x/secret exists.
    ASSERT_EQ(::symlink("../../outside2", (p + "/usr/lib").c_str()), 0);
    ASSERT_EQ(::rename((p + "/DEBIAN").c_str(), (tmp / "moved-debian").c_str()), 0);
    ASSERT_EQ(::symlink((tmp / "outside").c_str(), (p + "/DEBIAN").c_str()), 0);
    // Without this check a wrongly placed link would also read as zeros, and the test would pass
    // for the wrong reason.
    ASSERT_EQ(readFile(p + "/usr/lib/x/secret"), std::string(600, 'S'));  // the links do lead outside

    std::string after = whole(*deb);
    ASSERT_EQ(after.size(), before.size());
    EXPECT_EQ(after.find("SSSS"), std::string::npos);
    // Exactly the three contents became zeros.
    std::string want = before;
    // Zeros of the same length go where each content stood, so headers, padding and the position
    // of all other bytes must be unchanged.
    for (const std::string& content : {std::string(600, 'p'), std::string(600, 'q'), std::string(100, 'c')}) {
        size_t at = want.find(content);
        ASSERT_NE(at, std::string::npos);
        want.replace(at, content.size(), std::string(content.size(), '\0'));
    }
    EXPECT_TRUE(after == want);
}

// One reader's descriptors: reused while the file stays as it was, opened again when it was
// removed, replaced or changed, so that each read gives what a fresh open would.
TEST(DebFile, ContentFilesFollowChangesOfTheTree) {
    TempDir tmp;
    std::string p = tmp / "pkg";
    writeFile(p + "/DEBIAN/control", "Package: a\n");
    writeFile(p + "/gone", std::string(700, 'g'));
    writeFile(p + "/shrinks", std::string(600, 's'));
    writeFile(p + "/replaced", std::string(600, 'r'));
    writeFile(p + "/fifo", std::string(600, 'f'));
    for (int i = 0; i < 6; ++i) writeFile(p + "/many/" + std::to_string(i), std::string(100, static_cast<char>('0' + i)));
    auto deb = NewDebFile(p, {});
    ASSERT_TRUE(deb.has_value());
    // This object is kept across both passes, so descriptors opened before the tree changes may
    // still be held when it is read again.
    ContentFiles files(deb->root());
    auto all = [&] {
        // Filled with z, so that bytes a read fails to write differ from the zeros of padding and
        // missing files.
        std::string out(static_cast<size_t>(deb->Size()), 'z');
        // Small pieces, so that a file is read by several calls.
        for (size_t off = 0; off < out.size(); off += 300) deb->ReadInto(out.data() + off, off, std::min<size_t>(300, out.size() - off), &files);
        return out;
    };
    std::string first = all();
    EXPECT_EQ(first, whole(*deb));
    // The tree has 11 files with content, so a reader that kept each one open would exceed this
    // limit.
    EXPECT_LE(files.openFiles(), 4u);  // a few at a time, however many the archive has

    // An unlinked file can still be read through an open descriptor, so its old bytes would come
    // back unless the reader checks the path again.
    ASSERT_EQ(::unlink((p + "/gone").c_str()), 0);
    // This changes the size of the same inode, whereas the rename below puts a new inode under an
    // old name. A reader has to notice both.
    ASSERT_EQ(::truncate((p + "/shrinks").c_str(), 100), 0);
    writeFile(p + "/replaced.new", std::string(600, 'R'));
    ASSERT_EQ(::rename((p + "/replaced.new").c_str(), (p + "/replaced").c_str()), 0);
    ASSERT_EQ(::unlink((p + "/fifo").c_str()), 0);
    ASSERT_EQ(::mkfifo((p + "/fifo").c_str(), 0644), 0);  // never opened for reading: it would block
    std::string second = all();
    EXPECT_TRUE(second == whole(*deb));
    EXPECT_EQ(second.find(std::string(700, 'g')), std::string::npos);
    // 600 recorded bytes take 1024 in the archive: the 100 that remain and 924 zeros.
    EXPECT_NE(second.find(std::string(100, 's') + std::string(924, '\0')), std::string::npos);
    EXPECT_NE(second.find(std::string(600, 'R')), std::string::npos);
    EXPECT_EQ(second.find(std::string(600, 'f')), std::string::npos);
    EXPECT_EQ(second.size(), first.size());
}

// What SpliceInto puts into a fresh pipe of `pipeSize` bytes for one range, or nullopt when the
// pipe would not take it.
std::optional<std::string> splicedRead(const DebFile& deb, ContentFiles& files, uint64_t off, size_t n, int pipeSize) {
    int fds[2];
    // Nothing drains the pipe while SpliceInto fills it. O_NONBLOCK turns a full pipe into an
    // error instead of a hang.
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    UniqueFd rd(fds[0]), wr(fds[1]);
    // The kernel rounds the capacity up and returns what it set, so a larger value than the one
    // asked for is fine.
    EXPECT_GE(::fcntl(wr.get(), F_SETPIPE_SZ, pipeSize), pipeSize);
    bool ok = deb.SpliceInto(wr.get(), off, n, files);
    std::string out;
    char buf[65536];
    // The write end is still open, so the loop does not end at end of file but when an empty pipe
    // makes the nonblocking read return -1.
    for (ssize_t r; (r = ::read(rd.get(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(r));
    if (!ok) return std::nullopt;
    return out;
}

// Spliced reads give the bytes of copied ones: content spliced from its files where pieces are
// large, copied where they are small, a removed or shrunk file as zeros for what it lacks, a
// grown one only up to its recorded size, a replaced one as it is now.
TEST(DebFile, SplicedReadsGiveTheBytesOfCopiedReads) {
    TempDir tmp;
    std::string p = tmp / "pkg";
    writeFile(p + "/DEBIAN/control", "Package: a\n");
    writeFile(p + "/big", std::string(300000, 'b'));
    writeFile(p + "/gone", std::string(50000, 'g'));
    writeFile(p + "/shrinks", std::string(80000, 's'));
    writeFile(p + "/grows", std::string(40000, 'w'));
    writeFile(p + "/replaced", std::string(60000, 'r'));
    // 40 files of 1000 to 1039 bytes, each of one letter, put many short contents and headers into
    // a single range. Their runs are far shorter than the ones searched for below.
    for (int i = 0; i < 40; ++i) writeFile(p + "/small/" + std::to_string(i), std::string(1000 + i, static_cast<char>('A' + i)));
    auto deb = NewDebFile(p, {});
    ASSERT_TRUE(deb.has_value());
    auto size = static_cast<uint64_t>(deb->Size());
    auto compare = [&](const std::string& when) {
        SCOPED_TRACE(when);
        ContentFiles spliced(deb->root());
        std::mt19937 rng(5);
        // The five large files alone hold 530000 bytes, more than 1 << 19 = 524288, so the
        // subtraction cannot wrap. The last three ranges ask for more than the archive has left,
        // the final one starting right at its end.
        std::vector<std::pair<uint64_t, size_t>> ranges = {{0, 1 << 19}, {size - (1 << 19), 1 << 20}, {size - 100, 4096}, {size, 10}};
        for (int i = 0; i < 40; ++i) ranges.emplace_back(rng() % size, 1 + rng() % (1 << 19));
        for (auto [off, n] : ranges) {
            SCOPED_TRACE(std::to_string(off) + "+" + std::to_string(n));
            // The pipe has twice the room of the longest range the archive can fill here, since a
            // piece smaller than a page still uses up a whole page slot of the pipe.
            auto got = splicedRead(*deb, spliced, off, n, 1 << 20);
            ASSERT_TRUE(got.has_value());
            EXPECT_TRUE(*got == deb->Read(off, n)) << got->size();
        }
        EXPECT_LE(spliced.openFiles(), 4u);
    };
    compare("as built");
    std::string before = whole(*deb);
    ASSERT_EQ(::unlink((p + "/gone").c_str()), 0);
    ASSERT_EQ(::truncate((p + "/shrinks").c_str(), 20000), 0);
    writeFile(p + "/grows", std::string(90000, 'w'));
    writeFile(p + "/replaced.new", std::string(60000, 'R'));
    ASSERT_EQ(::rename((p + "/replaced.new").c_str(), (p + "/replaced").c_str()), 0);
    compare("after the tree changed");
    ContentFiles files(deb->root());
    std::string after;
    for (uint64_t off = 0; off < size; off += 1 << 19) {
        auto piece = splicedRead(*deb, files, off, 1 << 19, 1 << 20);
        ASSERT_TRUE(piece.has_value());
        after += *piece;
    }
    EXPECT_EQ(after.size(), before.size());
    EXPECT_EQ(after.find(std::string(50000, 'g')), std::string::npos);
    // 80000 bytes were recorded, so the 20000 left after the truncation are followed by 60000
    // zeros.
    EXPECT_NE(after.find(std::string(20000, 's') + std::string(60000, '\0')), std::string::npos);
    EXPECT_NE(after.find(std::string(60000, 'R')), std::string::npos);
    // The file now has 90000 bytes but 40000 were recorded, so a run of even one more would mean
    // that the growth leaked into the archive.
    EXPECT_EQ(after.find(std::string(40001, 'w')), std::string::npos);
    // A pipe that cannot hold the range says so rather than cutting the read short.
    EXPECT_FALSE(splicedRead(*deb, files, 0, 1 << 19, 64 << 10).has_value());
}

TEST(DebFile, ContentReadsLoopOverShortReads) {
    // The kernel's symbol table delivers about one page per read(2) although it is megabytes
    // long: the recorded content must still come whole, not as a page and zeros.
    const std::string source = "/proc/kallsyms";
    constexpr size_t kLength = 20000;
    int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) GTEST_SKIP() << "no " << source;
    std::string want(kLength, '\0');
    size_t done = 0;
    ssize_t first = -1;
    while (done < kLength) {
        ssize_t n = ::read(fd, want.data() + done, kLength - done);
        if (n <= 0) break;
        // Keeps the length of the first read only. If that one already brought all 20000 bytes,
        // the file shows no short reads here and the test is skipped.
        if (first < 0) first = n;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    if (done < kLength || first >= static_cast<ssize_t>(kLength)) GTEST_SKIP() << source << " reads no short pieces";
    // The component is made by hand, with an absolute path and no package root. Its size is 20511
    // / 512 * 512 = 20480, so 480 zeros follow the 20000 bytes of content.
    Component c{.kind = ComponentKind::FileContent, .size = (kLength + 511) / 512 * 512, .buffer = source,
                .fileSize = kLength};
    std::string got = c.Read(0, c.size);
    EXPECT_EQ(got.substr(0, kLength), want);
    EXPECT_EQ(got.substr(kLength), std::string(c.size - kLength, '\0'));
    // A range that starts in the middle of a page and is longer than two pages of 4096 needs
    // several short reads from an offset other than zero.
    EXPECT_EQ(c.Read(1001, 9000), want.substr(1001, 9000));
}

}  // namespace
}  // namespace vt::debtree
