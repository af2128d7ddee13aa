/*
 * Checks snapshot export files from the inside out: first the key derivation, the progress counter
 * and the path helpers alone, then whole archives. The archive tests build source trees in a
 * temporary directory, write them with createZstdFileFromDirs, and read the result back with
 * extractZstdFileIn or with outside programs such as zstd, tar, openssl and Python's tarfile.
 * Comparing text descriptions of the source and the extracted tree then shows what was kept. Tests
 * that touch the file system need root and run their body as a lambda inside a private namespace,
 * whose return code is checked at the end.
 */
#include "internal/subcmd/snapshot/exportfile/exportfile_testing.h"

namespace vt::snapshot {
namespace {

using namespace exporttest;

// Calls the library directly instead of deriveKeys, because deriveKeys takes just a password and a
// salt and so cannot reproduce a vector that has a secret and associated data. It pins the
// primitive; the next test pins the parameters that deriveKeys feeds to it.
TEST(DeriveKeys, Rfc9106Argon2idVector) {
    // The library's Argon2id (version 0x13) against the RFC's test vector, which also uses a
    // secret and associated data.
    std::array<uint8_t, 32> pwd;
    pwd.fill(0x01);
    std::array<uint8_t, 16> salt;
    salt.fill(0x02);
    std::array<uint8_t, 8> secret;
    secret.fill(0x03);
    std::array<uint8_t, 12> ad;
    ad.fill(0x04);
    std::array<uint8_t, 32> out{};
    // Value initialisation matters here: the allocator callbacks and the flags that are not set
    // below stay null and zero, which makes the library use its own allocation and default
    // behaviour.
    argon2_context ctx{};
    ctx.out = out.data();
    ctx.outlen = out.size();
    ctx.pwd = pwd.data();
    ctx.pwdlen = pwd.size();
    ctx.salt = salt.data();
    ctx.saltlen = salt.size();
    ctx.secret = secret.data();
    ctx.secretlen = secret.size();
    ctx.ad = ad.data();
    ctx.adlen = ad.size();
    ctx.t_cost = 3;
    // Argon2 counts memory in KiB, so this is 32 KiB: the smallest amount allowed for 4 lanes,
    // which need at least 8 blocks of 1 KiB each.
    ctx.m_cost = 32;
    ctx.lanes = 4;
    ctx.threads = 4;
    ctx.version = ARGON2_VERSION_13;
    ASSERT_EQ(argon2id_ctx(&ctx), ARGON2_OK);
    EXPECT_EQ(hex(out), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

// Pins the key derivation to two independent programs. If its cost parameters, its output length
// or the order of the two keys changed, files written earlier with a password could no longer be
// opened, so a failure here means a change of the file format.
TEST(DeriveKeys, MatchesArgon2ProgramAndPython) {
    if (access("/usr/bin/argon2", X_OK) != 0) GTEST_SKIP() << "argon2 program missing";
    // An ASCII salt, as the program takes it on its command line.
    std::string salt = "0123456789abcdef0123456789ABCDEF";
    auto keys = deriveKeys("hw-id-1234", salt);
    ASSERT_TRUE(keys.has_value()) << keys.error().text();
    // The program reads the password from standard input, and printf adds no line feed that would
    // become part of it. The option -m 16 is a power of two, 2^16 KiB = 64 MiB, the same cost as
    // the 65536 passed to Python below. The 64 output bytes are the AES key followed by the MAC
    // key.
    std::string tool = sh("printf %s hw-id-1234 | /usr/bin/argon2 '" + salt + "' -id -t 1 -m 16 -p 4 -l 64 -r");
    tool.erase(std::remove(tool.begin(), tool.end(), '\n'), tool.end());
    EXPECT_EQ(hex(keys->aesKey) + hex(keys->macKey), tool);

    // Binary salt through python3-argon2.
    std::string bin;
    // Makes 32 bytes that are not plain text: the conversion to char keeps the low eight bits, so
    // i = 0 gives 200, i = 1 gives 237 and i = 2 gives 274 - 256 = 18.
    for (int i = 0; i < 32; ++i) bin += static_cast<char>(i * 37 + 200);
    // The explicit length keeps the NUL inside the password. Code that treated the password as a C
    // string would derive from "p" alone and differ from Python's result.
    auto k2 = deriveKeys(std::string("p\0w", 3), bin);
    ASSERT_TRUE(k2.has_value());
    // The backslashes pass two layers: the C++ literal leaves two of them, the shell's double
    // quotes leave one, and Python then reads \x00 as the NUL byte of the password.
    std::string py = sh("/usr/bin/python3 -c \"import argon2.low_level as l; print(l.hash_secret_raw(b'p\\\\x00w', bytes.fromhex('" +
                        hex(bin) + "'), 1, 65536, 4, 64, l.Type.ID).hex())\"");
    py.erase(std::remove(py.begin(), py.end(), '\n'), py.end());
    EXPECT_EQ(hex(k2->aesKey) + hex(k2->macKey), py);
}

// --- progress ---

TEST(ProgressTracker, RisesToEndAndNeverEmitsStart) {
    Progress p;
    // The percentage runs linearly from 40 to 99, so 1 of 1000 bytes adds 59/1000 and the whole
    // part is still 40, the start value, which is not reported.
    ProgressTracker t(1000, 40, 99, "Creating zstd file", p.fn());
    t.addAndReport(1);  // 40.059: nothing
    EXPECT_TRUE(p.events.empty());
    t.addAndReport(499);  // 69.5 -> 69
    t.addAndReport(0);
    // The sum is now 1100 of 1000 and the value is held at 99. That event is already the last one,
    // so reportFinal adds no second 99, just as the call with 0 bytes above did not repeat 69.
    t.addAndReport(600);  // beyond the total: at most the end
    t.reportFinal();
    ASSERT_EQ(p.events.size(), 2u);
    EXPECT_EQ(p.events[0], (std::pair<int64_t, std::string>{69, "Creating zstd file"}));
    EXPECT_EQ(p.events[1].first, 99);

    Progress none;
    // With a total of zero there is no share to compute, and the tracker must stay silent even
    // when bytes arrive and the final report is asked for.
    ProgressTracker zero(0, 11, 39, "x", none.fn());
    zero.addAndReport(10);
    zero.reportFinal();
    EXPECT_TRUE(none.events.empty());

    Progress fin;
    ProgressTracker f(10, 11, 39, "x", fin.fn());
    // With a total that is not zero, the end value is reported even though no bytes were counted,
    // so a listener still sees the stage finish.
    f.reportFinal();
    ASSERT_EQ(fin.events.size(), 1u);
    EXPECT_EQ(fin.events[0].first, 39);
}

// --- paths ---

TEST(ResolveTarPath, LongestKeyAndNoMapping) {
    // Two keys match "sys/usr/lib", and the longer one has to win, or the entry would land in the
    // tree of "sys" as "usr/lib". The key "data/" checks that a trailing slash is dropped, since
    // the expected key is "data".
    TreeTable t{{"sys", "/a"}, {"sys/usr", "/b"}, {"data/", "/c"}};
    struct Case {
        std::string name, key, rel;
        bool ok;
    } cases[] = {
        {"sys/etc/x", "sys", "etc/x", true}, {"sys/usr/lib", "sys/usr", "lib", true}, {"sys", "sys", "", true},
        {"data/var", "data", "var", true},   {"sysx/a", "", "", false},             {"../x", "", "", false},
        {"/sys/x", "", "", false},           {"extra/var", "", "", false},
    };
    // A key matches whole path components only: "sysx/a" begins with the letters of "sys" but
    // belongs to no tree. Names with a leading slash or ".." are not normalised into a match; they
    // are refused, and the error quotes the name as it was stored.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = resolveTarPath(c.name, t);
        ASSERT_EQ(r.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(r->key, c.key);
            EXPECT_EQ(r->rel, c.rel);
        } else {
            EXPECT_EQ(r.error().text(), "no target mapping for \"" + c.name + "\"");
        }
    }
}

TEST(CheckNoEscapingSymlink, LinksInsideAndOutside) {
    SKIP_UNLESS_ROOT();
    // An ASSERT that fails inside this lambda returns from the lambda only, not from the test
    // body. The same holds for the other tests built this way.
    int rc = nstest::runInPrivateNamespace([&] {
        // The root is one level below the temporary directory, so that links with ".." have
        // somewhere outside the root to lead to.
        std::string root = nstest::makeTempDir("esc") + "/sys";
        ASSERT_TRUE(makeDirs(root + "/sub"));
        ASSERT_EQ(::symlink("sub", (root + "/in").c_str()), 0);
        ASSERT_EQ(::symlink("/tmp/out", (root + "/out").c_str()), 0);
        // Climbs four levels from the root to a target that does not exist. The check therefore
        // has to judge where a link leads, not whether something is there.
        ASSERT_EQ(::symlink("../../../../nowhere/x", (root + "/dangling").c_str()), 0);
        // An absolute link is not wrong by itself: this one leads back below the root, so
        // "absin/f" is accepted while "out/f" is refused.
        ASSERT_EQ(::symlink((root + "/sub").c_str(), (root + "/absin").c_str()), 0);
        ASSERT_EQ(::symlink("loop", (root + "/loop").c_str()), 0);
        struct Case {
            std::string rel;
            std::string error;  // empty: accepted
        } cases[] = {
            {"sub/f", ""},
            {"in/f", ""},
            {"absin/f", ""},
            {"new/deeper/f", ""},
            {"out", "resolves to \"/tmp/out\""},
            {"out/f", "resolves to \"/tmp/out/f\""},
            {"dangling", "escapes extraction root"},
            {"dangling/f", "escapes extraction root"},
            {"loop/f", "too many levels of symbolic links"},
        };
        // The last component is checked as well as its parents: "out" alone is refused, because
        // opening it would follow the link. Components that do not exist yet, as in
        // "new/deeper/f", are accepted, since an extraction creates them.
        for (const auto& c : cases) {
            SCOPED_TRACE(c.rel);
            auto r = checkNoEscapingSymlink(root, root + "/" + c.rel);
            if (c.error.empty()) {
                EXPECT_TRUE(r.has_value()) << r.error().text();
            } else {
                ASSERT_FALSE(r.has_value());
                EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
            }
        }
        EXPECT_TRUE(isWithinDir("/a/b", "/a/b/"));
        EXPECT_TRUE(isWithinDir("/a/b", "/a/b/c"));
        // A plain comparison of string prefixes would accept this one, because "/a/bc" begins with
        // "/a/b"; the boundary has to fall on a slash.
        EXPECT_FALSE(isWithinDir("/a/b", "/a/bc"));
        EXPECT_FALSE(isWithinDir("/a/b", "/a"));
    });
    EXPECT_EQ(rc, 0);
}

TEST(DirSize, RegularFilesOnlyLinksNotFollowed) {
    SKIP_UNLESS_ROOT();
    int rc = nstest::runInPrivateNamespace([&] {
        std::string d = nstest::makeTempDir("size");
        ASSERT_TRUE(writeFile(d + "/a", std::string(100, 'x')));
        ASSERT_TRUE(makeDirs(d + "/s"));
        ASSERT_TRUE(writeFile(d + "/s/b", std::string(23, 'x')));
        // If the walk followed this link, the size of /usr/bin would be added and the sum of 100 +
        // 23 = 123 bytes would not hold.
        ASSERT_EQ(::symlink("/usr/bin", (d + "/l").c_str()), 0);
        auto n = dirSize(d);
        ASSERT_TRUE(n.has_value());
        EXPECT_EQ(*n, 123u);
        // A tree that is missing counts as zero instead of failing, and single files are added to
        // the trees even when they lie inside one: 123 + 0 + 100 = 223.
        auto t = calculateTotalSize({{"sys", d}, {"extra", d + "/missing"}}, {{"f", d + "/a"}});
        ASSERT_TRUE(t.has_value());
        EXPECT_EQ(*t, 223u);
    });
    EXPECT_EQ(rc, 0);
}

// --- round trips and the file format ---

TEST(ExportFile, RoundTripPlainAndEncrypted) {
    SKIP_UNLESS_ROOT();
    int rc = nstest::runInPrivateNamespace([&] {
        std::string base = nstest::makeTempDir("rt");
        TreeTable trees = sampleTrees(base + "/src");
        // The same trees go through both forms of the file, with an empty password selecting the
        // plain one, so a difference between the two forms shows up as a failure of one pass.
        for (std::string password : {"", "hardware-id-0123"}) {
            SCOPED_TRACE("password=" + password);
            std::string out = base + "/snap.zst";
            Progress wp;
            auto w = createZstdFileFromDirs(out, trees, {}, password, wp.fn());
            ASSERT_TRUE(w.has_value()) << w.error().text();
            struct stat st {};
            ASSERT_EQ(::stat(out.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0600u);
            for (const auto& n : names(base)) EXPECT_EQ(n.find(".tmp-"), std::string::npos) << n;  // no temporary left
            ASSERT_FALSE(wp.events.empty());
            EXPECT_TRUE(wp.rising());
            // Writing has the range 40 to 99 and must not report its start value, so the first
            // event is above 40. Extraction ends at 39, which lets an import and a later export
            // share one rising scale.
            EXPECT_GT(wp.events.front().first, 40);
            EXPECT_EQ(wp.events.back(), (std::pair<int64_t, std::string>{99, "Creating zstd file"}));

            std::string bytes = readFile(out);
            if (password.empty()) {
                // These are the magic bytes that open every zstd frame. They show that a file
                // without a password is a bare zstd stream with no header of its own in front.
                EXPECT_EQ(hex(bytes.substr(0, 4)), "28b52ffd");
            }

            Progress rp;
            auto x = extractZstdFileIn(out, password, base + "/sysroot", base + "/persistent", rp.fn());
            ASSERT_TRUE(x.has_value()) << x.error().text();
            // The three fixed trees are named whatever the archive holds, and the extra tree is a
            // fourth because this archive has entries for it; the test with empty tables sees just
            // three.
            ASSERT_EQ(x->dirs.size(), 4u);
            for (auto& [key, dir] : trees) {
                SCOPED_TRACE(key);
                EXPECT_EQ(describe(x->dirs.at(key), false), describe(dir, false));
            }
            // A search from position 0 that finds the text at 0 means "starts with". The system
            // tree has to lie under the first base directory and the data tree under the second,
            // each in a working directory made for the extraction.
            EXPECT_EQ(x->dirs.at("sys").rfind(base + "/sysroot/snapshot-extract-", 0), 0u);
            EXPECT_EQ(x->dirs.at("data").rfind(base + "/persistent/snapshot-extract-", 0), 0u);
            // Whole seconds: 1700000000.7 rounds up.
            struct stat ts {};
            ::stat((x->dirs.at("sys") + "/usr/bin/tool").c_str(), &ts);
            EXPECT_EQ(ts.st_mtim.tv_sec, 1700000001);
            EXPECT_EQ(ts.st_mtim.tv_nsec, 0);
            // Links get no attributes back.
            EXPECT_LT(::lgetxattr((x->dirs.at("sys") + "/bin").c_str(), "trusted.link", nullptr, 0), 0);
            ASSERT_FALSE(rp.events.empty());
            EXPECT_TRUE(rp.rising());
            EXPECT_EQ(rp.events.back(), (std::pair<int64_t, std::string>{39, "Extracting snapshot file"}));
            // Cleaning up by hand makes its result visible to the test; the two listings below
            // then show that neither base directory keeps a working directory.
            ASSERT_TRUE(x->cleanup().has_value());
            EXPECT_TRUE(names(base + "/sysroot").empty());
            EXPECT_TRUE(names(base + "/persistent").empty());
            ::unlink(out.c_str());
        }
    });
    EXPECT_EQ(rc, 0);
}

TEST(ExportFile, ArchiveRecordsAsReadByPythonTarfile) {
    SKIP_UNLESS_ROOT();
    int rc = nstest::runInPrivateNamespace([&] {
        std::string base = nstest::makeTempDir("fmt");
        TreeTable trees = sampleTrees(base + "/src");
        std::string out = base + "/snap.zst";
        // The third argument maps archive names to single files outside the tree table. The su
        // sample shows that the set-user-ID bit survives (mode 4755), and the tool sample shows
        // that extended attributes and rounded times apply to single files too.
        ASSERT_TRUE(createZstdFileFromDirs(out, trees, {{"single/name", base + "/src/sys/usr/bin/su"}, {"single/attrs", base + "/src/sys/usr/bin/tool"}}, "", [](int64_t, std::string_view) {}).has_value());
        sh("zstd -q -d -c '" + out + "' > '" + base + "/snap.tar'");
        // An independent reader lists each member with its type digit, mode, owner, time and the
        // names of its pax records. The quoted EOF keeps the shell from expanding anything in the
        // script.
        std::string report = sh(
            "/usr/bin/python3 - '" + base + "/snap.tar' <<'EOF'\n"
            "import sys, tarfile\n"
            "t = tarfile.open(sys.argv[1])\n"
            "for m in t.getmembers():\n"
            "    keys = sorted(k for k in m.pax_headers)\n"
            "    print(m.name, m.type.decode(), oct(m.mode), m.uid, m.gid, m.mtime, ','.join(keys))\n"
            "EOF\n");
        // No root entries, keys as prefixes, the single file under its own name.
        EXPECT_NE(report.find("single/name 0 0o4755"), std::string::npos) << report;
        // A single file keeps its own attributes too.
        EXPECT_NE(report.find("single/attrs 0 0o755 0 0 1700000001 SCHILY.xattr.trusted.vt"), std::string::npos) << report;
        // The tool's time has a fraction of .7 in the source tree, and the whole second is
        // 1700000001 here. The only pax record on this line is the attribute, because a whole
        // second fits the ordinary header field.
        EXPECT_NE(report.find("sys/usr/bin/tool 0 0o755 0 0 1700000001 SCHILY.xattr.trusted.vt"), std::string::npos) << report;
        // The type digit 5 is a directory, 0 a regular file and 2 a symbolic link. Python's
        // tarfile strips the trailing slash from directory names, which is why the stored form is
        // checked separately with tar below.
        EXPECT_NE(report.find("sys/etc 5 0o755 0 0"), std::string::npos) << report;
        EXPECT_NE(report.find("sys/etc/empty 0 0o600 1234 4321"), std::string::npos) << report;
        EXPECT_NE(report.find("sys/bin 2 0o777"), std::string::npos) << report;
        EXPECT_NE(report.find("SCHILY.xattr.trusted.link"), std::string::npos) << report;
        EXPECT_NE(report.find("extra/var/log/keep 0"), std::string::npos) << report;
        // These records would be written by libarchive's defaults or for times with fractions.
        // Their absence keeps the archive to the plain header fields plus the attribute records
        // that the entries need.
        EXPECT_EQ(report.find("LIBARCHIVE"), std::string::npos) << report;
        EXPECT_EQ(report.find("atime"), std::string::npos) << report;
        EXPECT_EQ(report.find("ctime"), std::string::npos) << report;
        EXPECT_EQ(report.find("mtime"), std::string::npos) << report;
        // The space after "sys" makes this match only an entry for the tree's root itself; entries
        // below it continue with a slash.
        EXPECT_EQ(report.find("\nsys "), std::string::npos) << report;
        // Entry order inside a tree: a directory before its contents, names sorted.
        EXPECT_LT(report.find("sys/usr/bin "), report.find("sys/usr/bin/big"));
        EXPECT_LT(report.find("sys/usr/bin/big"), report.find("sys/usr/bin/su"));
        // Names as stored: libarchive's writer ends a directory's name with "/".
        std::string listed = sh("tar -tf '" + base + "/snap.tar'");
        // The order matters to a reader working in one pass: a directory has to be there before
        // the entries inside it.
        EXPECT_NE(listed.find("\nsys/etc/\nsys/etc/empty\n"), std::string::npos) << listed;
        EXPECT_EQ(listed.find("\nsys/\n"), std::string::npos) << listed;
        // The archive ends with the end-of-archive marker.
        std::string tar = readFile(base + "/snap.tar");
        // The marker is two blocks of 512 zero bytes, and this length check also keeps the
        // subtraction in the next line from wrapping around on a short file.
        ASSERT_GE(tar.size(), 1024u);
        EXPECT_EQ(tar.substr(tar.size() - 1024), std::string(1024, '\0'));
        EXPECT_EQ(tar.size() % 512, 0u);
    });
    EXPECT_EQ(rc, 0);
}

// A stream long enough for many jobs of the compressor's workers, of content that compresses
// and content that does not: the real zstd program decodes it, checksum checked, to the same
// tar with and without the envelope, and that tar holds the trees.
TEST(ExportFile, LongStreamDecodesWithZstdToOneTar) {
    SKIP_UNLESS_ROOT();
    int rc = nstest::runInPrivateNamespace([&] {
        std::string base = nstest::makeTempDir("long");
        ASSERT_TRUE(makeDirs(base + "/src/sys/d"));
        // A fixed seed gives the same file contents on every run, so a failure can be repeated.
        std::mt19937_64 rng(5);
        static const std::string text = "a line of text that repeats itself with a number ";
        for (size_t i = 0; i < 12; ++i) {
            // Each file is 3 MiB plus a growing odd amount, so their ends fall at different
            // offsets within a tar block: file 0 adds nothing, file 1 adds 4,099 bytes. Together
            // the twelve files exceed 36 MiB, which is what the size check on the tar relies on.
            std::string data((size_t{3} << 20) + i * 4099, '\0');
            // The first half is random and hardly compresses. The bound stops before a partial
            // word, so up to 7 bytes before the middle stay zero; file 1 has a half of 1,574,913
            // bytes and leaves one.
            for (size_t j = 0; j + 8 <= data.size() / 2; j += 8) {
                uint64_t v = rng();
                std::memcpy(data.data() + j, &v, 8);
            }
            // The second half repeats a text, but each position is shifted by 0 to 2 at random, so
            // it compresses without collapsing into one long match.
            for (size_t j = data.size() / 2; j < data.size(); ++j) data[j] = text[(j + rng() % 3) % text.size()];
            ASSERT_TRUE(writeFile(base + "/src/sys/d/f" + std::to_string(i), data));
        }
        // Sizes run from 0 to 7,363 bytes in steps of 37, which covers the empty file and many
        // different amounts of padding in the last tar block.
        for (size_t i = 0; i < 200; ++i) ASSERT_TRUE(writeFile(base + "/src/sys/s" + std::to_string(i), std::string(i * 37, 'x')));
        TreeTable trees{{"sys", base + "/src/sys"}};
        ProgressFn quiet = [](int64_t, std::string_view) {};
        const std::string pw = "hw-long";
        ASSERT_TRUE(createZstdFileFromDirs(base + "/plain", trees, {}, "", quiet).has_value());
        ASSERT_TRUE(createZstdFileFromDirs(base + "/enc", trees, {}, pw, quiet).has_value());

        // The frame has to carry a content checksum, because that is what lets the zstd program
        // detect a damaged stream while it decodes in the next step.
        EXPECT_NE(sh("zstd -lv '" + base + "/plain' 2>&1").find("Check: XXH64"), std::string::npos);
        sh("zstd -q -d -c '" + base + "/plain' > '" + base + "/plain.tar'");
        std::string enc = readFile(base + "/enc");
        // The slices of salt and initialisation vector below read fixed positions, so the file has
        // to be longer than the envelope's own parts first.
        ASSERT_GT(enc.size(), kEnvelopeOverhead);
        // The salt comes from the start of this very file, so the keys can be derived again from
        // nothing but the password and the file.
        auto keys = deriveKeys(pw, std::string_view(enc).substr(0, kSaltSize));
        ASSERT_TRUE(keys.has_value());
        // Takes the envelope apart by hand: 32 bytes of salt and 16 of initialisation vector lead,
        // hence tail starts at byte 49, and the tag is cut off the end. What remains is AES-256 in
        // counter mode over the zstd stream. This fixes the layout independently of the reader,
        // which opens the same file further down.
        sh("head -c " + std::to_string(enc.size() - kTagSize) + " '" + base + "/enc' | tail -c +49 | openssl enc -d -aes-256-ctr -K " +
           hex(keys->aesKey) + " -iv " + hex(std::string_view(enc).substr(kSaltSize, kIvSize)) + " | zstd -q -d > '" + base + "/enc.tar'");
        std::string tar = readFile(base + "/plain.tar");
        EXPECT_GT(tar.size(), size_t{36} << 20);
        // A plain boolean comparison, so that a mismatch does not print two texts of more than 36
        // MiB. Equality also means that writing the same trees twice gives the same tar bytes.
        EXPECT_TRUE(tar == readFile(base + "/enc.tar"));

        ASSERT_TRUE(makeDirs(base + "/x"));
        sh("tar -x -C '" + base + "/x' -f '" + base + "/plain.tar'");
        EXPECT_EQ(describe(base + "/x/sys"), describe(trees.at("sys")));
        auto x = extractZstdFileIn(base + "/enc", pw, base + "/sysroot", base + "/persistent", quiet);
        ASSERT_TRUE(x.has_value()) << x.error().text();
        EXPECT_EQ(describe(x->dirs.at("sys")), describe(trees.at("sys")));
    });
    EXPECT_EQ(rc, 0);
}

TEST(ExportFile, EmptyTablesAndMissingExtraTree) {
    SKIP_UNLESS_ROOT();
    int rc = nstest::runInPrivateNamespace([&] {
        std::string base = nstest::makeTempDir("empty");
        std::string out = base + "/empty.zst";
        ASSERT_TRUE(createZstdFileFromDirs(out, {}, {}, "", [](int64_t, std::string_view) {}).has_value());
        sh("zstd -q -d -c '" + out + "' > '" + base + "/e.tar'");
        // With no entries the tar is nothing but the end marker, exactly two blocks, with no
        // filling up to a larger record size.
        EXPECT_EQ(readFile(base + "/e.tar"), std::string(1024, '\0'));
        auto x = extractZstdFileIn(out, "", base + "/s", base + "/p", [](int64_t, std::string_view) {});
        ASSERT_TRUE(x.has_value()) << x.error().text();
        EXPECT_EQ(x->dirs.size(), 3u);
        EXPECT_FALSE(x->dirs.contains("extra"));
        // The result names the path of each fixed tree even when nothing was extracted into it, so
        // a caller has to check that the directory exists before using it.
        EXPECT_FALSE(exists(x->dirs.at("sys")));  // a tree without entries stays missing

        // An export whose extra tree is missing or lacks "var" still carries "extra/var".
        ASSERT_TRUE(makeDirs(base + "/sys/etc"));
        ASSERT_TRUE(makeDirs(base + "/extra-empty"));
        // Both cases lead to the same archive content: the writer supplies the "var" directory
        // itself, whether the whole extra tree is missing or only "var" is.
        for (std::string extra : {base + "/no-such-extra", base + "/extra-empty"}) {
            SCOPED_TRACE(extra);
            std::string f = base + "/x.zst";
            auto w = createZstdFileFromDirs(f, {{"sys", base + "/sys"}, {"extra", extra}}, {}, "pw",
                                            [](int64_t, std::string_view) {});
            ASSERT_TRUE(w.has_value()) << w.error().text();
            auto y = extractZstdFileIn(f, "pw", base + "/s", base + "/p", [](int64_t, std::string_view) {});
            ASSERT_TRUE(y.has_value()) << y.error().text();
            ASSERT_TRUE(y->dirs.contains("extra"));
            struct stat st {};
            ASSERT_EQ(::lstat((y->dirs.at("extra") + "/var").c_str(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_TRUE(names(y->dirs.at("extra") + "/var").empty());
        }
    });
    EXPECT_EQ(rc, 0);
}

// Reads a FIFO to its end on a task of its own.
class FifoReader {
public:
    // Opening a FIFO for reading blocks until a writer opens it, which is why this runs on its own
    // thread. A writer has to come, or the join in take or in the destructor waits forever. With
    // closeAtOnce the read end is closed right after the open, which leaves the writer without a
    // reader.
    explicit FifoReader(std::string path, bool closeAtOnce = false)
        : t_([this, path, closeAtOnce] {
              int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
              if (fd < 0) return;
              char buf[65536];
              ssize_t n;
              while (!closeAtOnce && (n = ::read(fd, buf, sizeof buf)) > 0) bytes.append(buf, static_cast<size_t>(n));
              ::close(fd);
          }) {}
    // Joining first means that the thread has seen the end of the stream and no longer touches the
    // buffer, so reading it here needs no lock.
    std::string take() {
        if (t_.joinable()) t_.join();
        return bytes;
    }
    // Needed when a test returns early without calling take, since destroying a thread that can
    // still be joined ends the process.
    ~FifoReader() {
        if (t_.joinable()) t_.join();
    }
    // Declared before the thread on purpose: members are initialised in the order of their
    // declaration, so the buffer exists before the thread starts appending to it.
    std::string bytes;

private:
    std::thread t_;
};

TEST(ExportFile, OutputPathKinds) {
    SKIP_UNLESS_ROOT();
    int rc = nstest::runInPrivateNamespace([&] {
        std::string base = nstest::makeTempDir("out");
        ASSERT_TRUE(makeDirs(base + "/sys/etc"));
        ASSERT_TRUE(writeFile(base + "/sys/etc/a", "a"));
        TreeTable trees{{"sys", base + "/sys"}};
        ProgressFn quiet = [](int64_t, std::string_view) {};
        std::string o = base + "/o";
        ASSERT_TRUE(makeDirs(o));
        // Turns exported bytes back into a tree description by way of a fresh copy. The extraction
        // lives only until the lambda returns, so the description is made before that and just the
        // text is handed out.
        auto exportedTree = [&](const std::string& bytes) {
            writeFile(base + "/copy.zst", bytes);
            auto x = extractZstdFileIn(base + "/copy.zst", "", base + "/sysroot", base + "/persistent", quiet);
            EXPECT_TRUE(x.has_value()) << x.error().text();
            return x ? describe(x->dirs.at("sys")) : std::string();
        };
        const std::string want = describe(base + "/sys");

        // Replaced whole, mode 0600 whatever the mask: a new path, an existing regular file.
        ::umask(0);
        // The old file has mode 0644 and the mask is 0, so the 0600 seen below can come neither
        // from the file that was there nor from the mask.
        ASSERT_TRUE(writeFile(o + "/old.zst", "old", 0644));
        for (std::string p : {o + "/new.zst", o + "/old.zst"}) {
            SCOPED_TRACE(p);
            // Opened here only to see which kind the path is given; the export below goes by the
            // path itself, and the listing after the loop shows that neither leaves a temporary
            // file.
            auto out = ExportOutput::open(p);
            ASSERT_TRUE(out.has_value()) << out.error().text();
            EXPECT_EQ(out->kind(), ExportOutput::Kind::Replace);
            ASSERT_TRUE(createZstdFileFromDirs(p, trees, {}, "", quiet).has_value());
            struct stat st {};
            ASSERT_EQ(::lstat(p.c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_mode & 07777, 0600u);
            EXPECT_EQ(exportedTree(readFile(p)), want);
        }
        ::umask(022);
        EXPECT_EQ(names(o), (std::vector<std::string>{"new.zst", "old.zst"}));  // no temporary left

        // Written in place, neither the object nor its mode changed: a FIFO, a character
        // device, each named itself or through links.
        ASSERT_EQ(::mkfifo((o + "/fifo").c_str(), 0640), 0);
        ASSERT_EQ(::symlink("fifo", (o + "/to-fifo").c_str()), 0);
        ASSERT_EQ(::symlink((o + "/to-fifo").c_str(), (o + "/to-to-fifo").c_str()), 0);
        ASSERT_EQ(::mknod((o + "/null").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
        // The mask of 022 would have turned a mode of 0620 given to mknod into 0600, so it is set
        // afterwards. A mode unlike 0600 is needed to notice an export that resets it.
        ASSERT_EQ(::chmod((o + "/null").c_str(), 0620), 0);
        ASSERT_EQ(::symlink((o + "/null").c_str(), (o + "/to-null").c_str()), 0);
        for (std::string name : {"fifo", "to-fifo", "to-to-fifo"}) {
            SCOPED_TRACE(name);
            // The reader has to be started before the export, because each end of the FIFO waits
            // for the other when it opens. It opens the FIFO itself even when the export goes
            // through one or two links.
            FifoReader reader(o + "/fifo");
            auto w = createZstdFileFromDirs(o + "/" + name, trees, {}, "", quiet);
            ASSERT_TRUE(w.has_value()) << w.error().text();
            EXPECT_EQ(exportedTree(reader.take()), want);
        }
        for (std::string name : {"null", "to-null"}) {
            SCOPED_TRACE(name);
            auto out = ExportOutput::open(o + "/" + name);
            ASSERT_TRUE(out.has_value()) << out.error().text();
            EXPECT_EQ(out->kind(), ExportOutput::Kind::Stream);
            // This call takes the output that was opened earlier instead of a path, and it takes
            // over closing it: the descriptor reads as negative afterwards.
            ASSERT_TRUE(createZstdFileFromDirs(*out, trees, {}, "", quiet).has_value());
            EXPECT_LT(out->streamFd(), 0);  // closed once written
        }
        struct stat st {};
        ASSERT_EQ(::lstat((o + "/fifo").c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        ASSERT_EQ(::lstat((o + "/null").c_str(), &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode));
        EXPECT_EQ(st.st_rdev, makedev(1, 3));
        EXPECT_EQ(st.st_mode & 07777, 0620u);
        for (std::string link : {"to-fifo", "to-to-fifo", "to-null"}) {
            ASSERT_EQ(::lstat((o + "/" + link).c_str(), &st), 0);
            EXPECT_TRUE(S_ISLNK(st.st_mode)) << link;
        }
        EXPECT_EQ(names(o), (std::vector<std::string>{"fifo", "new.zst", "null", "old.zst", "to-fifo", "to-null", "to-to-fifo"}));

        // A reader that goes away fails the export with a broken pipe; the process lives on.
        std::string noise(2 << 20, '\0');
        std::mt19937 rng(3);
        for (auto& c : noise) c = static_cast<char>(rng());
        ASSERT_TRUE(writeFile(base + "/sys/etc/noise", noise));
        {
            FifoReader gone(o + "/fifo", true);
            auto w = createZstdFileFromDirs(o + "/fifo", trees, {}, "", quiet);
            ASSERT_FALSE(w.has_value());
            EXPECT_TRUE(isErrno(w.error(), EPIPE)) << w.error().text();
        }
        ASSERT_EQ(::unlink((base + "/sys/etc/noise").c_str()), 0);

        // Refused before anything is written, and left as they are.
        ASSERT_TRUE(makeDirs(o + "/dir"));
        ASSERT_TRUE(writeFile(o + "/plain", "keep"));
        ASSERT_EQ(::symlink("dir", (o + "/to-dir").c_str()), 0);
        ASSERT_EQ(::symlink("plain", (o + "/to-plain").c_str()), 0);
        ASSERT_EQ(::symlink("nowhere", (o + "/dangling").c_str()), 0);
        ASSERT_EQ(::mknod((o + "/block").c_str(), S_IFBLK | 0600, makedev(7, 0)), 0);
        int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The structure is zeroed and one byte less than its size is copied, so the path stays
        // terminated. The bound socket's file remains after the descriptor is closed, which leaves
        // an entry of that type to test with.
        std::strncpy(addr.sun_path, (o + "/sock").c_str(), sizeof addr.sun_path - 1);
        ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(s);
        // A regular file may be replaced when named directly but not through a link, because
        // replacing it would put a file where the link was. The last two rows fail in different
        // steps: "plain/x" already when the path is looked up, and "missing/x" only when its
        // parent directory is examined.
        struct Refused {
            std::string name, text;
        } refused[] = {
            {"dir", o + "/dir is a directory, not a regular file, a character device or a FIFO"},
            {"to-dir", o + "/to-dir is a symbolic link to a directory; only a character device or a FIFO is written through a link"},
            {"to-plain", o + "/to-plain is a symbolic link to a regular file; only a character device or a FIFO is written through a link"},
            {"dangling", o + "/dangling is a symbolic link that leads nowhere: stat " + o + "/dangling: no such file or directory"},
            {"block", o + "/block is a block device, not a regular file, a character device or a FIFO"},
            {"sock", o + "/sock is a socket, not a regular file, a character device or a FIFO"},
            {"plain/x", "lstat " + o + "/plain/x: not a directory"},
            {"missing/x", "stat " + o + "/missing: no such file or directory"},
        };
        // Taken once after the whole setup, so every refusal in the loop is compared with the same
        // listing and a stray temporary file is noticed at once.
        const auto before = names(o);
        for (const auto& c : refused) {
            SCOPED_TRACE(c.name);
            auto w = createZstdFileFromDirs(o + "/" + c.name, trees, {}, "", quiet);
            ASSERT_FALSE(w.has_value());
            EXPECT_EQ(w.error().text(), "failed to create output file " + o + "/" + c.name + ": " + c.text);
            EXPECT_EQ(names(o), before);
        }
        EXPECT_TRUE(names(o + "/dir").empty());
        EXPECT_EQ(readFile(o + "/plain"), "keep");
        ASSERT_EQ(::lstat((o + "/to-plain").c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));

        // A failing export (a socket in the tree) leaves neither the file nor a temporary.
        ASSERT_TRUE(makeDirs(base + "/bad"));
        int s2 = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr2{};
        addr2.sun_family = AF_UNIX;
        std::string sock = base + "/bad/sock";
        std::strncpy(addr2.sun_path, sock.c_str(), sizeof addr2.sun_path - 1);
        ASSERT_EQ(::bind(s2, reinterpret_cast<sockaddr*>(&addr2), sizeof addr2), 0);
        ::close(s2);
        // A tar archive has no entry type for a socket, so the writer fails after the output was
        // already begun. That makes this the case that exercises the removal of the temporary
        // file.
        auto r = createZstdFileFromDirs(base + "/fail.zst", {{"sys", base + "/bad"}}, {}, "pw", quiet);
        ASSERT_FALSE(r.has_value());
        EXPECT_NE(r.error().text().find("failed to add directory " + base + "/bad to tar: failed to create tar header"),
                  std::string::npos)
            << r.error().text();
        EXPECT_FALSE(exists(base + "/fail.zst"));
        for (const auto& n : names(base)) EXPECT_EQ(n.find(".tmp-"), std::string::npos) << n;
        EXPECT_EQ(codeOf(newSnapFileCreateError(r.error(), "failed to create zstd file", "x")), "010006");
    });
    EXPECT_EQ(rc, 0);
}

// What a tree holds, byte for byte, names included: one record per entry (relative name,
// type and mode, owner, content or link text), sorted by name. No line-based tool sees the
// names, so a name with a line feed is described as it is.
std::vector<std::string> describeBytes(const std::string& root, const std::string& rel = "") {
    std::vector<std::string> out;
    std::string dir = rel.empty() ? root : root + "/" + rel;
    for (const auto& n : names(dir)) {
        std::string r = rel.empty() ? n : rel + "/" + n;
        std::string p = root + "/" + r;
        struct stat st {};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0) << hex(p);
        // Fields end with a NUL, which no file name can contain, so two different entries cannot
        // produce the same record. It has to be added as a character; a string literal holding
        // just a NUL would add nothing.
        std::string d = r + '\0' + std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" +
                        std::to_string(st.st_gid) + '\0';
        if (S_ISREG(st.st_mode)) d += readFile(p);
        if (S_ISLNK(st.st_mode)) {
            std::string buf(8192, '\0');
            ssize_t len = ::readlink(p.c_str(), buf.data(), buf.size());
            d += buf.substr(0, len > 0 ? static_cast<size_t>(len) : 0);
        }
        out.push_back(d);
        if (S_ISDIR(st.st_mode)) {
            // The root stays fixed while the relative name grows, so records hold no absolute path
            // and trees in different places compare equal. The contents of a directory follow
            // directly after its own record.
            auto sub = describeBytes(root, r);
            out.insert(out.end(), sub.begin(), sub.end());
        }
    }
    return out;
}

TEST(ExportFile, NamesAndLinkTextsComeBackAsTheirBytes) {
    SKIP_UNLESS_ROOT();
    int rc = nstest::runInPrivateNamespace([&] {
        std::string base = nstest::makeTempDir("bytes");
        // 255 bytes is the longest name that Linux file systems commonly allow. It does not fit
        // the 100 bytes of a tar header's name field, nor does the long link text fit the link
        // field, so both have to travel in extended records.
        const std::string longName(255, 'n');
        const std::string longText = "/opt/" + std::string(3995, 't');  // 4,000 bytes
        struct Case {
            std::string name;
            std::string path;  // below the tree; its parents are made as directories
            std::string link;  // a symbolic link with this text, else a file
        } cases[] = {
            {"UTF-8 file name", "usr/share/\xc3\xa9.txt", ""},
            {"UTF-8 directory and file", "usr/share/d\xc3\xa9j\xc3\xa0/\xe2\x82\xac", ""},
            {"Latin-1 bytes", "usr/share/caf\xe9.txt", ""},
            {"bytes that are no text", "etc/\xff\xfe\x80\x01", ""},
            {"line feed", "etc/two\nlines", ""},
            {"255-byte component", "opt/" + longName, ""},
            {"255-byte component with a non-ASCII byte", "opt/\xe9" + longName.substr(1), ""},
            {"link to a UTF-8 path", "usr/lib/to-opt", "/opt/\xc3\xa9"},
            {"link to Latin-1 bytes", "usr/lib/latin", "../share/caf\xe9.txt"},
            {"4,000-byte link text", "usr/lib/long", longText},
            {"non-ASCII link to a non-ASCII text", "usr/lib/\xc3\xa9-link", "\xe9\n\xc3\xa9"},
        };
        // The links point to places outside the tree or to nothing at all. That is fine here,
        // since a link's text is only stored and restored and no entry is written through it.
        for (const std::string& tree : {"sys", "increment"}) {
            std::string root = base + "/src/" + tree;
            for (const auto& c : cases) {
                SCOPED_TRACE(c.name);
                std::string p = root + "/" + c.path;
                ASSERT_TRUE(makeDirs(p.substr(0, p.rfind('/'))));
                if (c.link.empty()) {
                    ASSERT_TRUE(writeFile(p, "content of " + c.path));
                } else {
                    ASSERT_EQ(::symlink(c.link.c_str(), p.c_str()), 0) << hex(p);
                }
            }
        }
        TreeTable trees{{"sys", base + "/src/sys"}, {"increment", base + "/src/increment"}};
        ProgressFn quiet = [](int64_t, std::string_view) {};
        for (std::string password : {"", "hw-1"}) {
            SCOPED_TRACE("password=" + password);
            std::string out = base + "/names.zst";
            auto w = createZstdFileFromDirs(out, trees, {}, password, quiet);
            ASSERT_TRUE(w.has_value()) << w.error().text();
            auto x = extractZstdFileIn(out, password, base + "/sysroot", base + "/persistent", quiet);
            ASSERT_TRUE(x.has_value()) << x.error().text();
            for (const auto& [key, dir] : trees) {
                SCOPED_TRACE(key);
                auto want = describeBytes(dir);
                auto got = describeBytes(x->dirs.at(key));
                EXPECT_EQ(got, want);
                for (const auto& c : cases) {
                    SCOPED_TRACE(c.name);
                    // Looks each name up by its original bytes, so that a failure points to the
                    // case at fault rather than to two long lists.
                    EXPECT_TRUE(exists(x->dirs.at(key) + "/" + c.path)) << hex(c.path);
                }
            }
            ASSERT_TRUE(x->cleanup().has_value());
        }

        // Other writers store such names as UTF-8 records, without a binary charset: those
        // come back as their UTF-8 bytes.
        hostileFile(base + "/foreign", {"d sys/\xc3\xa9", "f sys/\xc3\xa9/\xe2\x82\xac 3", "l sys/l /opt/\xc3\xa9"});
        // Makes sure that the sample really lacks the charset record; otherwise the test would
        // only repeat the round trip above. A count of zero makes grep exit with 1, which the "||
        // true" hides.
        EXPECT_EQ(sh("zstd -q -d -c '" + base + "/foreign' | grep -a -c -e hdrcharset -e xxx-no-such || true"), "0\n");
        auto x = extractZstdFileIn(base + "/foreign", "", base + "/sysroot", base + "/persistent", quiet);
        ASSERT_TRUE(x.has_value()) << x.error().text();
        EXPECT_EQ(readFile(x->dirs.at("sys") + "/\xc3\xa9/\xe2\x82\xac"), "AAA");
        char buf[64];
        ssize_t n = ::readlink((x->dirs.at("sys") + "/l").c_str(), buf, sizeof buf);
        EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "/opt/\xc3\xa9");
    });
    EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace vt::snapshot
