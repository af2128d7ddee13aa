/*
 * Runs the configuration reader and writer against real files in a throwaway directory, then
 * checks how layer references become directories and where a deployment's time comes from. The
 * Config tests write a record or raw text, load it and compare fields, file text and error text.
 * The reference tests compare computed paths, mostly without touching the disk. Two sample deploy
 * IDs, small file helpers and a log capture are shared; directories and files are made anew inside
 * the test that uses them, so the tests can run in any order.
 */
#include "internal/deploycfg/deploycfg.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <dirent.h>

#include "pkg/log/capture_testing.h"
#include "pkg/log/log.h"

namespace vt::deploycfg {
namespace {

// Sixty-four characters, a dot and a number pass the deploy ID check, while "abc.0" is refused
// further down. Two different IDs let a result show whether it came from the reference or from the
// deployment resolved for.
const std::string kID = std::string(64, 'a') + ".0";
const std::string kOther = std::string(64, 'b') + ".3";

// A fresh directory for the lifetime of the object. The destructor removes the whole tree, so the
// object has to outlive the use of its paths.
class TempDir {
public:
    TempDir() {
        // mkdtemp replaces the six X in place, so the template must be a writable array and not a
        // string literal.
        char tmpl[] = "/tmp/vt-deploycfg-test-XXXXXX";
        path_ = ::mkdtemp(tmpl);
    }
    ~TempDir() { std::system(("rm -rf " + path_).c_str()); }
    const std::string& path() const { return path_; }
    // Only joins text and creates nothing; the name may have several parts, as in "data/config".
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Meant for files that the test has just written: both results are taken without a check.
std::string readText(const std::string& p) {
    UniqueFd fd = *openFd(p, O_RDONLY);
    return *readAllFd(fd.get());
}

// Truncation lets the loops below reuse one path for case after case without remains of the longer
// text before. ASSERT_TRUE needs a function returning void, and its failure leaves this helper but
// not the calling test.
void writeText(const std::string& p, const std::string& text) {
    UniqueFd fd = *openFd(p, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_TRUE(writeAll(fd.get(), text).has_value());
}

// Sorted because readdir promises no order. Other names with a leading dot stay in the list, so a
// hidden temporary file would show up too.
std::vector<std::string> names(const std::string& dir) {
    std::vector<std::string> out;
    DIR* d = ::opendir(dir.c_str());
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

// Collects what is logged under this name while the object lives, so it must be constructed before
// the call whose warnings are counted.
struct Warnings : log::testing::Capture {
    Warnings() : Capture("vantrel/deploycfg") {}
};

TEST(Config, WritesEveryKeyInItsOrderAndReadsItBack) {
    TempDir dir;
    // The initialisers go by position, and the first five fields are strings: reordering those in
    // Config would still compile here but put values under other keys.
    Config full{"default", "0123456789abcdef", "default:" + kOther, "none", kOther, 1700000000, "V25 1070 Pro", true};
    ASSERT_TRUE(Write(dir / "config", full).has_value());
    EXPECT_EQ(readText(dir / "config"),
              "upper=default\n"
              "lower=0123456789abcdef\n"
              "opt_upper=default:" + kOther + "\n"
              "opt_lower=none\n"
              "replace=" + kOther + "\n"
              "time=1700000000\n"
              "system_version=V25 1070 Pro\n"
              "opt_shared_across_deploys=true\n");
    auto back = Load(dir / "config");
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(*back, full);

    Config empty;
    ASSERT_TRUE(Write(dir / "config", empty).has_value());
    // The two opt keys are left out when empty, whereas the other keys are written even without a
    // value. Loading then fills in "default" and "none", so an empty record does not come back
    // equal to itself.
    EXPECT_EQ(readText(dir / "config"),
              "upper=\nlower=\nreplace=\ntime=0\nsystem_version=\nopt_shared_across_deploys=false\n");
    auto e = Load(dir / "config");
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->Upper, "default");
    EXPECT_EQ(e->Lower, "none");
    EXPECT_EQ(e->OptUpper, "");
    EXPECT_EQ(e->OptLower, "");
    // With no opt references of their own, /opt follows the layer references, here after these
    // took their defaults.
    EXPECT_EQ(e->OptUpperRef(), "default");
    EXPECT_EQ(e->OptLowerRef(), "none");
    EXPECT_EQ(e->Time, 0);
    EXPECT_FALSE(e->OptSharedAcrossDeploys);
}

TEST(Config, QuotesOnlyValuesThatWouldNotReadBackUnchanged) {
    TempDir dir;
    struct Case {
        std::string value;
        std::string line;
    } cases[] = {
        {"plain text", "system_version=plain text"},
        {" leading blank", "system_version=\" leading blank\""},
        {"trailing blank ", "system_version=\"trailing blank \""},
        {"# starts a comment", "system_version=`# starts a comment`"},
        {"semi;colon", "system_version=`semi;colon`"},
        {"back`quote", "system_version=\"\"\"back`quote\"\"\""},
        {"two\nlines", "system_version=\"\"\"two\nlines\"\"\""},
    };
    // Blanks at either end call for double quotes, a comment sign for backquotes, and a backquote
    // or line break inside the value for triple double quotes.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        Config cfg;
        cfg.SystemVersion = c.value;
        ASSERT_TRUE(Write(dir / "config", cfg).has_value());
        // The line breaks on both sides pin the whole line, so needless quotes around "plain text"
        // would fail as well. This works because system_version is neither the first nor the last
        // key.
        EXPECT_NE(readText(dir / "config").find("\n" + c.line + "\n"), std::string::npos) << readText(dir / "config");
        auto back = Load(dir / "config");
        ASSERT_TRUE(back.has_value()) << back.error().text();
        EXPECT_EQ(back->SystemVersion, c.value);
    }
}

TEST(Config, ReadsTimeAsAGoStyleInteger) {
    TempDir dir;
    // A number out of range is clamped to the nearer limit, whereas text that is no number gives
    // 0. For example, 9_223_372_036_854_775_808 is one more than INT64_MAX and reads as INT64_MAX.
    int64_t max = INT64_MAX, min = INT64_MIN;
    struct Case {
        std::string text;  // empty: no time key at all
        int64_t want;
        bool warns;
    } cases[] = {
        {"", 0, false},           {"time=1700000000", 1700000000, false},
        {"time=0x10", 16, false}, {"time=0X1f", 31, false},
        {"time=0o17", 15, false}, {"time=017", 15, false},
        {"time=0b101", 5, false}, {"time=-42", -42, false},
        {"time=+7", 7, false},    {"time=1_000", 1000, false},
        {"time=0x_1f", 31, false}, {"time=1__0", 0, true},
        {"time=_1", 0, true},     {"time=1_", 0, true},
        {"time=9_223_372_036_854_775_808", max, true},
        {"time=abc", 0, true},    {"time=", 0, true},
        {"time=12abc", 0, true},  {"time=99999999999999999999", max, true},
        {"time=-99999999999999999999", min, true},
    };
    // A leading 0 means octal, so 017 is 1*8+7 = 15. Underscores may stand singly between digits
    // or right after the base prefix, but not at the start, at the end or doubled. A missing key
    // is silent, while a key with an empty value warns.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        writeText(dir / "config", c.text + "\n");
        Warnings w;
        auto cfg = Load(dir / "config");
        // A bad time does not fail the load; it costs one warning and the other keys remain
        // usable.
        ASSERT_TRUE(cfg.has_value()) << cfg.error().text();
        EXPECT_EQ(cfg->Time, c.want);
        EXPECT_EQ(w.lines.size(), c.warns ? 1u : 0u) << ::testing::PrintToString(w.lines);
        // The line is read only if there is one, since the count check above does not stop the
        // test.
        if (c.warns && !w.lines.empty())
            EXPECT_NE(w.lines[0].find("failed to get time from config file " + (dir / "config") + ": strconv.ParseInt: parsing "),
                      std::string::npos)
                << w.lines[0];
    }
}

TEST(Config, LoadTakesTheDefaultSectionOnlyAndFailsOnMalformedLines) {
    TempDir dir;
    auto missing = Load(dir / "nothing");
    ASSERT_TRUE(missing.has_value());
    // Equal to what an empty file would give, with the defaults for the two layer references
    // already filled in.
    EXPECT_EQ(*missing, (Config{"default", "none", "", "", "", 0, "", false}));

    // Covers both comment signs, blanks around key and value, and an unknown key, which is
    // ignored. Keys behind a section header do not count, so lower keeps its default "none".
    writeText(dir / "config",
              "# comment\n; other comment\n\n  upper  =  00112233aabbccdd  \nunknown=1\nopt_shared_across_deploys=yes\n"
              "[section]\nlower=ignored\nreplace=ignored\n");
    auto cfg = Load(dir / "config");
    ASSERT_TRUE(cfg.has_value()) << cfg.error().text();
    EXPECT_EQ(cfg->Upper, "00112233aabbccdd");
    EXPECT_EQ(cfg->Lower, "none");
    EXPECT_EQ(cfg->Replace, "");
    EXPECT_TRUE(cfg->OptSharedAcrossDeploys);

    // Words that are not recognised, and an empty value, read as false without failing the load.
    for (auto [text, want] : std::vector<std::pair<std::string, bool>>{
             {"1", true}, {"on", true}, {"TRUE", true}, {"0", false}, {"off", false}, {"maybe", false}, {"", false}}) {
        SCOPED_TRACE(text);
        writeText(dir / "config", "opt_shared_across_deploys=" + text + "\n");
        EXPECT_EQ(Load(dir / "config")->OptSharedAcrossDeploys, want);
    }

    // A line without a separator fails the load as a whole; the keys before it are not returned.
    writeText(dir / "config", "upper=x\nthis is no pair\n");
    auto bad = Load(dir / "config");
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().text().starts_with("failed to load config file " + (dir / "config") + ": "))
        << bad.error().text();
}

// A layer reference becomes a directory below the overlay data directory, so the file may hold
// only the forms that name one there (or none); any other value of the four reference keys fails
// the load with the file's name, whatever the reference would have led to.
TEST(Config, LoadRefusesLayerReferencesThatNameNoLayer) {
    TempDir dir;
    const std::string p = dir / "config";
    // Upper-case digits are accepted although newly drawn IDs are lower case. Load does not tell
    // the keys apart, so "none" passes even for opt_upper; it is ResolveOptRefs that refuses it
    // there.
    for (const std::string& ok : {std::string("default"), std::string("none"), "default:" + kOther, std::string(kID).insert(0, "default:"),
                                  std::string("0123456789abcdef"), std::string("0123456789ABCDEF")}) {
        SCOPED_TRACE(ok);
        for (const char* key : {"upper", "lower", "opt_upper", "opt_lower"}) {
            writeText(p, std::string(key) + "=" + ok + "\n");
            EXPECT_TRUE(Load(p).has_value()) << key;
        }
    }
    struct Case {
        const char* key;
        std::string value;
    };
    // The near misses mark the limits of the rule: 15 and 17 digits instead of 16, a "g" among the
    // digits, the keywords with a capital, and "default:" followed by nothing or by something that
    // is no deploy ID.
    const Case cases[] = {
        {"upper", "../../../../root/canary"},
        {"lower", "../x"},
        {"opt_upper", "/etc"},
        {"opt_lower", ".."},
        {"upper", "default:"},
        {"lower", "default:../../etc"},
        {"upper", "default:abc.0"},
        {"lower", "None"},
        {"upper", "Default"},
        {"opt_upper", "0123456789abcde"},
        {"opt_lower", "0123456789abcdef0"},
        {"upper", "0123456789abcdeg"},
        {"lower", "a:b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        // A valid key comes first, to show that one refused reference fails the load and not just
        // its own key.
        writeText(p, "time=5\n" + std::string(c.key) + "=" + c.value + "\n");
        auto r = Load(p);
        ASSERT_FALSE(r.has_value());
        // The whole text is compared: the message has to name the file, the refused value and the
        // key that held it.
        EXPECT_EQ(r.error().text(), "failed to load config file " + p + ": invalid layer reference " + vt::quote(c.value) +
                                        " of key " + vt::quote(c.key));
    }
}

// The file lies in a deployment's tree that others may have shaped: a FIFO must not hang the
// load, a link must not lead it to another file (here one that would parse).
TEST(Config, LoadRefusesSpecialFilesAndLinks) {
    TempDir dir;
    writeText(dir / "elsewhere", "upper=stolen\n");
    ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / "link").c_str()), 0);
    // Nobody writes to this FIFO, so an ordinary blocking open for reading would wait forever.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // Following this link would lead to a device that never reports an end of file.
    ASSERT_EQ(::symlink("/dev/zero", (dir / "zero").c_str()), 0);
    for (const std::string name : {"link", "fifo", "zero"}) {
        SCOPED_TRACE(name);
        auto cfg = Load(dir / name);
        ASSERT_FALSE(cfg.has_value());
        EXPECT_TRUE(cfg.error().text().starts_with("failed to load config file " + (dir / name) + ": "))
            << cfg.error().text();
        // The ending tells a refusal of the link itself from a complaint about the content behind
        // it. The FIFO is not a link, so its reason is left open.
        if (name != "fifo")
            EXPECT_TRUE(cfg.error().text().ends_with(": is a symbolic link, refused")) << cfg.error().text();
    }
}

TEST(Config, WriteReplacesTheFileAtomicallyKeepingItsMode) {
    TempDir dir;
    std::string p = dir / "config";
    writeText(p, "upper=0000000000000001\n");
    // Differs from the 0644 that writeText asks for, so finding 0600 afterwards means that Write
    // carried the mode over to the new file.
    ASSERT_EQ(::chmod(p.c_str(), 0600), 0);
    struct stat before;
    ASSERT_EQ(::stat(p.c_str(), &before), 0);
    Config cfg;
    cfg.Upper = "0000000000000002";
    ASSERT_TRUE(Write(p, cfg).has_value());
    struct stat after;
    ASSERT_EQ(::stat(p.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);  // a new file renamed into place, not a rewrite
    EXPECT_EQ(after.st_mode & 07777, 0600u);
    // No temporary file is left beside the configuration after a successful write.
    EXPECT_EQ(names(dir.path()), std::vector<std::string>{"config"});
    EXPECT_EQ(Load(p)->Upper, "0000000000000002");

    // A new file gets 0666 less the umask.
    mode_t old = ::umask(022);
    // The mask is set to a known value so that the result does not depend on the environment: 0666
    // less 022 leaves 0644.
    ASSERT_TRUE(Write(dir / "fresh", cfg).has_value());
    ::umask(old);
    struct stat fresh;
    ASSERT_EQ(::stat((dir / "fresh").c_str(), &fresh), 0);
    EXPECT_EQ(fresh.st_mode & 07777, 0644u);

    // Write does not create the directory of its file; a missing one is an error that names the
    // path.
    auto r = Write(dir / "missing/config", cfg);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().text().starts_with("failed to save config file " + (dir / "missing/config") + ": "))
        << r.error().text();
}

TEST(ResolveOptRefs, ResolvesEachReferenceFormInsideTheOverlayDataDirectory) {
    const std::string O = "/persistent/overlay/data";
    struct Case {
        std::string name;
        std::string deployID;
        Config cfg;
        std::string overlayDir;  // empty: the default
        // RawRef keeps the reference as given and Ref its short form: "default:" with kOther gives
        // Ref "default" and DeployID kOther. For a layer ID or "none", DeployID stays the
        // deployment resolved for.
        OptRefResolution upper, lower;
        // An empty text means that the case must succeed; otherwise upper and lower are not
        // compared.
        std::string err;
    } cases[] = {
        {"defaults", kID, {"default", "none"}, "",
         {"default", "default", kID, O + "/" + kID + "/opt-upper"}, {"none", "none", kID, ""}, ""},
        {"empty references take their defaults", kID, {"", ""}, "",
         {"default", "default", kID, O + "/" + kID + "/opt-upper"}, {"none", "none", kID, ""}, ""},
        {"opt references win over the layer references", kID, {"default", "none", "0123456789abcdef", "default:" + kOther}, "",
         {"0123456789abcdef", "0123456789abcdef", kID, O + "/layer-0123456789abcdef/opt"},
         {"default:" + kOther, "default", kOther, O + "/" + kOther + "/opt-upper"}, ""},
        {"a lower default names the own opt upper directory", kID, {"ABCDEF0123456789", "default"}, "/x/data",
         {"ABCDEF0123456789", "ABCDEF0123456789", kID, "/x/data/layer-ABCDEF0123456789/opt"},
         {"default", "default", kID, "/x/data/" + kID + "/opt-upper"}, ""},
        {"None in capitals is no layer ID", kID, {"None", "none"}, "", {}, {},
         "failed to resolve opt upper: invalid opt layer ID \"None\""},
        {"a layer ID of 15 digits", kID, {"default", "0123456789abcde"}, "", {}, {},
         "failed to resolve opt lower: invalid opt layer ID \"0123456789abcde\""},
        {"a layer ID with a letter past f", kID, {"0123456789abcdeg", "none"}, "", {}, {},
         "failed to resolve opt upper: invalid opt layer ID \"0123456789abcdeg\""},
        {"opt upper none", kID, {"default", "none", "none"}, "", {}, {}, "failed to resolve opt upper: opt upper cannot be none"},
        {"unsafe deploy ID", "../x", {"default", "none"}, "", {}, {}, "failed to resolve opt upper: invalid deploy ID \"../x\""},
        {"deploy ID that is no deploy ID", "abc.0", {"default", "none"}, "", {}, {},
         "failed to resolve opt upper: invalid deploy ID \"abc.0\""},
        {"default with nothing behind the colon", kID, {"default:", "none"}, "", {}, {},
         "failed to resolve opt upper: default opt ref missing deploy ID"},
        {"default with an unsafe ID", kID, {"default", "default:../../etc"}, "", {}, {},
         "failed to resolve opt lower: invalid default opt deploy ID \"../../etc\""},
        {"layer ID ..", kID, {"..", "none"}, "", {}, {}, "failed to resolve opt upper: invalid opt layer ID \"..\""},
        {"layer ID .", kID, {".", "none"}, "", {}, {}, "failed to resolve opt upper: invalid opt layer ID \".\""},
        {"layer ID with a slash", kID, {"default", "a/b"}, "", {}, {}, "failed to resolve opt lower: invalid opt layer ID \"a/b\""},
        {"layer ID with a backslash", kID, {"a\\b", "none"}, "", {}, {},
         "failed to resolve opt upper: invalid opt layer ID \"a\\\\b\""},
        {"layer ID with a colon", kID, {"a:b", "none"}, "", {}, {}, "failed to resolve opt upper: invalid opt layer ID \"a:b\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty overlay directory takes the default, which is why those cases expect paths
        // below O, while "/x/data" replaces it.
        auto r = ResolveOptRefs(c.deployID, {c.overlayDir, ""}, c.cfg);
        if (!c.err.empty()) {
            ASSERT_FALSE(r.has_value());
            // The prefix tells which of the two references failed; the rest is the error of
            // resolveOptRef.
            EXPECT_EQ(r.error().text(), c.err);
            continue;
        }
        ASSERT_TRUE(r.has_value()) << r.error().text();
        EXPECT_EQ(r->Upper, c.upper);
        EXPECT_EQ(r->Lower, c.lower);
    }
    // The lower "none" is resolved before the deploy ID is checked.
    auto lowerNone = resolveOptRef("../x", "none", false, O);
    ASSERT_TRUE(lowerNone.has_value());
    // The ID is handed back unchecked, which is possible because "none" yields no directory to
    // build from it.
    EXPECT_EQ(lowerNone->DeployID, "../x");
    // Here the ID would become part of a path, so it is checked and refused.
    auto lowerDefault = resolveOptRef("../x", "default", false, O);
    ASSERT_FALSE(lowerDefault.has_value());
    EXPECT_EQ(lowerDefault.error().text(), "invalid deploy ID \"../x\"");

    // The root itself counts as inside, as does what lies below it.
    EXPECT_EQ(ensureDirWithinRoot("/a/b", "/a/b/c").has_value(), true);
    EXPECT_EQ(ensureDirWithinRoot("/a/b", "/a/b").has_value(), true);
    // Resolved, this is /a/x, which is outside the root. Comparing the text alone would accept it,
    // since "/a/bc" begins with "/a/b". The message quotes the directory as it was passed.
    auto escape = ensureDirWithinRoot("/a/b", "/a/bc/../x");
    ASSERT_FALSE(escape.has_value());
    EXPECT_EQ(escape.error().text(), "opt ref dir /a/bc/../x escapes overlay data dir /a/b");
    // A relative root and an absolute directory cannot be related to each other, which counts as a
    // refusal.
    EXPECT_FALSE(ensureDirWithinRoot("rel", "/elsewhere").has_value());

    ResolveOptions d = ResolveOptions{}.withDefaults();
    EXPECT_EQ(d.OverlayDataDir, "/persistent/overlay/data");
    EXPECT_EQ(d.OstreeDataDir, "/persistent/ostree/data/");
}

TEST(GetDeployTime, PrefersTheRecordedTimeThenTheOverlayDirectoryThenTheCheckout) {
    TempDir dir;
    // The configuration is looked for beside the checkout, here at data/config.
    std::string checkout = dir / "data/checkout", overlay = dir / "overlay";
    ASSERT_EQ(::mkdir((dir / "data").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(checkout.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(overlay.c_str(), 0755), 0);
    // The fields are access time, then modification time. Distinct numbers show which directory
    // was used and that the modification time was read: 1111 for the checkout, 2222 for the
    // overlay.
    struct utimbuf tc{1000, 1111}, to{2000, 2222};
    ASSERT_EQ(::utime(checkout.c_str(), &tc), 0);
    ASSERT_EQ(::utime(overlay.c_str(), &to), 0);

    // There is no configuration yet, which loads as an empty one with time 0 and so passes the
    // question on to the overlay directory.
    auto t = GetDeployTime(checkout, overlay);
    ASSERT_TRUE(t.has_value()) << t.error().text();
    EXPECT_EQ(t->unix(), 2222);
    t = GetDeployTime(checkout, dir / "missing");
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->unix(), 1111);
    writeText(dir / "file", "");
    t = GetDeployTime(checkout, dir / "file");  // not a directory
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->unix(), 1111);

    Config cfg;
    cfg.Time = 1700000000;
    // The file goes into data and not into the checkout or the overlay directory, so the
    // modification times set above stay as they are.
    ASSERT_TRUE(Write(dir / "data/config", cfg).has_value());
    t = GetDeployTime(checkout, overlay);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->unix(), 1700000000);

    // A configuration that does not load is no failure here: it is logged once and the overlay
    // directory decides, as if no time had been recorded.
    writeText(dir / "data/config", "broken line\n");
    {
        Warnings w;
        t = GetDeployTime(checkout, overlay);
        ASSERT_TRUE(t.has_value());
        EXPECT_EQ(t->unix(), 2222);
        ASSERT_EQ(w.lines.size(), 1u);
        EXPECT_NE(w.lines[0].find("failed to load deploy config: failed to load config file "), std::string::npos);
    }
    // With no source left, the error is about the checkout, the last one tried.
    auto missing = GetDeployTime(dir / "nothing/checkout", dir / "nothing/overlay");
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().text().starts_with("failed to get modified time of " + (dir / "nothing/checkout") + ": "))
        << missing.error().text();
}

TEST(LayerReferences, MapToTheLayerDirectories) {
    const std::string O = "/persistent/overlay/data/";
    // A deployment's own layer has directories named with "-upper" below its ID, while a layer
    // with an ID of its own uses the plain names below "layer-" and that ID.
    auto own = getModifyDirMap("default", kID);
    EXPECT_EQ(own, (ModifyDirMap{{"etc", O + kID + "/etc-upper"}, {"opt", O + kID + "/opt-upper"}, {"usr", O + kID + "/usr-upper"}}));
    EXPECT_EQ(getModifyDirMap("default:" + kOther, kID), getDefaultModifyDirMap(kOther));
    // The empty ID is taken literally: kID does not step in, and the path closes up to
    // data/etc-upper without a doubled slash.
    EXPECT_EQ(getModifyDirMap("default:", kID),
              (ModifyDirMap{{"etc", O + "etc-upper"}, {"opt", O + "opt-upper"}, {"usr", O + "usr-upper"}}));
    // The keyword is matched with its case, so "Default" is treated as a layer ID and gets a
    // directory name.
    EXPECT_EQ(getModifyDirMap("Default", kID),
              (ModifyDirMap{{"etc", O + "layer-Default/etc"}, {"opt", O + "layer-Default/opt"}, {"usr", O + "layer-Default/usr"}}));
    EXPECT_EQ(getModifyDirMap("none", kID), getModifyDirMapWithID("none"));
    EXPECT_EQ(sysOverlayDirs(), (std::vector<std::string>{"etc", "opt", "usr"}));

    EXPECT_EQ(qualifyDefaultRef("default", kOther), "default:" + kOther);
    // A reference that already names its deployment stays, so copying it on through further
    // deployments still leads to the layer's first owner.
    EXPECT_EQ(qualifyDefaultRef("default:" + kID, kOther), "default:" + kID);
    EXPECT_EQ(qualifyDefaultRef("0123456789abcdef", kOther), "0123456789abcdef");
    EXPECT_EQ(qualifyDefaultRef("none", kOther), "none");
}

TEST(LayerReferences, NewLayerIDsAreFreshHexadecimalNames) {
    TempDir dir;
    auto a = generateNewLayerID(dir.path());
    auto b = generateNewLayerID(dir.path());
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_EQ(a->size(), 16u);
    EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos) << *a;
    EXPECT_NE(*a, *b);

    // Looking up a name below a regular file fails with ENOTDIR, not ENOENT. Such a failure must
    // be reported and not be taken as proof that the ID is free.
    writeText(dir / "notadir", "");
    auto broken = generateNewLayerID(dir / "notadir");
    ASSERT_FALSE(broken.has_value());
    EXPECT_TRUE(isErrno(broken.error(), ENOTDIR)) << broken.error().text();
}

// The debug logs of the refresh and the configuration reader print the record in this form.
TEST(DeployCfgFormat, DebugForm) {
    Config c;
    c.Upper = "u1";
    c.Lower = "none";
    c.Replace = kOther;
    c.Time = 1700000000;
    c.SystemVersion = "12.4";
    c.OptSharedAcrossDeploys = true;
    EXPECT_EQ(sprintf("%+v", c), "{Upper:u1 Lower:none OptUpper: OptLower: Replace:" + kOther +
                                     " Time:1700000000 SystemVersion:12.4 OptSharedAcrossDeploys:true}");
    // Without field names, empty strings leave just their separators: five blanks for the five
    // empty references before the 0, and two around the empty system version.
    EXPECT_EQ(sprintf("%v", Config{}), "{     0  false}");
}

}  // namespace
}  // namespace vt::deploycfg
