// The readers of apt's output on captured lines: records of the simulated upgrade, policy
// blocks, download URIs, status lines, apt-config dumps and the option splitters.
#include <gtest/gtest.h>

#include "internal/subcmd/upgrade/apt/apt.h"

namespace vt::upgrade {
namespace {

// Runs the readers, the repository text helpers and the package name check on fixed inputs and
// compares complete results or exact error texts. Most tests walk a table of cases in which an
// empty error text means that the result is compared. This stub stands in for the architecture
// lookup and marks its answer with "dpkg:", so an expected value shows whether the lookup was
// used. No test here needs a package database or a prepared repository.
Result<std::string> noLookup(const std::string& name) { return std::string("dpkg:" + name); }

// Covers full records, records without an installed version, removals with and without an
// architecture in the name, and each way a record can be refused. "dpkg:oldpkg" is expected where
// the name has no suffix and the stub had to answer.
TEST(AptRecords, LinesOfTheSimulatedUpgrade) {
    struct Case {
        std::string line;
        AptRecord want;
        std::string err;
    };
    // The refused lines stop at different checks. "Inst pkg" has two fields, "(1.0)" holds one
    // field where two are needed, and "(1.0 o [)" ends in a one-byte field with no room for two
    // brackets. In "[1.0 on x]" the third field is "[1.0", not a complete bracket pair, so the
    // rest does not start with a parenthesis. The line with the bytes e2 80 83, a Unicode space,
    // shows that such a space separates fields too.
    const std::vector<Case> cases = {
        {"Inst libfoo [1.0-1] (1.0-2 origin:1/stable [amd64])", {"Inst", "libfoo", "1.0-1", "1.0-2", "origin:1/stable", "amd64"}, ""},
        {"Inst newpkg (2.0 a:1/x, b:2/y [all])", {"Inst", "newpkg", "", "2.0", "a:1/x, b:2/y", "all"}, ""},
        {"Conf libfoo (1.0-2 origin:1/stable [amd64])", {"Conf", "libfoo", "", "1.0-2", "origin:1/stable", "amd64"}, ""},
        {"Remv oldpkg:i386 [3.1]", {"Remv", "oldpkg:i386", "3.1", "", "", "i386"}, ""},
        {"Remv oldpkg [3.1]", {"Remv", "oldpkg", "3.1", "", "", "dpkg:oldpkg"}, ""},
        // apt's trailing dependency note is outside the parentheses and ignored.
        {"Inst libc6 [2.36-9] (2.36-9+deb12u4 Debian:12.5/stable, Debian-Security:12/stable-security [amd64]) [libc-bin:amd64 on libc6:amd64]",
         {"Inst", "libc6", "2.36-9", "2.36-9+deb12u4", "Debian:12.5/stable, Debian-Security:12/stable-security", "amd64"}, ""},
        {"Inst foo:i386 [1.0] (1.1 local:local/local [i386]) []", {"Inst", "foo:i386", "1.0", "1.1", "local:local/local", "i386"}, ""},
        // Byte positions: a name behind characters outside ASCII keeps its fields.
        {"Inst \xc3\xa9t\xc3\xa9 (1 o:1/s [all])", {"Inst", "\xc3\xa9t\xc3\xa9", "", "1", "o:1/s", "all"}, ""},
        {"Inst\xe2\x80\x83pkg (1 [all])", {"Inst", "pkg", "", "1", "", "all"}, ""},
        {"Inst pkg [1.0]", {}, "invalid apt record: Inst pkg [1.0]"},
        {"Inst pkg", {}, "failed to get field index from record: Inst pkg"},
        {"Inst pkg (1.0)", {}, "invalid apt record: Inst pkg (1.0)"},
        {"Inst pkg (1.0 o [)", {}, "invalid apt record: Inst pkg (1.0 o [)"},
        {"Inst pkg [1.0 on x] (2.0 [all])", {}, "invalid apt record: Inst pkg [1.0 on x] (2.0 [all])"},
        {"Inst pkg 1.0 o [all]", {}, "invalid apt record: Inst pkg 1.0 o [all]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto r = ParsePkgInfo(c.line, noLookup);
        // An empty error text marks a case that must parse; the two outcomes share one table.
        if (c.err.empty()) {
            ASSERT_TRUE(r) << r.error().text();
            EXPECT_EQ(*r, c.want);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text(), c.err);
        }
    }
}

// Garbage is tolerated ahead of the first record and refused after it, so the same kind of line is
// tested on both sides of that point.
TEST(AptRecords, IntroductionSkippedLaterGarbageFails) {
    // The introduction has lines that fail for different reasons: "  hello" has too few fields,
    // while the summary line has enough of them but no parentheses.
    const std::string out =
        "NOTE: This is only a simulation!\n      apt needs root privileges for real execution.\n"
        "Reading package lists...\nBuilding dependency tree...\nCalculating upgrade...\n"
        "The following packages will be upgraded:\n  hello\n1 upgraded, 0 newly installed, 0 to remove and 0 not upgraded.\n"
        "Inst hello [1.0] (2.0 local:local/local [amd64])\nConf hello (2.0 local:local/local [amd64])\n\n";
    auto r = ParsePkgInfoFromOutput(out, noLookup);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0].RecordType, "Inst");
    EXPECT_EQ((*r)[1].RecordType, "Conf");

    // Output without any record is a success with an empty list, which is what a system with
    // nothing to upgrade produces.
    auto nothing = ParsePkgInfoFromOutput("Reading package lists...\n0 upgraded, 0 newly installed.\n", noLookup);
    ASSERT_TRUE(nothing);
    EXPECT_TRUE(nothing->empty());

    // "W: something odd" has the three fields a record needs, so it gets past the count and fails
    // for want of parentheses. The expected text shows both the outer and the inner message.
    auto bad = ParsePkgInfoFromOutput(out + "W: something odd\n", noLookup);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(),
              "failed to parse package record: W: something odd, err: invalid apt record: W: something odd");

    // A failing architecture lookup of a "Remv" line after a record ends the parse too.
    auto noArch = [](const std::string& n) -> Result<std::string> { return errorf("failed to find package arch for %q", n); };
    // "gone" has no colon, so the record depends on the lookup, and the lookup's own message must
    // survive inside the parse error.
    auto remv = ParsePkgInfoFromOutput(out + "Remv gone [1]\n", noArch);
    ASSERT_FALSE(remv);
    EXPECT_EQ(remv.error().text(),
              "failed to parse package record: Remv gone [1], err: failed to find package arch for \"gone\"");
}

// Checks how the third field is divided into code name and component, and when the architecture is
// filled in.
TEST(AptPolicy, SourceLines) {
    struct Case {
        std::string line;
        DebRemoteInfo want;
        std::string err;
    };
    // "bookworm//main/" is cleaned before it is split, so doubled and trailing slashes leave no
    // empty parts. "./" gives neither name nor component. The "release" line has two fields,
    // enough to pass the count, and is refused at the number.
    const std::vector<Case> cases = {
        {"500 http://H/repo stable/main amd64 Packages", {"http://H/repo", "stable", "main", "amd64"}, ""},
        {"500 http://H/repo stable/main/sub amd64 Packages", {"http://H/repo", "stable/main", "sub", "amd64"}, ""},
        {"100 /var/lib/dpkg/status", {"/var/lib/dpkg/status", "", "", ""}, ""},
        {"500 file:/srv/local ./ Packages", {"file:/srv/local", "", "", ""}, ""},
        {"  500 http://H/r bookworm//main/ amd64 Packages", {"http://H/r", "bookworm", "main", "amd64"}, ""},
        {"", {}, "empty remote info input"},
        {"500", {}, "invalid remote info format: expected at least 2 fields, got 1 in '500'"},
        {"release v=12,o=Debian", {}, "invalid policy value 'release': strconv.Atoi: parsing \"release\": invalid syntax"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto r = ParsePolicyRemoteInfo(c.line);
        if (c.err.empty()) {
            ASSERT_TRUE(r) << r.error().text();
            EXPECT_EQ(*r, c.want);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text(), c.err);
        }
    }
}

// Goes from errors within a single version group to whole outputs with several blocks, then to
// damaged blocks.
TEST(AptPolicy, VersionsAndBlocks) {
    struct Case {
        std::vector<std::string_view> lines;
        std::string err;
    };
    const std::vector<Case> versionErrors = {
        {{}, "empty policy version input"},
        {{"  "}, "empty version line"},
        {{"1.0"}, "invalid version format: expected 2 or 3 fields, got 1 in '1.0'"},
        {{"*x 1.0 500"}, "invalid version format: expected '***' but got '*x'"},
        {{"1.0 high"}, "invalid policy value 'high': strconv.Atoi: parsing \"high\": invalid syntax"},
        {{"1.0 500", "", "500"},
         "invalid remote info at line 3 '500': invalid remote info format: expected at least 2 fields, got 1 in '500'"},
    };
    for (const auto& c : versionErrors) {
        SCOPED_TRACE(c.err);
        auto r = ParsePolicyVersion(c.lines);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), c.err);
    }

    // Three shapes of block in one output: an installed package with an upgrade, a name that
    // contains a colon, and a package with an empty version table. The blank lines at the end must
    // not become part of the last block.
    const std::string out =
        "hello:\n"
        "  Installed: 1.0\n"
        "  Candidate: 2.0\n"
        "  Version table:\n"
        "     2.0 500\n"
        "        500 http://127.0.0.1:8080/debian bookworm/main amd64 Packages\n"
        " *** 1.0 100\n"
        "        100 /var/lib/dpkg/status\n"
        "libbar:i386:\n"
        "  Installed: (none)\n"
        "  Candidate: 3.1\n"
        "  Version table:\n"
        "     3.1 500\n"
        "        500 file:/srv/repo ./ Packages\n"
        "empty:\n"
        "  Installed: (none)\n"
        "  Candidate: (none)\n"
        "  Version table:\n\n\n";
    auto t = ParseAptPolicyOutput(out);
    ASSERT_TRUE(t) << t.error().text();
    ASSERT_EQ(t->size(), 3u);
    const AptPolicyTable& hello = t->at("hello");
    EXPECT_EQ(hello.CurrentVersion, "1.0");
    EXPECT_EQ(hello.CandidateVersion, "2.0");
    ASSERT_EQ(hello.Versions.size(), 2u);
    // Versions keep the order of the output, so the candidate 2.0 comes before the installed 1.0.
    EXPECT_EQ(hello.Versions[0],
              (AptPolicyVersion{"2.0", 500, {{"http://127.0.0.1:8080/debian", "bookworm", "main", "amd64"}}}));
    // A plain path has no third field, so everything but the URL stays empty.
    EXPECT_EQ(hello.Versions[1], (AptPolicyVersion{"1.0", 100, {{"/var/lib/dpkg/status", "", "", ""}}}));
    EXPECT_EQ(t->at("libbar:i386").CurrentVersion, "(none)");
    // "(none)" is kept as plain text in the version fields, and an empty table is not an error.
    EXPECT_TRUE(t->at("empty").Versions.empty());

    auto blank = ParseAptPolicyOutput(" \n\n");
    ASSERT_TRUE(blank);
    EXPECT_TRUE(blank->empty());

    // An "Installed:" line without its followers opens nothing; a bad block fails with its lines.
    auto noBlock = ParseAptPolicyOutput("x:\n  Installed: 1\n  Other: 2\n");
    // "Other:" stands where "Candidate:" is required, so the block is passed over with a warning
    // and the result is empty but successful.
    ASSERT_TRUE(noBlock);
    EXPECT_TRUE(noBlock->empty());
    // The block is found by its "Installed:" line before its name is looked at, so the missing
    // colon shows up as a parse error that lists the block's lines.
    auto bad = ParseAptPolicyOutput("x\n  Installed: 1\n  Candidate: 2\n  Version table:\n");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(),
              "failed to parse package policy: invalid package name: x. input: [x   Installed: 1   Candidate: 2   Version table:]");
    auto badVersion = ParseAptPolicyOutput("x:\n  Installed: 1\n  Candidate: 2\n  Version table:\n *** 1 100\n     bad line\n");
    ASSERT_FALSE(badVersion);
    // The version line is quoted untrimmed, hence the two spaces before the asterisks. "bad line"
    // is not a version line, so it joins the group and is read as a source, where "bad" is not a
    // number.
    EXPECT_NE(badVersion.error().text().find("invalid policy version:  *** 1 100, err: invalid remote info at line 2 '     bad line': invalid policy value 'bad'"),
              std::string::npos)
        << badVersion.error().text();
    // A block cut off after its Candidate line is rejected, not read past its end.
    auto cut = ParsePackagePolicy({"x:", "  Installed: 1", "  Candidate: 2"});
    // Called directly, because ParseAptPolicyOutput checks for the "Version table:" line before it
    // passes a block on.
    ASSERT_FALSE(cut);
}

// Covers single lines first, then a text of several lines.
TEST(AptDownloadInfo, PrintUrisLines) {
    struct Case {
        std::string line;
        DownloadInfo want;
        std::string err;
    };
    // The escaped colon "%3a" must stay as it is in both the URI and the name. The case with two
    // spaces has five parts instead of four, so it fails on the count before its name is checked.
    const std::vector<Case> cases = {
        {"'http://127.0.0.1:8080/debian/pool/main/h/hello/hello_2.0_amd64.deb' hello_2.0_amd64.deb 1234 SHA256:ab12",
         {"http://127.0.0.1:8080/debian/pool/main/h/hello/hello_2.0_amd64.deb", "hello_2.0_amd64.deb", 1234, "SHA256:ab12"}, ""},
        {"'file:/srv/repo/./x_1%3a2_all.deb' x_1%3a2_all.deb 7 MD5Sum:00ff", {"file:/srv/repo/./x_1%3a2_all.deb", "x_1%3a2_all.deb", 7, "MD5Sum:00ff"}, ""},
        {"'u' x.deb 1", {}, "invalid download info: 'u' x.deb 1"},
        {"'u'  x.deb 1 h", {}, "invalid download info: 'u'  x.deb 1 h"},
        {"'u' x.tar 1 h", {}, "invalid deb name: x.tar"},
        {"'u' x.deb -1x h", {}, "invalid size: -1x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto r = ParseDownloadInfoFromLine(c.line);
        if (c.err.empty()) {
            ASSERT_TRUE(r) << r.error().text();
            EXPECT_EQ(*r, c.want);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text(), c.err);
        }
    }
    // The empty line between the entries is skipped.
    auto two = ParseDownloadInfo("'a' a_1_all.deb 1 SHA1:aa\n\n'b' b_1_all.deb 2 SHA512:bb\n");
    ASSERT_TRUE(two);
    EXPECT_EQ(two->size(), 2u);
    // A valid entry comes first to show that a later error line fails the whole text instead of
    // ending the list early.
    auto bad = ParseDownloadInfo("'a' a_1_all.deb 1 SHA1:aa\nE: Unable to locate package zz\n");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "invalid download info: E: Unable to locate package zz");
}

// Just "dlstatus" lines with a complete number give a percentage.
TEST(AptStatusLines, ProgressPercentages) {
    struct Case {
        std::string line;
        double want;
        bool ok;
    };
    // The message may contain colons or be empty, but its colon must be there: "dlstatus:1:5" has
    // two colons and is refused, and "dlstatus:1::t" has all three but no number.
    const std::vector<Case> cases = {
        {"dlstatus:1:42.5000:Retrieving file 1 of 1\n", 42.5, true},
        {"dlstatus:1:0:Retrieving file 1 of 1: with colons\n", 0, true},
        {"dlstatus:1:100:\n", 100, true},
        {"pmstatus:hello:20:Preparing hello\n", 0, false},
        {"dlstatus:1:x:text\n", 0, false},
        {"dlstatus:1:5\n", 0, false},
        {"dlstatus:1::t\n", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto r = parseAptProgressInfo(c.line);
        if (c.ok) {
            ASSERT_TRUE(r) << r.error().text();
            EXPECT_DOUBLE_EQ(*r, c.want);
        } else {
            ASSERT_FALSE(r);
            // The message repeats the line as given, with its newline, since the reader does not
            // trim it.
            EXPECT_EQ(r.error().text(), "invalid apt progress info: " + c.line);
        }
    }
}

TEST(AptConfig, RoutellesDump) {
    // The first line names the parent key and matches none of the three prefixes, so its value is
    // not read.
    auto c = parseRoutellesConfig(
        "Acquire::Routelles \"\";\nAcquire::Routelles::Enable \"true\";\n"
        "Acquire::Routelles::MainSource \"http://main/debian\";\nAcquire::Routelles::MirrorSource \"http://mirror/\";\n");
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_EQ(*c, (RoutellesConfig{true, "http://main/debian", "http://mirror/"}));
    // Any value other than "true" is accepted and leaves the setting off.
    auto yes = parseRoutellesConfig("Acquire::Routelles::Enable \"yes\";\n");
    ASSERT_TRUE(yes);
    EXPECT_FALSE(yes->Enable);
    // The second line has to win, even though it turns the setting off again.
    auto later = parseRoutellesConfig("Acquire::Routelles::Enable \"true\";\nAcquire::Routelles::Enable \"false\";\n");
    ASSERT_TRUE(later);
    EXPECT_FALSE(later->Enable);
    // Empty output is a valid configuration with default values.
    auto none = parseRoutellesConfig("");
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, RoutellesConfig{});
    // The line holds a single quote, so there is no closing one to find. The message shows it
    // trimmed, without its newline.
    auto bad = parseRoutellesConfig("Acquire::Routelles::MainSource \"x;\n");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "failed to parse MainSource: invalid apt-config line: Acquire::Routelles::MainSource \"x;");
    // The outermost quotes delimit the value, and the inner pair remains part of it.
    EXPECT_EQ(*parseAptConfigValue("k \"a \"b\" c\";"), "a \"b\" c");
}

// Sets the two splitters side by side: one keeps empty words so that the text can be rebuilt, the
// other treats any run of white space as one separator.
TEST(AptOptions, TheTwoSplitters) {
    EXPECT_EQ(splitAptOptions("-o  A=B"), (std::vector<std::string>{"-o", "", "A=B"}));
    EXPECT_TRUE(splitAptOptions("").empty());
    EXPECT_EQ(splitAptOptions(" x"), (std::vector<std::string>{"", "x"}));

    EXPECT_EQ(parseSourceSettings("-o Dir::Etc::SourceList=/tmp/a.list -o Dir::Etc::SourceParts=/tmp/parts.d"),
              (SourceSettings{"/tmp/a.list", "/tmp/parts.d"}));
    // Mixes a tab, several spaces and a newline as separators, and repeats a key to show that the
    // last value is kept.
    EXPECT_EQ(parseSourceSettings("  -o\tDir::Etc::SourceList=/a   Dir::Etc::SourceList=/b\n"), (SourceSettings{"/b", ""}));
    // Without the equals sign the word does not match the prefix, so nothing is set.
    EXPECT_EQ(parseSourceSettings("-o Dir::Etc::SourceParts"), SourceSettings{});
    EXPECT_EQ(parseSourceSettings(""), SourceSettings{});
}

// Both helpers work on strings alone, so the repository path need not exist.
TEST(LocalRepo, ReleaseTextAndOptions) {
    // The date is passed in rather than read from the clock, which makes the whole text
    // comparable. The digests of "abc" are the well-known examples for MD5 and SHA-256.
    std::string rel = localRepoReleaseText("amd64", "Tue, 15 Dec 2026 16:00:00 +0000", "abc");
    EXPECT_EQ(rel,
              "Origin: local\nLabel: local\nSuite: local\nArchitecture: amd64\nDate: Tue, 15 Dec 2026 16:00:00 +0000\n"
              "MD5Sum:\n 900150983cd24fb0d6963f7d28e17f72 3 Packages\n"
              "SHA256:\n ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad 3 Packages\n");
    auto opts = localRepoDirOptions(localAptRepoConfig("/persistent/ostree/debtree/local-repo"));
    // Eight options with a "-o" before each make 16 arguments, so values sit at odd indexes. Index
    // 11 is the sixth value, the archives directory, and equals the repository path itself.
    ASSERT_EQ(opts.size(), 16u);
    EXPECT_EQ(opts[1], "Dir::Etc::sourcelist=/persistent/ostree/debtree/local-repo/sources.list");
    EXPECT_EQ(opts[11], "Dir::Cache::archives=/persistent/ostree/debtree/local-repo");
}

}  // namespace
}  // namespace vt::upgrade

namespace vt::upgrade {
namespace {

// A name that begins with a dash would be read by apt as an option. Each entry point that takes
// package names must refuse it with the name check's message.
TEST(AptRequests, AnOptionIsNeverAPackage) {
    auto policy = AptPolicy({"hello", "-oDir::Etc::SourceList=/x"});
    ASSERT_FALSE(policy);
    EXPECT_EQ(policy.error().text(), "invalid package name \"-oDir::Etc::SourceList=/x\"");
    auto uris = GetDownloadInfos({"-s"});
    ASSERT_FALSE(uris);
    EXPECT_EQ(uris.error().text(), "invalid package name \"-s\"");
    auto dl = DebDownloadByApt("--help", "", 0, nullptr);
    ASSERT_FALSE(dl);
    // This entry point wraps the message of the name check in its own text, while the other two
    // return it unchanged.
    EXPECT_EQ(dl.error().text(), "failed to execute apt download command: invalid package name \"--help\"");
}

}  // namespace
}  // namespace vt::upgrade
