// The envelope against OpenSSL, and the reader against hostile, damaged and oversized files.

#include "internal/subcmd/snapshot/exportfile/exportfile_testing.h"

namespace vt::snapshot {
namespace {

using namespace exporttest;

// --- the envelope against OpenSSL's command line ---

TEST(Envelope, OurFileDecryptsWithOpensslAndTheirsReadsHere) {
    // The sample tree gives a file the owner 1234:4321 and sets trusted.* attributes, which both
    // need privileges. The skip returns from the test before that work starts.
    SKIP_UNLESS_ROOT();
    // An ASSERT inside the lambda returns from the lambda alone, not from the test, so the test
    // body still goes on to check `rc`.
    int rc = nstest::runInPrivateNamespace([&] {
        std::string base = nstest::makeTempDir("env");
        TreeTable trees = sampleTrees(base + "/src");
        std::string out = base + "/snap.enc";
        const std::string pw = "0123-hardware-id";
        ASSERT_TRUE(createZstdFileFromDirs(out, trees, {}, pw, [](int64_t, std::string_view) {}).has_value());
        std::string file = readFile(out);
        // The slices below depend on this: for a file shorter than the tag, `file.size() -
        // kTagSize` would wrap around, and a `substr` that starts past the end throws.
        ASSERT_GT(file.size(), kEnvelopeOverhead);
        auto keys = deriveKeys(pw, std::string_view(file).substr(0, kSaltSize));
        ASSERT_TRUE(keys.has_value());
        std::string iv = hex(std::string_view(file).substr(kSaltSize, kIvSize));
        // The tag covers everything before it: salt, counter block and ciphertext. The next
        // command starts at byte 49, counted from 1, so it drops the 48 bytes of salt and counter
        // block and leaves the bare ciphertext.
        sh("head -c " + std::to_string(file.size() - kTagSize) + " '" + out + "' > '" + base + "/signed'");
        sh("tail -c +49 '" + base + "/signed' > '" + base + "/ct'");
        // With `-r` openssl prints the digest first and the file name after it, so `cut` keeps the
        // first field. The newline that remains is removed next, because hex() yields none and the
        // comparison is exact.
        std::string tag = sh("openssl dgst -sha256 -mac HMAC -macopt hexkey:" + hex(keys->macKey) + " -r '" + base +
                             "/signed' | cut -d' ' -f1");
        tag.erase(std::remove(tag.begin(), tag.end(), '\n'), tag.end());
        EXPECT_EQ(tag, hex(std::string_view(file).substr(file.size() - kTagSize)));
        ASSERT_TRUE(makeDirs(base + "/x"));
        // `-K` and `-iv` hand over the raw key and counter block, so openssl's own password
        // derivation plays no part. GNU tar restores only user.* attributes by default, hence the
        // pattern that lets the trusted.* ones through.
        sh("openssl enc -d -aes-256-ctr -K " + hex(keys->aesKey) + " -iv " + iv + " -in '" + base + "/ct' | zstd -q -d | tar -x --xattrs --xattrs-include='*' -C '" +
           base + "/x'");
        // Passing false leaves out the attributes of symbolic links on both sides; their text,
        // mode and owner are still compared.
        for (auto& [key, dir] : trees) {
            SCOPED_TRACE(key);
            EXPECT_EQ(describe(base + "/x/" + key, false), describe(dir, false));
        }

        // The other way: GNU tar, zstd and openssl make the file, with a counter block whose low
        // 64 bits carry into the high ones after the first block.
        std::string salt(kSaltSize, '\x5a');
        auto k2 = deriveKeys(pw, salt);
        ASSERT_TRUE(k2.has_value());
        // The first 16-byte block is encrypted under this value and the second under
        // 0000000000000002 0000000000000000. A reader that incremented just the low half would go
        // wrong from the second block on.
        std::string iv2 = "0000000000000001ffffffffffffffff";
        writeFile(base + "/salt", salt);
        // Where xxd is absent or fails, the python3 branch writes the same 16 bytes, and its `>`
        // truncates whatever the first attempt left in the file.
        sh("printf '" + iv2 + "' | xxd -r -p > '" + base + "/iv' 2>/dev/null || /usr/bin/python3 -c \"import sys; sys.stdout.buffer.write(bytes.fromhex('" + iv2 + "'))\" > '" + base + "/iv'");
        // Two of the four trees are packed, so the check for "extra" at the end shows that a tree
        // missing from the archive gets no entry in `dirs`.
        sh("cd '" + base + "/src' && tar -c --format=pax --xattrs --xattrs-include='*' sys data | zstd -q -T0 | openssl enc -aes-256-ctr -K " +
           hex(k2->aesKey) + " -iv " + iv2 + " > '" + base + "/ct2'");
        // The order is the file's layout: salt, counter block, ciphertext. The digest is taken
        // over this joined file and appended last, and `-binary` makes it raw bytes rather than
        // hex text.
        sh("cat '" + base + "/salt' '" + base + "/iv' '" + base + "/ct2' > '" + base + "/signed2'");
        sh("openssl dgst -sha256 -mac HMAC -macopt hexkey:" + hex(k2->macKey) + " -binary '" + base + "/signed2' > '" + base + "/tag2'");
        sh("cat '" + base + "/signed2' '" + base + "/tag2' > '" + base + "/theirs.enc'");
        auto x = extractZstdFileIn(base + "/theirs.enc", pw, base + "/s", base + "/p", [](int64_t, std::string_view) {});
        ASSERT_TRUE(x.has_value()) << x.error().text();
        EXPECT_EQ(describe(x->dirs.at("sys"), false), describe(trees.at("sys"), false));
        EXPECT_EQ(describe(x->dirs.at("data"), false), describe(trees.at("data"), false));
        EXPECT_FALSE(x->dirs.contains("extra"));
    });
    EXPECT_EQ(rc, 0);
}

// The reader covers the first 100 bytes of the file, and the tag it must match is handed to
// setCrypto separately, so the comparison is bound to fail.
TEST(Envelope, VerdictIsRemembered) {
    SKIP_UNLESS_ROOT();
    int rc = nstest::runInPrivateNamespace([&] {
        std::string base = nstest::makeTempDir("verdict");
        std::string f = base + "/f";
        ASSERT_TRUE(writeFile(f, std::string(100, 'c') + std::string(kTagSize, 't')));
        UniqueFd fd = *openFd(f, O_RDONLY);
        std::array<unsigned char, 32> key{};
        std::array<unsigned char, 16> iv{};
        std::array<unsigned char, kTagSize> wrong{};
        HmacReader r(fd.get(), f, 0, 100, nullptr);
        r.setCrypto(*newHmac(key), *newCtrCipher(key, iv.data()), wrong);
        auto first = r.verify();  // reads the unread ciphertext itself
        ASSERT_FALSE(first.has_value());
        // `rfind` with position 0 can match at the start alone, which makes this a prefix test.
        EXPECT_EQ(first.error().text().rfind("HMAC mismatch: computed ", 0), 0u) << first.error().text();
        // The expected value in the message has to be the one given to setCrypto. The bytes that
        // follow the data are 't', 0x74, and would print as 7474 instead.
        EXPECT_NE(first.error().text().find(", expected 0000000000000000"), std::string::npos);
        // A repeated call must neither turn into a success nor arrive at another digest, so the
        // whole text is compared, computed value included.
        auto second = r.verify();
        ASSERT_FALSE(second.has_value());
        EXPECT_EQ(second.error().text(), first.error().text());
    });
    EXPECT_EQ(rc, 0);
}

// --- damaged and foreign files ---

// The tasks of the process, for "no task left behind".
size_t taskCount() { return names("/proc/self/task").size(); }

// A file the reader refuses: error 010008 with `text` in it (when given), nothing extracted left
// under either directory, no task of the reader left running.
struct Rejected {
    // `content` is the whole file, written to one path that the cases reuse. With `text` empty the
    // message is not looked at, but the code, the cleanup and the task count still are.
    std::string name, content, password, text;  // text: a part of the error, when fixed
};

// The cases share both target directories, so leftovers of one would show up in the next. A case
// that extracts after all ends the loop through the ASSERT; the other checks let it go on.
void expectRejected(const std::string& base, const std::vector<Rejected>& cases) {
    ProgressFn quiet = [](int64_t, std::string_view) {};
    // Counted once, before the first case, so a task left by one case also fails the count in
    // those after it.
    const size_t tasks = taskCount();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(base + "/case", c.content);
        auto x = extractZstdFileIn(base + "/case", c.password, base + "/sysroot", base + "/persistent", quiet);
        ASSERT_FALSE(x.has_value());
        if (!c.text.empty()) {
            EXPECT_NE(x.error().text().find(c.text), std::string::npos) << x.error().text();
        }
        // codeOf gives an empty string for an error that is no OperationError, so a wrong kind of
        // error fails here as well as a wrong code.
        EXPECT_EQ(codeOf(newSnapFileExtractError(x.error(), base + "/case")), "010008") << x.error().text();
        // names() also returns an empty list for a directory that does not exist, so this holds
        // whether or not the reader got as far as creating it.
        EXPECT_TRUE(names(base + "/sysroot").empty());
        EXPECT_TRUE(names(base + "/persistent").empty());
        EXPECT_EQ(taskCount(), tasks);
    }
}

TEST(ExtractZstdFile, RejectionTable) {
    SKIP_UNLESS_ROOT();
    int rc = nstest::runInPrivateNamespace([&] {
        std::string base = nstest::makeTempDir("reject");
        TreeTable trees = sampleTrees(base + "/src");
        const std::string pw = "hw-1";
        ProgressFn quiet = [](int64_t, std::string_view) {};
        ASSERT_TRUE(createZstdFileFromDirs(base + "/enc", trees, {}, pw, quiet).has_value());
        ASSERT_TRUE(createZstdFileFromDirs(base + "/plain", trees, {}, "", quiet).has_value());
        std::string enc = readFile(base + "/enc");
        std::string plain = readFile(base + "/plain");
        // Works on its own copy, so `enc` stays intact for the other cases. XOR with 0x40 inverts
        // one bit and therefore changes the byte whatever it was; `at` must be below the size.
        auto flip = [](std::string s, size_t at) {
            s[at] = static_cast<char>(s[at] ^ 0x40);
            return s;
        };
        // A complete stream of an archive without its end marker.
        sh("mkdir -p '" + base + "/t/sys' && echo x > '" + base + "/t/sys/f' && cd '" + base + "/t' && tar -c sys > ../full.tar");
        std::string tar = readFile(base + "/full.tar");
        // Tar works in blocks of 512 bytes, and 3 * 512 = 1536. The cut is made before
        // compression, so the zstd frame is whole and the fault can be noticed in the archive
        // alone.
        size_t cut = 1536;  // the directory, the file's header and its data block
        writeFile(base + "/nomarker.tar", tar.substr(0, cut));
        sh("zstd -q -c '" + base + "/nomarker.tar' > '" + base + "/nomarker'");
        std::string nomarker = readFile(base + "/nomarker");

        // 79 bytes is one less than salt, counter block and tag together: 32 + 16 + 32 = 80.
        // Offset 3 lies in the salt and offset 40 in the counter block, bytes 32 to 47. Dropping
        // or appending a byte shifts the last 32 bytes, so they are no longer the tag that was
        // written. Where the text is empty, the test does not fix which check reports the damage
        // first.
        expectRejected(base, {
            {"79 bytes", enc.substr(0, 79), pw, "encrypted file too small (79 bytes)"},
            {"flipped tag", flip(enc, enc.size() - 1), pw, "HMAC verification failed (file may be tampered): HMAC mismatch: computed "},
            {"flipped ciphertext", flip(enc, enc.size() / 2), pw, ""},
            {"flipped IV", flip(enc, 40), pw, ""},
            {"flipped salt", flip(enc, 3), pw, ""},
            {"last byte dropped", enc.substr(0, enc.size() - 1), pw, ""},
            {"byte appended", enc + "x", pw, ""},
            {"wrong password", enc, "hw-2", ""},
            {"plain read with password", plain, pw, ""},
            {"encrypted read without password", enc, "", "zstd: "},
            {"plain cut short", plain.substr(0, plain.size() / 2), "", "zstd: "},
            {"plain last byte dropped", plain.substr(0, plain.size() - 1), "", "zstd: "},
            {"plain byte appended", plain + "x", "", "zstd: "},
            {"empty plain file", "", "", "zstd: empty stream"},
            {"no end marker", nomarker, "", "no end-of-archive marker"},
        });
        // The exact text of the short file.
        writeFile(base + "/case", enc.substr(0, 79));
        auto x = extractZstdFileIn(base + "/case", pw, base + "/sysroot", base + "/persistent", quiet);
        ASSERT_FALSE(x.has_value());
        EXPECT_EQ(x.error().text(), "encrypted file too small (79 bytes)");
    });
    EXPECT_EQ(rc, 0);
}

TEST(ExtractZstdFile, HostileArchives) {
    SKIP_UNLESS_ROOT();
    int rc = nstest::runInPrivateNamespace([&] {
        std::string base = nstest::makeTempDir("hostile");
        // The directory must exist for the check to mean something: a write through a link to a
        // missing directory would fail by itself, and names() would report it as empty anyway.
        ASSERT_TRUE(makeDirs("/tmp/out"));
        ProgressFn quiet = [](int64_t, std::string_view) {};
        // Entries are archived in the order given, which matters where a link must be in place
        // before the file that goes through it. A case that succeeds must contain "f sys/ok 1",
        // because the loop reads that file back as "A".
        struct Case {
            std::string name;
            std::vector<std::string> entries;
            std::string error;    // empty: the extraction succeeds
            std::string warning;  // a warning it logs
        } cases[] = {
            {"dot-dot name", {"f sys/ok 1", "f sys/../../x 5"}, "", "resolve path for \"sys/../../x\": no target mapping for \"../x\", skipping"},
            {"absolute name", {"f /tmp/out/abs 5", "f sys/ok 1"}, "", "resolve path for \"/tmp/out/abs\""},
            {"link out then through it", {"l sys/l /tmp/out", "f sys/l/f 5"}, "unsafe entry \"sys/l/f\": path ", ""},
            {"file onto a link out", {"l sys/l /tmp/out/new", "f sys/l 5"}, "unsafe entry \"sys/l\"", ""},
            {"dangling link then through it", {"l sys/d /tmp/nowhere/x", "f sys/d/f 5"}, "unsafe entry \"sys/d/f\"", ""},
            {"relative link out", {"d sys/a", "l sys/a/up ../../../../../../../tmp/out", "f sys/a/up/f 5"}, "unsafe entry \"sys/a/up/f\"", ""},
            {"link to another tree", {"d data/x", "l sys/cross ../../data/x", "f sys/cross/f 1"}, "unsafe entry \"sys/cross/f\"", ""},
            {"link inside, then through it", {"d sys/sub", "l sys/in sub", "f sys/in/f 5"}, "unsafe entry \"sys/in/f\": path \"sys/in/f\" runs through the symbolic link \"sys/in\"", ""},
            {"device entry", {"c sys/dev", "f sys/ok 1"}, "", "skipping unsupported type 51: sys/dev"},
            {"hard link out of the trees", {"f sys/ok 1", "h sys/h ../etc/passwd"}, "", "resolve hardlink target \"../etc/passwd\""},
            {"link text absolute, kept", {"l sys/abs /etc/passwd", "f sys/ok 1"}, "", ""},
            {"tree made a link", {"l sys /"}, "unsafe entry \"sys\": the tree \"sys\" must be a directory", ""},
            {"tree made a file", {"f data 3"}, "unsafe entry \"data\": the tree \"data\" must be a directory", ""},
            {"tree made a hard link", {"f sys/ok 1", "h increment sys/ok"}, "unsafe entry \"increment\"", ""},
            {"tree made a device", {"c extra/"}, "unsafe entry \"extra/\"", ""},
        };
        // The link cases expect refusal even when the link stays inside its tree, as "sys/in"
        // does; a link is accepted as an entry, but not as a step on another entry's path. Entries
        // that map to no tree, or have an unsupported type, are skipped with a warning and the
        // rest is extracted.
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // Created anew for each case, so a line logged by an earlier extraction cannot satisfy
            // this one's check.
            Warnings warnings;
            hostileFile(base + "/h", c.entries);
            auto x = extractZstdFileIn(base + "/h", "", base + "/sysroot", base + "/persistent", quiet);
            EXPECT_EQ(x.has_value(), c.error.empty()) << (x ? "" : x.error().text());
            // The error is read only when there is one; a case that wrongly succeeds has already
            // failed the check above and goes on to the cleanup checks.
            if (!c.error.empty() && !x) {
                EXPECT_NE(x.error().text().find(c.error), std::string::npos) << x.error().text();
                EXPECT_EQ(codeOf(newSnapFileExtractError(x.error(), "h")), "010008");
            }
            if (!c.warning.empty()) {
                EXPECT_TRUE(warnings.contains(c.warning)) << ::testing::PrintToString(warnings.lines);
            }
            if (x) {
                // A skipped entry must not stop the others: in "absolute name" this file comes
                // after the skipped one, in "dot-dot name" before it.
                EXPECT_EQ(readFile(x->dirs.at("sys") + "/ok"), "A");
                if (c.name == "link text absolute, kept") {
                    char buf[64];
                    // readlink adds no terminating zero, so the string is built from the returned
                    // length, and a failure (-1) becomes an empty string that cannot match.
                    ssize_t n = ::readlink((x->dirs.at("sys") + "/abs").c_str(), buf, sizeof buf);
                    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "/etc/passwd");
                }
                EXPECT_FALSE(exists(x->dirs.at("sys") + "/dev"));
            }
            // Overwriting `x` destroys the ExtractedSnapshot it may hold. This has to come before
            // the checks below, which want both target directories empty after a success too.
            x = Result<ExtractedSnapshot>(Unexpected(Error("done")));
            // Nothing anywhere outside the extraction, nothing left of it.
            EXPECT_TRUE(names("/tmp/out").empty());
            EXPECT_FALSE(exists("/tmp/nowhere"));
            // Joined naively, sys/../../x would land here from the sysroot directory, as
            // base/sysroot/sys/../../x is base/x; taken from the root directory it would be /x.
            EXPECT_FALSE(exists(base + "/x"));
            EXPECT_FALSE(exists("/x"));
            EXPECT_TRUE(names(base + "/sysroot").empty());
            EXPECT_TRUE(names(base + "/persistent").empty());
        }
    });
    EXPECT_EQ(rc, 0);
}

TEST(ExtractZstdFile, HardLinkInsideTheTree) {
    SKIP_UNLESS_ROOT();
    int rc = nstest::runInPrivateNamespace([&] {
        std::string base = nstest::makeTempDir("hard");
        // The hard link's target is a name in the archive, not a path on disk, so the reader has
        // to map "sys/a" to the extracted file before linking.
        hostileFile(base + "/h", {"f sys/a 3", "h sys/b sys/a"});
        auto x = extractZstdFileIn(base + "/h", "", base + "/s", base + "/p", [](int64_t, std::string_view) {});
        ASSERT_TRUE(x.has_value()) << x.error().text();
        struct stat a {}, b {};
        ASSERT_EQ(::stat((x->dirs.at("sys") + "/a").c_str(), &a), 0);
        ASSERT_EQ(::stat((x->dirs.at("sys") + "/b").c_str(), &b), 0);
        // Equal inode numbers show one file under two names; a copy with the same content would
        // pass a comparison of bytes but not this.
        EXPECT_EQ(a.st_ino, b.st_ino);
    });
    EXPECT_EQ(rc, 0);
}

// --- a stage failing while the others run ---

// A tree of incompressible files, large enough that many pieces are in flight at once.
TreeTable bulkTree(const std::string& root, size_t files, size_t fileSize) {
    makeDirs(root + "/sys/d");
    // The fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937_64 rng(11);
    for (size_t i = 0; i < files; ++i) {
        // Each file is 4099 bytes longer than the one before, so sizes stay off round boundaries:
        // with a base of 1048576, file 1 has 1052675 bytes.
        std::string data(fileSize + i * 4099, '\0');
        // Fills whole groups of 8 bytes and stops before one that would run past the end. A
        // remainder stays zero, such as the last 3 bytes of file 1.
        for (size_t j = 0; j + 8 <= data.size(); j += 8) {
            uint64_t v = rng();
            std::memcpy(data.data() + j, &v, 8);
        }
        writeFile(root + "/sys/d/f" + std::to_string(i), data);
    }
    // Many small files between the large ones: gathered with the headers.
    for (size_t i = 0; i < 300; ++i) writeFile(root + "/sys/s" + std::to_string(i), std::string(i * 37, 'x'));
    // With 12 large files the export lists 12 + 300 files and the directory "d", 313 entries in
    // all, the count the damage test expects from `tar -t`. Changing the numbers here changes that
    // one.
    return {{"sys", root + "/sys"}};
}

TEST(ExportFile, DiskFullWhileWritingEndsCleanly) {
    SKIP_UNLESS_ROOT();
    int rc = nstest::runInPrivateNamespace([&] {
        std::string base = nstest::makeTempDir("wfull");
        TreeTable trees = bulkTree(base + "/src", 12, 1 << 20);
        // The large files alone hold over 12 MB of random bytes, so no compression fits them into
        // 4 MB and the export must run out of space while writing.
        ASSERT_TRUE(nstest::mountTmpfs(base + "/small", "size=4m,mode=0755"));
        ProgressFn quiet = [](int64_t, std::string_view) {};
        const size_t tasks = taskCount();
        // The plain and the encrypted export are both driven into the full disk, as each must stop
        // its tasks and remove its output.
        for (std::string password : {"", "hw-full"}) {
            SCOPED_TRACE("password=" + password);
            auto w = createZstdFileFromDirs(base + "/small/snap.zst", trees, {}, password, quiet);
            ASSERT_FALSE(w.has_value());
            // The cause has to survive the shutdown: the caller must see ENOSPC, not a follow-on
            // error from a stage that stopped because the writer did.
            EXPECT_TRUE(isErrno(w.error(), ENOSPC)) << w.error().text();
            // Nothing half-written under either name, every task ended.
            EXPECT_TRUE(names(base + "/small").empty()) << ::testing::PrintToString(names(base + "/small"));
            EXPECT_EQ(taskCount(), tasks);
        }
        // The same export where there is room.
        auto w = createZstdFileFromDirs(base + "/snap.zst", trees, {}, "hw-full", quiet);
        ASSERT_TRUE(w.has_value()) << w.error().text();
        // Reading the file back shows that the same trees export properly given room, so the
        // failures above came from the lack of space.
        auto x = extractZstdFileIn(base + "/snap.zst", "hw-full", base + "/sysroot", base + "/persistent", quiet);
        ASSERT_TRUE(x.has_value()) << x.error().text();
        EXPECT_EQ(describe(x->dirs.at("sys")), describe(trees.at("sys")));
    });
    EXPECT_EQ(rc, 0);
}

TEST(ExtractZstdFile, DamageInTheMiddleEndsCleanly) {
    SKIP_UNLESS_ROOT();
    int rc = nstest::runInPrivateNamespace([&] {
        std::string base = nstest::makeTempDir("rbad");
        TreeTable trees = bulkTree(base + "/src", 12, 1 << 20);
        ProgressFn quiet = [](int64_t, std::string_view) {};
        ASSERT_TRUE(createZstdFileFromDirs(base + "/enc", trees, {}, "hw-3", quiet).has_value());
        ASSERT_TRUE(createZstdFileFromDirs(base + "/plain", trees, {}, "", quiet).has_value());
        std::string enc = readFile(base + "/enc");
        std::string plain = readFile(base + "/plain");
        // The stream the compressor's workers made together: a standard decoder reads it.
        EXPECT_EQ(sh("zstd -q -d -c '" + base + "/plain' | tar -t | wc -l"), "313\n");
        // Changes `n` bytes in its own copy; XOR with a nonzero value alters each of them. `at +
        // n` must not exceed the size, which is why the tag case passes kTagSize rather than
        // taking the default of 64.
        auto flipped = [](std::string s, size_t at, size_t n = 64) {
            for (size_t i = 0; i < n; ++i) s[at + i] = static_cast<char>(s[at + i] ^ 0x5a);
            return s;
        };
        // With the wrong tag the data itself decrypts and unpacks properly, so the files already
        // extracted must still be removed once the tag is compared. In the cut file the last 32
        // bytes of the remaining half stand where the tag is expected.
        expectRejected(base, {
            {"plain frame damaged in the middle", flipped(plain, plain.size() / 2), "", "zstd: "},
            {"ciphertext damaged in the middle", flipped(enc, enc.size() / 2), "hw-3", ""},
            {"tag wrong", flipped(enc, enc.size() - kTagSize, kTagSize), "hw-3", "HMAC verification failed (file may be tampered): HMAC mismatch"},
            {"cut in the middle", enc.substr(0, enc.size() / 2), "hw-3", ""},
        });
        // The undamaged file goes into the same directories after the refusals, so nothing they
        // left behind may get in its way.
        auto x = extractZstdFileIn(base + "/enc", "hw-3", base + "/sysroot", base + "/persistent", quiet);
        ASSERT_TRUE(x.has_value()) << x.error().text();
        EXPECT_EQ(describe(x->dirs.at("sys")), describe(trees.at("sys")));
    });
    EXPECT_EQ(rc, 0);
}

TEST(ExtractZstdFile, MemberLargerThanTheSpaceLeft) {
    SKIP_UNLESS_ROOT();
    int rc = nstest::runInPrivateNamespace([&] {
        std::string base = nstest::makeTempDir("full");
        ASSERT_TRUE(nstest::mountTmpfs(base + "/small", "size=1m,mode=0755"));
        // 4194304 equal bytes compress to very little, and the archive lies outside the small
        // mount. Space therefore runs out during extraction, when 4 MiB must go into 1 MiB.
        hostileFile(base + "/big", {"f sys/big 4194304"});
        auto x = extractZstdFileIn(base + "/big", "", base + "/small/sysroot", base + "/small/persistent",
                                   [](int64_t, std::string_view) {});
        ASSERT_FALSE(x.has_value());
        EXPECT_TRUE(isErrno(x.error(), ENOSPC)) << x.error().text();
        // A full disk has a code of its own, apart from the 010008 of a damaged or refused file,
        // so the errno must still be found in the error when the code is chosen.
        EXPECT_EQ(codeOf(newSnapFileExtractError(x.error(), "big")), "010009");
        EXPECT_TRUE(names(base + "/small/sysroot").empty());
        EXPECT_TRUE(names(base + "/small/persistent").empty());
    });
    EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace vt::snapshot
