/*
 * Checks the deployment details and the debug reports against exact records, error texts and
 * printed output. Tests that need an installation build it inside a private namespace, since the
 * layout lives under fixed system paths, and then call the functions under test there. Reports are
 * read back by pointing standard output at a file for the length of one call. The option parser,
 * the text form, the size helper and the debug format are checked on plain values. Three tests
 * share one layout of five deployments, and a fixture pins the time zone so that dates can be
 * compared literally.
 */
#include "internal/subcmd/admin/gc/detail.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <limits>

#include "internal/subcmd/admin/gc/gc_testing.h"
#include "internal/subcmd/admin/gc/modified.h"

namespace vt::admin {
namespace {

using testing::Deployment;
using testing::GcInstallation;
using testing::layerDir;
using testing::overlayDir;
using testing::sysDir;

// Data deploy IDs have the form of 64 characters, a dot and a number. The two differ in both
// parts, so a mix-up of deployments shows in a comparison.
const std::string kA = std::string(64, 'a') + ".0";
const std::string kB = std::string(64, 'b') + ".2";

// Turns a nonzero status of the namespace run into a test failure. It uses EXPECT, so a caller
// that loops over several layouts still reaches the next one.
void inNamespace(const std::function<void()>& body) {
    int status = nstest::runInPrivateNamespace(body);
    EXPECT_EQ(status, 0);
}

// What `fn` writes on standard output.
std::string captureStdout(const std::function<void()>& fn) {
    std::string file = nstest::makeTempDir("stdout") + "/out";
    // A duplicate of the current standard output is kept, because dup2 below replaces descriptor 1
    // and this is the only way back to it.
    int saved = ::dup(1);
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::dup2(fd, 1);
    ::close(fd);
    // The swap is made on the descriptor, so it catches std::cout and printf alike. The function
    // has to flush its text before it returns: anything still buffered would go to the restored
    // output and be absent from the result.
    fn();
    ::dup2(saved, 1);
    ::close(saved);
    return nstest::readFile(file);
}

// Feeds mount options straight to the resolver, so no overlay has to be mounted. With an empty own
// ID, the deployment named in the upper directory counts as the own one: kA's usr-upper gives
// "default". With own set to kA, an upper below kB gives "default:" plus kB's ID, while a lower
// below kA gives "default".
TEST(ResolveOverlayLayerIDs, Cases) {
    const std::string data = "/persistent/overlay/data/";
    // An empty error means that the call must succeed and both references are compared; otherwise
    // only the error text is.
    struct Case {
        const char* name;
        std::string mountPoint, own;
        std::vector<std::string> options;
        std::string upper, lower, error;
    };
    // The lower reference comes from the first lowerdir entry alone:
    // "layer-0f0f/usr:/x/checkout/usr" gives "0f0f". A checkout in first place, or no lowerdir at
    // all, gives "none" and no error. The upper is stricter: an unknown path, a directory of the
    // other tree, or a layer called none makes the call fail.
    const std::vector<Case> cases = {
        {"own upper over a layer", "/usr", "",
         {"rw", "lowerdir=" + data + "layer-0f0f/usr:/x/checkout/usr", "upperdir=" + data + kA + "/usr-upper",
          "workdir=" + data + kA + "/usr-work"},
         "default", "0f0f", ""},
        {"another deployment's upper", "/opt", kA,
         {"upperdir=" + data + kB + "/opt-upper", "lowerdir=" + data + kA + "/opt-upper"}, "default:" + kB, "default", ""},
        {"as the boot environment spells it", "/usr", kA,
         {"upperdir=/root" + data + kA + "/usr-upper", "lowerdir=/root/persistent/ostree/data/" + kA + "/checkout/usr"},
         "default", "none", ""},
        {"last occurrence wins, no lower", "/usr", "",
         {"upperdir=/elsewhere", "upperdir=" + data + "layer-77/usr"}, "77", "none", ""},
        {"unsupported mount point", "/etc", "", {"upperdir=" + data + kA + "/etc-upper"}, "", "", "unsupported mount point: /etc"},
        {"unknown upper", "/usr", "", {"upperdir=/tmp/upper"}, "", "", "unable to determine the upper value for /usr overlay"},
        {"upper of the wrong tree", "/opt", "", {"upperdir=" + data + kA + "/usr-upper"}, "", "",
         "unable to determine the upper value for /opt overlay"},
        {"upper none", "/usr", "", {"upperdir=" + data + "layer-none/usr"}, "", "", "the upper value for /usr overlay is none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = resolveOverlayLayerIDs(c.mountPoint, c.own, c.options);
        if (!c.error.empty()) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text(), c.error);
            continue;
        }
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->Upper, c.upper);
        EXPECT_EQ(r->Lower, c.lower);
    }
}

class UtcZone : public ::testing::Test {
protected:
    // The variable has to be set before tzset, which reads it into the C library's zone data.
    // Without this the expected "+0000" dates would depend on the machine. The setting stays in
    // the process after the test.
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
};

// Fills the record by hand and pins the order of the labels, the "  - entry" form of lists, and
// that an empty value keeps its label and line.
TEST_F(UtcZone, TextFormOfADeployment) {
    deployDetail d;
    // The live references are left empty here, so the text has to begin with CfgUpper.
    d.CfgUpper = "default";
    d.CfgLower = "none";
    d.OptUpperDir = "/o/u";
    d.OptLowerDirs = {"/o/l1", "/o/l2"};
    d.UpperDir = "/u";
    d.LowerDirs = {"/l1"};
    d.WorkDir = "/w";
    d.DataDeployID = kA;
    d.PendingClean = true;
    EXPECT_EQ(d.String(),
              "CfgUpper: default\nCfgLower: none\nCfgOptUpper: \nCfgOptLower: \nOptUpperDir: /o/u\n"
              "OptLowerDirs:\n  - /o/l1\n  - /o/l2\nOptResolveError: \nUpperDir: /u\nLowerDirs:\n  - /l1\n"
              "WorkDir: /w\nDataDeployID: " + kA + "\nSysDeployID: \nReplaceDeployID: \n"
              "Time: Thu, 01 Jan 1970 00:00:00 +0000\nIsBooted: false\nIsRollbackBackup: false\nUpgradeFailed: false\n"
              "MergeModification: false\nPendingClean: true\nOptSharedAcrossDeploys: false\n");
    // The live references show only in pairs.
    d.Upper = "default";
    // With Lower empty the /usr pair is incomplete and no RealUpper line may appear, although
    // Upper is set. The /opt pair is complete and heads the text.
    d.Lower = "";
    d.OptUpper = "default:" + kB;
    d.OptLower = "none";
    // 86400 seconds are exactly one day, so the date moves from Thursday 1 January to Friday 2
    // January 1970.
    d.Time = 86400;
    std::string text = d.String();
    EXPECT_EQ(text.find("RealUpper"), std::string::npos);
    EXPECT_TRUE(text.starts_with("RealOptUpper: default:" + kB + "\nRealOptLower: none\nCfgUpper: default\n")) << text;
    EXPECT_NE(text.find("\nTime: Fri, 02 Jan 1970 00:00:00 +0000\n"), std::string::npos);
    // A configuration's time out of range is read as the nearest 64-bit bound; it shows as
    // the nearest date a four-digit year can hold.
    d.Time = std::numeric_limits<int64_t>::min();
    EXPECT_NE(d.String().find("\nTime: Mon, 01 Jan 0001 00:00:00 +0000\n"), std::string::npos) << d.String();
    d.Time = std::numeric_limits<int64_t>::max();
    EXPECT_NE(d.String().find("\nTime: Fri, 31 Dec 9999 23:59:59 +0000\n"), std::string::npos) << d.String();
}

// A: booted from its own /usr upper over layer L1, with B's /opt upper; B listed second; X
// listed first without a checkout; U neither listed nor expired; E expired.
struct Details {
    // Declared first, so it is constructed before the deployments and destroyed after them.
    GcInstallation inst;
    Deployment a, b, x, u, e;
    // Configurations name a layer by this bare ID. "default" stands for the deployment's own
    // directories and "default:" plus an ID for those of another deployment.
    const std::string L1 = "a1a1a1a1a1a1a1a1";

    // Lays out the whole installation; call it inside the namespace and before reading the
    // members. With bootRoot the live overlays are mounted through /root/persistent, so their
    // options carry the /root prefix.
    void build(bool bootRoot = false) {
        deploycfg::Config ca;
        ca.Upper = "default";
        ca.Lower = L1;
        ca.Time = 1700000000;
        a = inst.make('a', ca);
        deploycfg::Config cb;
        cb.Upper = L1;
        // B lies on top of A's own upper, so A's usr-upper has to come first among B's lower
        // directories.
        cb.Lower = "default:" + a.id;
        cb.OptUpper = "none";  // loads, but names no /opt upper layer
        cb.Replace = a.id;
        b = inst.make('b', cb);
        x = inst.make('x');
        u = inst.make('u');
        e = inst.make('e');
        inst.layer(L1);
        // X keeps its place in the list but loses its checkout, so its position is still counted
        // while reading its details fails.
        if (::system(("rm -rf " + x.checkout()).c_str()) != 0) testing::die("remove a checkout");
        // The mark is the mere presence of the file; an empty one is enough for PendingClean to be
        // expected.
        if (!nstest::writeFile(path::join(b.dir(), kPendingCleanMark), "")) testing::die("write a mark");
        std::string root = bootRoot ? "/root" : "";
        // The bind mount has to precede bootLive, which is given paths below /root/persistent.
        if (bootRoot && !nstest::bindMount("/persistent", "/root/persistent", false)) testing::die("bind /root");
        // The live /opt upper is B's, which A's configuration does not mention. A value can
        // therefore be traced to its source: the running overlays or the file.
        inst.bootLive(a, root + path::join(layerDir(L1), "usr"), "", root + path::join(overlayDir(a.id), "usr-upper"),
                      root + path::join(overlayDir(b.id), "opt-upper"), root);
        // The order sets the positions used by the selectors: X is 0, A is 1 and B is 2. E is kept
        // apart as the expired one.
        inst.writeList({x.id, a.id, b.id}, e.id);
    }
};

TEST_F(UtcZone, BootedDetailFromTheLiveOverlays) {
    // Both rounds expect the same values. No expected path carries /root, so the prefix has to be
    // gone from the results of the second round.
    for (bool bootRoot : {false, true}) {
        SCOPED_TRACE(bootRoot ? "mounted as /root/..." : "mounted as /...");
        inNamespace([&] {
            Details s;
            s.build(bootRoot);
            auto d = getBootedDeployDetail(RefsOnly::No);
            ASSERT_TRUE(d) << d.error().text();
            EXPECT_EQ(d->Upper, "default");
            EXPECT_EQ(d->Lower, s.L1);
            EXPECT_EQ(d->OptUpper, "default:" + s.b.id);
            EXPECT_EQ(d->OptLower, "none");
            EXPECT_EQ(d->DataDeployID, s.a.id);
            EXPECT_EQ(d->SysDeployID, s.a.sysID);
            EXPECT_EQ(d->UpperDir, path::join(overlayDir(s.a.id), "usr-upper"));
            // The directories are listed top first: the layer of the lower reference, then A's
            // checkout. Only these two are pinned; the size check guards the indexing.
            ASSERT_GE(d->LowerDirs.size(), 3u);
            EXPECT_EQ(d->LowerDirs[0], path::join(layerDir(s.L1), "usr"));
            EXPECT_EQ(d->LowerDirs[1], path::join(s.a.checkout(), "usr"));
            EXPECT_EQ(d->WorkDir, path::join(overlayDir(s.a.id), "usr-work"));
            EXPECT_TRUE(d->IsBooted);
            EXPECT_EQ(d->OptUpperDir, path::join(overlayDir(s.b.id), "opt-upper"));
            // The live /opt lower is "none", so no layer comes before the checkout and the system
            // deployment's tree.
            EXPECT_EQ(d->OptLowerDirs, (std::vector<std::string>{path::join(s.a.checkout(), "opt"),
                                                                 path::join(sysDir(s.a), "opt")}));
            std::string out = captureStdout([] { EXPECT_TRUE(showBootedDeployDetail()); });
            EXPECT_TRUE(out.starts_with("Booted deploy detail:\nRealUpper: default\nRealLower: " + s.L1 +
                                        "\nRealOptUpper: default:" + s.b.id + "\nRealOptLower: none\n"))
                << out;
            // A report is its title line, the text form and one blank line, hence the two newlines
            // at the end.
            EXPECT_TRUE(out.ends_with("OptSharedAcrossDeploys: false\n\n")) << out;
            // The configured 1700000000 seconds are 19675 whole days and 80000 seconds, and 80000
            // seconds are 22:13:20.
            EXPECT_NE(out.find("Time: Tue, 14 Nov 2023 22:13:20 +0000\n"), std::string::npos) << out;

            auto live = getBootedDeployConfig();
            ASSERT_TRUE(live);
            EXPECT_EQ(live->OptUpper, "default:" + s.b.id);
            auto real = loadBootedRealConfig(s.a.id);
            ASSERT_TRUE(real);
            // The two sources are merged here: the /opt upper comes from the running overlay,
            // while the time below still comes from A's file.
            EXPECT_EQ(real->OptUpper, "default:" + s.b.id);
            EXPECT_EQ(real->Time, 1700000000);
        });
    }
}

TEST_F(UtcZone, DeployDetailBySelector) {
    inNamespace([] {
        Details s;
        s.build();
        // Positions count the lines of the list, also one without a checkout.
        auto first = getDeployDetail("0", s.a.id);
        ASSERT_FALSE(first);
        EXPECT_TRUE(first.error().text().starts_with("failed to read ostree parent file: ")) << first.error().text();
        // Position 2 is B only while X is counted. If X were skipped, the list would hold two
        // entries and 2 would be out of range.
        auto b = getDeployDetail("2", s.a.id);
        ASSERT_TRUE(b) << b.error().text();
        EXPECT_EQ(b->DataDeployID, s.b.id);
        EXPECT_FALSE(b->IsBooted);
        EXPECT_TRUE(b->PendingClean);
        EXPECT_EQ(b->ReplaceDeployID, s.a.id);
        // B's configured upper is the layer, so its upper directory lies there, while the work
        // directory checked below stays in B's own overlay directory.
        EXPECT_EQ(b->UpperDir, path::join(layerDir(s.L1), "usr"));
        EXPECT_EQ(b->LowerDirs, (std::vector<std::string>{path::join(overlayDir(s.a.id), "usr-upper"),
                                                          path::join(s.b.checkout(), "usr"), path::join(sysDir(s.b), "usr")}));
        EXPECT_EQ(b->WorkDir, path::join(overlayDir(s.b.id), "usr-work"));

        // A failure to resolve /opt is kept as text in the record and the call still succeeds, so
        // the /usr part remains usable.
        EXPECT_EQ(b->OptResolveError, "failed to resolve opt upper: opt upper cannot be none");
        // B is not booted, so it has no live references and its text has no Real lines.
        EXPECT_EQ(b->String().find("RealUpper"), std::string::npos);
        // An ID neither listed nor expired, with its directories.
        auto u = getDeployDetail(s.u.id, s.a.id);
        ASSERT_TRUE(u) << u.error().text();
        EXPECT_EQ(u->SysDeployID, s.u.sysID);
        // U was made without a configured time, which reads as second 0 and shows as the epoch.
        EXPECT_EQ(u->String().find("Time: Thu, 01 Jan 1970 00:00:00 +0000\n") != std::string::npos, true);
        // Three lines make 0 to 2 the valid positions, so 3 is the first one past the end. "-1"
        // counts as a number too and gets the range error, not the selector error.
        for (const char* bad : {"3", "-1"}) {
            auto r = getDeployDetail(bad, s.a.id);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text(), "index out of range");
        }
        // Nothing but an index or a data deploy ID reaches a path.
        for (const std::string& bad : std::vector<std::string>{"../../../etc", "abc", "", std::string(64, 'a') + ".0/../.."}) {
            // The last selector begins with a well-formed ID, so it is rejected only if the whole
            // string is matched and not just its start.
            auto r = getDeployDetail(bad, s.a.id);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text(), sprintf("invalid deploy selector %q", bad));
        }
        std::string out = captureStdout([] { EXPECT_TRUE(showDeployDetail("2")); });
        EXPECT_TRUE(out.starts_with("Deploy detail:\nCfgUpper: " + s.L1 + "\n")) << out;
        auto bad = showDeployDetail("../x");
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().text(), "failed to get deploy detail: invalid deploy selector \"../x\"");
    });
}

TEST_F(UtcZone, ExpiredAndAllReports) {
    inNamespace([] {
        Details s;
        s.build();
        std::string expired = captureStdout([] { EXPECT_TRUE(showExpiredDeployDetail()); });
        EXPECT_TRUE(expired.starts_with("Expired deploy detail:\nCfgUpper: default\n")) << expired;
        EXPECT_NE(expired.find("DataDeployID: " + s.e.id + "\n"), std::string::npos);
        // The report stops at X, which has no checkout; what it printed stays printed.
        Result<void> r;
        // The result is stored outside the lambda, because both the error and the text printed
        // before it are checked.
        std::string all = captureStdout([&] { r = showAllDeployDetails(); });
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().text().starts_with("failed to get deploy detail: failed to read ostree parent file: "));
        EXPECT_TRUE(all.starts_with("Booted deploy detail:\n")) << all;
        // The text still ends in a blank line, so no title for X was left without its body.
        EXPECT_TRUE(all.ends_with("\n\n")) << all;
        // Without X every listed deployment can be read, and A and B move up to positions 0 and 1.
        // With no expired ID the full report leaves that section out, whereas the report on the
        // expired deployment alone fails.
        s.inst.writeList({s.a.id, s.b.id}, "");
        all = captureStdout([&] { r = showAllDeployDetails(); });
        ASSERT_TRUE(r);
        EXPECT_NE(all.find("\n\nDeploy index 0 detail:\n"), std::string::npos);
        EXPECT_NE(all.find("\n\nDeploy index 1 detail:\n"), std::string::npos);
        EXPECT_EQ(all.find("Expired"), std::string::npos);
        auto none = showExpiredDeployDetail();
        ASSERT_FALSE(none);
        EXPECT_EQ(none.error().text(), "no expired deploy");
    });
}

// --- the modified-directories report ---

std::string withoutSizes(const std::string& text) {
    // Disk use varies between file systems, so sizes are masked before the comparison. The pattern
    // stops at a comma or a closing parenthesis: "(size: 4K, refs: 2)" becomes "(size: S, refs:
    // 2)" and the count stays checked.
    std::string out = text;
    RE2::GlobalReplace(&out, R"(size: [^,)]+)", "size: S");
    return out;
}

// Compares the complete report, so the order of sections, the marks and the blank lines are fixed
// along with the directories. A and B use each other's layers or a common one, C is expired, and D
// is known to neither the list nor the boot.
TEST(ModifiedReport, GroupsSharedLayersUnusedAndUnknownEntries) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    inNamespace([] {
        GcInstallation inst;
        const std::string L1 = "a1a1a1a1a1a1a1a1";
        deploycfg::Config ca;
        ca.Upper = "default";
        ca.Lower = L1;
        auto a = inst.make('a', ca);
        deploycfg::Config cb;
        cb.Upper = L1;
        cb.Lower = "none";
        cb.OptUpper = "default";
        auto b = inst.make('b', cb);
        auto c = inst.make('c');  // expired: its own layers, nothing below
        auto d = inst.make('d');  // not listed: all unused
        inst.layer(L1);
        // One directory for each odd case: x.trash and junk are expected as unused, foo as
        // unrecognized, and the two .bak names in no section.
        for (const std::string& dir :
             {path::join(paths::kOverlayDataDir, "x.trash"), path::join(paths::kOverlayDataDir, "x.bak"),
              path::join(paths::kOverlayDataDir, "junk"), path::join(overlayDir(a.id), "foo"),
              path::join(overlayDir(a.id), "usr-upper.bak")})
            ASSERT_TRUE(nstest::makeDirs(dir));
        // The live lower is A's usr-upper, while B's configuration says "none". The booted section
        // therefore shows A's directories as lower, and the same deployment in the list, read from
        // its configuration, shows none.
        inst.bootLive(b, path::join(overlayDir(a.id), "usr-upper"), "", path::join(layerDir(L1), "usr"));
        inst.writeList({a.id, b.id}, c.id);
        Result<void> r;
        std::string out = withoutSizes(captureStdout([&] { r = showModifiedDirsInfo(); }));
        ASSERT_TRUE(r) << r.error().text();
        auto own = [](const Deployment& x, const char* sub) { return path::join(overlayDir(x.id), sub); };
        auto layer = [&](const char* sub) { return path::join(layerDir(L1), sub); };
        // A lower block in which one tree has no directory says "opt: (none)" for it, while a
        // block without any lower layer shrinks to a single "(none)". The star marks the booted
        // deployment in the list.
        std::string want =
            "Booted deploy " + b.id + ":\n"
            "upper modify dirs:\n  - etc: " + layer("etc") + " (size: S)\n  - opt: " + own(b, "opt-upper") +
            " (size: S)\n  - usr: " + layer("usr") + " (size: S)\n"
            "lower modify dirs:\n  - etc: " + own(a, "etc-upper") + " (size: S)\n  - opt: (none)\n"
            "  - usr: " + own(a, "usr-upper") + " (size: S)\n\n"
            "   Deploy 0 " + a.id + ":\n"
            "upper modify dirs:\n  - etc: " + own(a, "etc-upper") + " (size: S)\n  - opt: " + own(a, "opt-upper") +
            " (size: S)\n  - usr: " + own(a, "usr-upper") + " (size: S)\n"
            "lower modify dirs:\n  - etc: " + layer("etc") + " (size: S)\n  - opt: " + layer("opt") +
            " (size: S)\n  - usr: " + layer("usr") + " (size: S)\n\n"
            " * Deploy 1 " + b.id + ":\n"
            "upper modify dirs:\n  - etc: " + layer("etc") + " (size: S)\n  - opt: " + own(b, "opt-upper") +
            " (size: S)\n  - usr: " + layer("usr") + " (size: S)\n"
            "lower modify dirs:\n  (none)\n\n"
            "Expired deploy " + c.id + ":\n"
            "upper modify dirs:\n  - etc: " + own(c, "etc-upper") + " (size: S)\n  - opt: " + own(c, "opt-upper") +
            " (size: S)\n  - usr: " + own(c, "usr-upper") + " (size: S)\n"
            "lower modify dirs:\n  (none)\n\n"
            "Overlay data directories by deploy:\n";
        // Each group lists its directories in byte order.
        auto group = [](std::vector<std::pair<std::string, int>> dirs) {
            std::sort(dirs.begin(), dirs.end());
            std::string text;
            for (const auto& [p, n] : dirs) text += "  - " + p + " (size: S, refs: " + std::to_string(n) + ")\n";
            return text;
        };
        // The count is the number of deployments that use a directory. A's etc-upper and usr-upper
        // are 2, because B has them as its live lower. The layer's opt is 1, because B's /opt
        // upper is its own.
        want += "   Deploy 0 " + a.id + ":\n" +
                group({{own(a, "etc-upper"), 2}, {own(a, "opt-upper"), 1}, {own(a, "usr-upper"), 2},
                       {own(a, "var-upper"), 1}, {layer("etc"), 2}, {layer("opt"), 1}, {layer("usr"), 2}});
        // Shared directories appear again under B with the same counts, so the groups overlap and
        // cannot be added up.
        want += "\n * Deploy 1 " + b.id + ":\n" +
                group({{own(a, "etc-upper"), 2}, {own(a, "usr-upper"), 2}, {own(b, "opt-upper"), 1},
                       {own(b, "var-upper"), 1}, {layer("etc"), 2}, {layer("usr"), 2}});
        want += "\nExpired deploy " + c.id + ":\n" +
                group({{own(c, "etc-upper"), 1}, {own(c, "opt-upper"), 1}, {own(c, "usr-upper"), 1},
                       {own(c, "var-upper"), 1}});
        // B's upper is the layer, which leaves its own etc-upper and usr-upper without a user.
        std::vector<std::pair<std::string, int>> unused = {
            {own(b, "etc-upper"), 0}, {own(b, "usr-upper"), 0},
            {path::join(paths::kOverlayDataDir, "junk"), 0}, {path::join(paths::kOverlayDataDir, "x.trash"), 0}};
        // Nothing refers to D, so its work directories are listed as unused as well. Those of A, B
        // and C appear in no section.
        for (auto sub : {"etc-upper", "etc-work", "opt-upper", "opt-work", "usr-upper", "usr-work", "var-upper", "var-work"})
            unused.push_back({own(d, sub), 0});
        want += "\nUnused directories:\n" + group(unused) + "\nUnrecognized directories:\n" +
                group({{own(a, "foo"), 0}}) + "\n";
        EXPECT_EQ(out, want);
    });
}

TEST(ModifiedReport, DirSize) {
    EXPECT_EQ(getDirSize(""), "0");
    EXPECT_EQ(getDirSize("/nonexistent/dir"), "0");
    // The size of this file is not fixed, so only the form is checked: digits and dots with an
    // optional unit, such as 12K or 1.5M. An empty or absent path gives a plain "0".
    std::string size = getDirSize(VT_TEST_SOURCE_FILE);
    EXPECT_TRUE(RE2::FullMatch(size, R"([0-9.]+[KMG]?)")) << size;
}

// The refresh, the automatic refresh and the merge backup log the booted settings in this form.
TEST(DeployConfigFormat, DebugForm) {
    // The values are given by position, so the test relies on the field order of the struct. The
    // empty OptLower keeps its label with nothing after the colon.
    deployConfig c{"u1", "l1", "ou", "", kB, true};
    EXPECT_EQ(sprintf("%+v", c), "{Upper:u1 Lower:l1 OptUpper:ou OptLower: Replace:" + kB +
                                     " OptSharedAcrossDeploys:true}");
}

}  // namespace
}  // namespace vt::admin
