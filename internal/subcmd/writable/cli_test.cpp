// The configuration operations, driven through the test driver as a user would.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/subcmd/writable/testutil.h"
#include "internal/subcmd/writable/writable.h"

namespace vt::writable {
namespace {

using namespace vt::writable::testing;

// The configuration is looked up below this root, and error messages show checked paths with it in
// front, such as /target/missing.
const std::string kRoot = "/target";
const std::string kConfig = kRoot + "/etc/vantrel/writable.json";

// A root with a few directories to name and an empty configuration directory.
void makeRoot() {
    for (auto d : {"/etc/vantrel", "/usr/lib", "/var/lib/foo", "/a", "/b", "/tmp", "/opt"})
        ASSERT_TRUE(nstest::makeDirs(kRoot + d));
    // /lib is a symbolic link to a directory, not a directory itself. ValidationCodes relies on
    // this to see it refused as an invalid path.
    ASSERT_EQ(::symlink("usr/lib", (kRoot + "/lib").c_str()), 0);
}

// `args` is taken by value, so putting --root in front does not change the caller's list.
Run cli(std::vector<std::string> args, DriverOptions opt = {}) {
    args.insert(args.begin(), {"--root", kRoot});
    return driver(args, opt);
}

// Returns the exact bytes of a saved file, with four-blank indentation and no newline at the end.
// The two lists are passed as ready JSON text and must already carry the indentation of their
// depth. `booted` comes last here because few tests set it, although it is the second field in the
// file.
std::string config(bool enable, const std::string& whitelist, const std::string& overlayDirs, bool all, bool clear,
                   bool clean, bool booted = false) {
    auto b = [](bool v) { return v ? "true" : "false"; };
    return vt::sprintf(
        "{\n    \"version\": 5,\n    \"conf\": {\n        \"enable\": %s,\n        \"booted\": %s,\n"
        "        \"whitelist\": %s,\n        \"overlayDirs\": %s,\n        \"overlayAllDirs\": %s,\n"
        "        \"clearAfterReboot\": %s,\n        \"cleanData\": %s\n    }\n}",
        b(enable), b(booted), whitelist, overlayDirs, b(all), b(clear), b(clean));
}

// Items sit at twelve blanks and the closing bracket at eight, as the nesting inside "conf"
// demands. An empty list is written as plain [] instead.
const std::string kUsrList = "[\n            \"/usr\"\n        ]";

TEST(WritableCli, StatusWithoutConfigurationCreatesNothing) {
    NEEDS_ROOT();
    inSandbox([] {
        makeRoot();
        // Without a file, status shows the defaults: disabled, all directories overlaid, and
        // clearing after reboot switched on.
        auto r = cli({"status"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out,
                  "Status:\nEnable: false,\nBooted: false,\nWhitelist: [],\nClearAfterReboot: true,\nCleanData: false,\n"
                  "OverlayDirs: [],\nOverlayAllDirs: true,\n\n");
        EXPECT_FALSE(exists(kConfig));

        // The marker of this boot shows as booted, whatever the file says.
        ASSERT_TRUE(nstest::makeDirs("/run/tarnwick"));
        ASSERT_TRUE(nstest::writeFile(kBootedMarker, "remount"));
        r = cli({"--json", "status"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out,
                  "{\"code\":0,\"message\":\"success\",\"error\":null,\"data\":{\"version\":5,\"conf\":{\"enable\":false,"
                  "\"booted\":true,\"whitelist\":[],\"overlayDirs\":[],\"overlayAllDirs\":true,"
                  "\"clearAfterReboot\":true,\"cleanData\":false}}}\n");
        EXPECT_FALSE(exists(kConfig));
        // `enabled` reports the configured switch, not the state of this boot: the marker is
        // present, yet the answer is false.
        auto e = cli({"enabled"});
        EXPECT_EQ(e.out, "false\n");
        EXPECT_FALSE(exists(kConfig));
    });
}

// The steps build on each other: each expects the file as the one before left it, so their order
// matters.
TEST(WritableCli, EachOperationChangesTheFileAsSaid) {
    NEEDS_ROOT();
    inSandbox([] {
        makeRoot();
        // Asking for the clean-up selects overlay mode.
        auto r = cli({"enable", "--clear-after-reboot", "/usr"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "Writable layer has been enabled, please reboot to take effect\n");
        // The arguments reach the file as the list ["/usr"] with overlayAllDirs off, while the one
        // flag turns on both clearAfterReboot and cleanData.
        EXPECT_EQ(slurp(kConfig), config(true, "[]", kUsrList, false, true, true));
        EXPECT_EQ(modeOf(kConfig), 0644u);
        EXPECT_EQ(cli({"enabled"}).out, "true\n");

        // Enabling again writes nothing, whatever the arguments.
        struct stat before {};
        // The inode is compared as well as the content, because a save that puts a new file in
        // place could leave the same text under another inode.
        ASSERT_EQ(::stat(kConfig.c_str(), &before), 0);
        r = cli({"enable", "--overlay-all-dirs", "/var"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        struct stat after {};
        ASSERT_EQ(::stat(kConfig.c_str(), &after), 0);
        EXPECT_EQ(before.st_ino, after.st_ino);
        EXPECT_EQ(slurp(kConfig), config(true, "[]", kUsrList, false, true, true));

        // The whitelist is stored as given, also while enabled; empty items are dropped.
        r = cli({"whitelist", ",,/a,,/b,"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "Writable layer whitelist has been set, please reboot to take effect\n");
        const std::string ab = "[\n            \"/a\",\n            \"/b\"\n        ]";
        EXPECT_EQ(slurp(kConfig), config(true, ab, kUsrList, false, true, true));

        // Disable keeps everything else; a later Enable replaces directories and modes, not the whitelist.
        r = cli({"disable"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "Writable layer has been disabled, please reboot to take effect\n");
        EXPECT_EQ(slurp(kConfig), config(false, ab, kUsrList, false, true, true));
        // Disabling twice is a quiet success: without a change there is no message asking for a
        // reboot.
        r = cli({"disable"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        // Now --overlay-all-dirs takes effect, since the layer is disabled. The directory list is
        // emptied, and both clean-up fields go back to false because --clear-after-reboot is not
        // given this time.
        r = cli({"enable", "--overlay-all-dirs"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(slurp(kConfig), config(true, ab, "[]", true, false, false));

        // One comma is the empty list, stored as [].
        r = cli({"whitelist", ","});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(slurp(kConfig), config(true, "[]", "[]", true, false, false));

        // Booted stays false although the layer is enabled, since no marker of this boot exists in
        // the sandbox.
        r = cli({"status"});
        EXPECT_EQ(r.out,
                  "Status:\nEnable: true,\nBooted: false,\nWhitelist: [],\nClearAfterReboot: false,\nCleanData: false,\n"
                  "OverlayDirs: [],\nOverlayAllDirs: true,\n\n");
    });
}

TEST(WritableCli, MissingFileIsWrittenFirstByChangingOperations) {
    NEEDS_ROOT();
    inSandbox([] {
        makeRoot();
        // A missing file already counts as disabled, yet this call must still create it with the
        // defaults. Compare the second `disable` in the test above, where the file exists and no
        // message appears.
        auto r = cli({"disable"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(slurp(kConfig), config(false, "[]", "[]", true, true, false));
        // The file is removed so that `whitelist` also starts from nothing. It has to write the
        // defaults together with its own list.
        ASSERT_EQ(::unlink(kConfig.c_str()), 0);
        r = cli({"whitelist", "/a"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(slurp(kConfig), config(false, "[\n            \"/a\"\n        ]", "[]", true, true, false));
    });
}

TEST(WritableCli, BlankFileFollowsTheMarker) {
    NEEDS_ROOT();
    inSandbox([] {
        makeRoot();
        // A file of nothing but white space is treated as blank, not as invalid JSON. Here even
        // `status` writes the defaults into it, whereas it creates nothing when the file is
        // missing.
        ASSERT_TRUE(nstest::writeFile(kConfig, " \n\t\n"));
        ASSERT_EQ(cli({"status"}).status, 0);
        EXPECT_EQ(slurp(kConfig), config(false, "[]", "[]", true, true, false));

        // The file has to be blanked again because the `status` call above has filled it.
        ASSERT_TRUE(nstest::writeFile(kConfig, "\n"));
        ASSERT_TRUE(nstest::makeDirs("/run/tarnwick"));
        ASSERT_TRUE(nstest::writeFile(kBootedMarker, "remount"));
        // The operation goes on with the rewritten configuration.
        auto r = cli({"disable"});
        EXPECT_EQ(r.status, 0) << r.err;
        // With the marker holding "remount", the blank file is rebuilt as booted, with /usr as its
        // only overlay directory and all other modes off. The enable field ends up false through
        // the `disable` call.
        EXPECT_EQ(slurp(kConfig), config(false, "[]", kUsrList, false, false, false, true));
    });
}

TEST(WritableCli, InvalidJsonFailsEveryLoad) {
    NEEDS_ROOT();
    inSandbox([] {
        makeRoot();
        ASSERT_TRUE(nstest::writeFile(kConfig, "{\"version\": 5,"));
        struct Case {
            std::vector<std::string> args;
            std::string prefix;
        };
        // Each command puts its own context in front of the shared parse error. Only the prefix is
        // compared, as the rest is the parser's own wording.
        const Case cases[] = {
            {{"status"}, "Error: failed to read config file: failed to unmarshal json: "},
            {{"disable"}, "Error: failed to load config: failed to unmarshal json: "},
            {{"enable", "/usr"}, "Error: failed to load config: failed to unmarshal json: "},
            {{"whitelist", "/a"}, "Error: failed to set writable whitelist: failed to load config: failed to unmarshal json: "},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.args[0]);
            auto r = cli(c.args);
            EXPECT_EQ(r.status, 1);
            // rfind with position 0 can match only at the start, so a result of 0 means that the
            // text begins with the prefix.
            EXPECT_EQ(r.err.rfind(c.prefix, 0), 0u) << r.err;
        }
        // `enabled` gives a plain false for an unreadable configuration, where the other commands
        // fail.
        EXPECT_EQ(cli({"enabled"}).out, "false\n");
        // The broken text is left alone: no command replaces it with defaults, so it can still be
        // repaired by hand.
        EXPECT_EQ(slurp(kConfig), "{\"version\": 5,");
    });
}

TEST(WritableCli, ValidationCodes) {
    NEEDS_ROOT();
    inSandbox([] {
        makeRoot();
        struct Case {
            std::vector<std::string> args;
            std::string envelope;  // empty: success
        };
        // Joins the lines into a JSON array body: a and b become "a","b". Nothing is escaped, so
        // the lines must not contain quotes or backslashes.
        auto fail = [](const char* code, const std::vector<std::string>& lines) {
            std::string msg;
            for (const auto& l : lines) msg += (msg.empty() ? "\"" : ",\"") + l + "\"";
            return vt::sprintf("{\"code\":1,\"message\":\"failed\",\"error\":{\"code\":\"%s\",\"message\":[%s]},\"data\":null}\n",
                               code, msg);
        };
        // Code 030002 stands for a malformed path and 030001 for one that is not a real directory.
        // The format is judged first: "rel" does not exist either, but only its form is reported.
        // All offending items are listed, not just the first. Overlay targets must also be
        // top-level, and the comparison is literal: "/usr/" fails for its trailing slash. A target
        // such as "usr" breaks both rules and appears in both lines.
        const Case cases[] = {
            {{"whitelist", "rel"}, fail("030002", {"set whitelist failed.", "invalid directory format.", "not absolute paths: rel."})},
            {{"whitelist", "/a,rel,../x"},
             fail("030002", {"set whitelist failed.", "invalid directory format.", "not absolute paths: rel, ../x."})},
            {{"whitelist", "/a,/missing,/lib"},
             fail("030001", {"set whitelist failed.", "directory is invalid.", "invalid dir path: /target/missing, /target/lib."})},
            // Nested, with "..", repeated, with a trailing "/" and excluded top-level directories pass.
            {{"whitelist", "/var/lib/foo,/a/../b,/a,/a,/b/,/tmp"}, ""},
            {{"enable", "/usr/lib"},
             fail("030002", {"set overlay target failed.", "invalid directory format.", "not absolute paths: .",
                             "not top level paths: /usr/lib."})},
            {{"enable", "usr", "/usr/", "/"},
             fail("030002", {"set overlay target failed.", "invalid directory format.", "not absolute paths: usr.",
                             "not top level paths: usr, /usr/, /."})},
            {{"enable", "/usr", "/missing", "/lib"},
             fail("030001", {"set overlay target failed.", "directory is invalid.", "invalid dir path: /target/missing, /target/lib."})},
        };
        for (const auto& c : cases) {
            // The trace uses args[1], so every case needs at least two arguments.
            SCOPED_TRACE(c.args[0] + " " + c.args[1]);
            std::vector<std::string> args{"--json"};
            args.insert(args.end(), c.args.begin(), c.args.end());
            auto r = cli(args);
            if (c.envelope.empty()) {
                EXPECT_EQ(r.status, 0) << r.out << r.err;
            } else {
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(r.out, c.envelope);
            }
        }
        // Nothing was stored by the failures.
        const std::string stored =
            "[\n            \"/var/lib/foo\",\n            \"/a/../b\",\n            \"/a\",\n            \"/a\",\n"
            "            \"/b/\",\n            \"/tmp\"\n        ]";
        // The one accepted whitelist is stored word for word: "/a/../b" is not resolved, the
        // second "/a" is kept and "/b/" keeps its slash.
        EXPECT_EQ(slurp(kConfig), config(false, stored, "[]", true, true, false));

        // In text mode the lines are joined by blanks behind the command's context.
        auto r = cli({"whitelist", "rel"});
        EXPECT_EQ(r.err, "Error: failed to set writable whitelist: set whitelist failed. invalid directory format. "
                         "not absolute paths: rel.\n");
    });
}

TEST(WritableCli, StoredListsThatBecameInvalid) {
    NEEDS_ROOT();
    inSandbox([] {
        makeRoot();
        ASSERT_TRUE(nstest::makeDirs(kRoot + "/srv"));
        ASSERT_EQ(cli({"enable", "/srv"}).status, 0);
        // The directory is removed only after it was accepted, which leaves a stored list that no
        // longer passes the check.
        ASSERT_EQ(::rmdir((kRoot + "/srv").c_str()), 0);
        // The first element spells out its type so that the braced list can be deduced; the others
        // are then converted to it. `args` is a copy, which the insertion below needs.
        for (std::vector<std::string> args : {std::vector<std::string>{"whitelist", "/a"}, {"disable"}, {"status"}}) {
            SCOPED_TRACE(args[0]);
            args.insert(args.begin(), "--json");
            auto r = cli(args);
            EXPECT_EQ(r.status, 1);
            // Even `status` and `disable` check the stored directories, so both fail until the
            // list is valid again.
            EXPECT_NE(r.out.find("\"code\":\"030001\""), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("invalid dir path: /target/srv."), std::string::npos) << r.out;
        }
        // Enable checks the list it is given (and the stored whitelist) only.
        ASSERT_EQ(cli({"disable"}).status, 1);
        // The file is written directly because `disable` cannot get past the stale entry. It must
        // say disabled, as `enable` does nothing on a layer that is already enabled.
        ASSERT_TRUE(nstest::writeFile(kConfig, config(false, "[]", "[\n            \"/srv\"\n        ]", false, false, false)));
        auto r = cli({"enable", "/usr"});
        EXPECT_EQ(r.status, 0) << r.err;
        // The stale /srv was not checked, only replaced by the new list.
        EXPECT_EQ(slurp(kConfig), config(true, "[]", kUsrList, false, false, false));
    });
}

TEST(WritableCli, ChangesNeedRootStatusDoesNot) {
    NEEDS_ROOT();
    inSandbox([] {
        makeRoot();
        // Root sets up an enabled layer first, so that the calls below have a state they could
        // change and the status output has something to show.
        ASSERT_EQ(cli({"enable", "/usr"}).status, 0);
        std::string before = slurp(kConfig);
        DriverOptions nobody{.as = As::Nobody};
        for (std::vector<std::string> args :
             {std::vector<std::string>{"enable", "/var"}, {"disable"}, {"whitelist", "/a"}, {"trigger"}}) {
            SCOPED_TRACE(args[0]);
            auto r = cli(args, nobody);
            EXPECT_EQ(r.status, 1);
            std::string want = "Error: this operation requires root privileges\n";
            // The root check sits inside the whitelist operation, so its error gets the same
            // context as that command's other failures.
            if (args[0] == "whitelist") want = "Error: failed to set writable whitelist: this operation requires root privileges\n";
            EXPECT_EQ(r.err, want);
        }
        // One comparison after the loop is enough: if any of the four refused calls had changed
        // the file, it would show here.
        EXPECT_EQ(slurp(kConfig), before);
        // Reading works for any user, which fits the 0644 mode that a save gives the file.
        auto r = cli({"status"}, nobody);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.rfind("Status:\nEnable: true,\n", 0), 0u) << r.out;
        EXPECT_EQ(cli({"enabled"}, nobody).out, "true\n");
    });
}

// A save that dies half-way leaves the old file whole: the layer stays enabled and keeps its data.
TEST(WritableCli, CrashDuringSaveKeepsTheOldFile) {
    NEEDS_ROOT();
    inSandbox([] {
        makeRoot();
        ASSERT_EQ(cli({"enable", "--clear-after-reboot", "/usr"}).status, 0);
        // Taken before the crash as the reference. This text is well over 64 bytes, and so is the
        // one the next call tries to write, so the limit strikes in the middle of the write.
        std::string before = slurp(kConfig);
        // The file-size limit kills the program (SIGXFSZ) while it writes the new content.
        auto r = cli({"whitelist", "/a,/b,/var/lib/foo"}, DriverOptions{.fileSizeLimit = 64});
        // A program killed by a signal is reported as 128 plus the signal number, the way shells
        // do it.
        EXPECT_EQ(r.status, 128 + SIGXFSZ) << r.out << r.err;
        EXPECT_EQ(slurp(kConfig), before);
        EXPECT_EQ(cli({"enabled"}).out, "true\n");
        // Later saves are not hindered by what the crash left behind.
        r = cli({"whitelist", "/a"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(slurp(kConfig), config(true, "[\n            \"/a\"\n        ]", kUsrList, false, true, true));
    });
}

// The command object is built and examined in this process, so the test needs neither root nor the
// sandbox.
TEST(WritableCli, WhitelistCommandHelp) {
    auto cmd = NewWhitelistCommand();
    EXPECT_EQ(cmd->use, "whitelist");
    EXPECT_EQ(cmd->shortHelp, "Set writable whitelist.");
    EXPECT_EQ(cmd->example, "tarnwick set whitelist \"/path1,/path2,/path3\"");
    EXPECT_EQ(cmd->longHelp,
              "Set writable whitelist which . \nUsed to set a whitelist. If the writable layer needs to be cleaned up "
              "when the system is started next time, \nthe content of the directory configured in the whitelist will "
              "still be retained.\nSome directories do not allow whitelisting, \nincluding "
              "/dev,/proc,/run,/sys,/tmp,/.tarnwick");
    // No argument and two arguments are both refused: the whole whitelist is one argument, its
    // paths separated by commas.
    EXPECT_FALSE(cmd->args(*cmd, {}));
    EXPECT_FALSE(cmd->args(*cmd, {"/a", "/b"}));
}

}  // namespace
}  // namespace vt::writable
