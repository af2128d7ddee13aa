/*
 * Runs the extra-file copy against source trees and destinations full of links, and checks what
 * lands in the destination, what stays untouched outside it and which warnings appear. The drop-in
 * directory is a fixed path below /etc, so the copy tests work in a private mount namespace where
 * an overlay makes /etc writable. Problems with single objects do not fail the call, so the tests
 * capture standard error and search it for the warnings. The final test covers the record writer
 * alone and needs neither root nor a namespace.
 */
#include "pkg/utils/extra_backup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "pkg/base/fd.h"
#include "pkg/log/log.h"
#include "pkg/mount/nstest/nstest.h"
#include "pkg/xattrutil/xattrutil.h"

namespace vt::utils {
namespace {

// lstat looks at the name itself, so a dangling link counts as existing. A check that nothing was
// created would miss such a link with stat.
bool exists(const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// Gives the namespace a writable /etc (an overlay over the host's) for the drop-in directory.
void writableEtc(const std::string& scratch) {
    // An overlay needs its upper and work directories on one filesystem, which the single tmpfs
    // provides. Changes to /etc then land in the upper directory and the host's files below stay
    // as they are.
    ASSERT_TRUE(nstest::mountTmpfs(scratch));
    ASSERT_TRUE(nstest::makeDirs(scratch + "/upper") && nstest::makeDirs(scratch + "/work"));
    std::string opts = "lowerdir=/etc,upperdir=" + scratch + "/upper,workdir=" + scratch + "/work";
    ASSERT_EQ(::mount("overlay", "/etc", "overlay", 0, opts.c_str()), 0) << std::strerror(errno);
}

// Runs body with the process's standard error going to a file, in verbose mode so that the
// warnings of the logger land there too; returns what was written.
std::string captureStderr(const std::string& file, const std::function<void()>& body) {
    // O_TRUNC lets a later capture reuse the same file without finding the warnings of an earlier
    // one.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // Keeps the original standard error open under another number, so that it can be put back
    // after the body has run.
    int saved = ::dup(2);
    ::dup2(fd, 2);
    ::close(fd);
    log::setVerbose(true);
    // A fatal assertion inside the body returns from the lambda alone, so the lines that restore
    // standard error still run. GoogleTest reports failures on standard output, so they do not mix
    // with the captured warnings.
    body();
    log::setVerbose(false);
    ::dup2(saved, 2);
    ::close(saved);
    return nstest::readFile(file);
}

// Holds two temporary directories: scratch_ becomes the mount point behind the writable /etc, and
// work_ takes the source, the destination and the captured log.
class ExtraBackupTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
        scratch_ = nstest::makeTempDir("vt-extra-etc");
        work_ = nstest::makeTempDir("vt-extra-work");
    }
    void TearDown() override {
        std::error_code ec;
        // TearDown also runs after the skip in SetUp, when both names are still empty. The
        // error_code form keeps a failed removal from throwing.
        if (!scratch_.empty()) std::filesystem::remove_all(scratch_, ec);
        if (!work_.empty()) std::filesystem::remove_all(work_, ec);
    }
    std::string scratch_, work_;
};

TEST_F(ExtraBackupTest, CopiesConfiguredObjects) {
    std::string scratch = scratch_, w = work_;
    nstest::runInPrivateNamespace([&] {
        writableEtc(scratch);
        std::string conf(kExtraBackupConfDir);
        // A subdirectory among the drop-ins is passed over and must not make the read fail.
        ASSERT_TRUE(nstest::makeDirs(conf + "/ignored-subdir"));
        // The lines cover the ways a path is accepted or dropped. "/var" lacks the prefix "/var/"
        // and is dropped silently, as are the comment, the relative path and /etc/passwd. "/var/"
        // and "/var/lib/.." have the prefix but clean to "/var", and "/var/../../outside" cleans
        // to "/outside", so these three are refused with a warning. "/var/lib/../log/other" cleans
        // to "/var/log/other" and is copied.
        ASSERT_TRUE(nstest::writeFile(conf + "/10-app",
                                      "  /var/lib/app  \n# /var/log/commented\n/var\nrelative/x\n/etc/passwd\n"
                                      "/var/log/file\n/var/missing/x\n/var/../../outside\n/var/lib/../log/other\n/var/\n/var/lib/..\n"));
        // /var/lib/app is named in both files and must appear once in the record.
        ASSERT_TRUE(nstest::writeFile(conf + "/20-more", "/var/lib/app\n/var/link-dir\n/var/link-file\n"));

        std::string src = w + "/root", dst = w + "/a/b/var";
        ASSERT_TRUE(nstest::makeDirs(src + "/var/lib/app/sub") && nstest::makeDirs(src + "/var/log"));
        ASSERT_TRUE(nstest::writeFile(src + "/var/lib/app/sub/data", "app data"));
        ASSERT_TRUE(nstest::writeFile(src + "/var/log/file", "log"));
        ASSERT_TRUE(nstest::writeFile(src + "/var/log/other", "other"));
        // An uncleaned "/var/../../outside" below src would lead exactly here: two steps up from
        // root/var is the work directory.
        ASSERT_TRUE(nstest::writeFile(w + "/outside", "must not travel"));
        // The source is queried with links followed, so link-dir counts as a directory and goes to
        // rsync, while link-file counts as a regular file and takes the single-file copy. Both
        // must still arrive as links.
        ASSERT_EQ(::symlink("lib/app", (src + "/var/link-dir").c_str()), 0);
        ASSERT_EQ(::symlink("log/file", (src + "/var/link-file").c_str()), 0);
        ASSERT_TRUE(nstest::makeDirs(dst));

        std::string log = captureStderr(w + "/stderr", [&] {
            auto r = CopyExtraFiles(src, dst);
            // The call succeeds although /var/missing/x is skipped and three lines are refused.
            EXPECT_TRUE(r) << r.error().text();
        });

        EXPECT_EQ(nstest::readFile(dst + "/lib/app/sub/data"), "app data");
        // The opaque mark makes the copied directory hide the one in the layers below instead of
        // merging with it. A single file replaces its lower version anyway and gets no mark.
        EXPECT_TRUE(*xattrutil::isOpaqueDir(dst + "/lib/app"));
        EXPECT_EQ(nstest::readFile(dst + "/log/file"), "log");
        EXPECT_FALSE(*xattrutil::isOpaqueDir(dst + "/log/file"));
        EXPECT_EQ(nstest::readFile(dst + "/log/other"), "other");
        struct stat st {};
        ASSERT_EQ(::lstat((dst + "/link-dir").c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));  // rsync copies the link itself
        ASSERT_EQ(::lstat((dst + "/link-file").c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        EXPECT_FALSE(exists(dst + "/log/commented"));
        EXPECT_FALSE(exists(dst + "/passwd"));
        // "/var/../../outside" would have landed two levels above the destination.
        EXPECT_FALSE(exists(w + "/a/outside"));
        EXPECT_FALSE(exists(dst + "/outside"));

        // The record lists the configured paths and not what was copied, so /var/missing/x is in
        // it. The order is sorted because the paths pass through a std::set.
        EXPECT_EQ(nstest::readFile(dst + "/backup-config.conf"),
                  "/var/lib/app\n/var/link-dir\n/var/link-file\n/var/log/file\n/var/log/other\n/var/missing/x\n");
        ASSERT_EQ(::stat((dst + "/backup-config.conf").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0644u);

        // The warning quotes the line as written, before cleaning.
        for (auto refused : {"/var/../../outside", "/var/", "/var/lib/.."})
            EXPECT_NE(log.find("Ignoring extra backup path \"" + std::string(refused) + "\""), std::string::npos) << log;

        EXPECT_NE(log.find("Skipping file " + src + "/var/missing/x: stat " + src +
                           "/var/missing/x: no such file or directory"),
                  std::string::npos)
            << log;
        // A path that does not exist is an ordinary case and gets the "Skipping" line alone; the
        // additional "Failed to stat" warning is for other errors.
        EXPECT_EQ(log.find("Failed to stat file"), std::string::npos) << log;
    });
}

TEST_F(ExtraBackupTest, EmptyAndMissingConfiguration) {
    std::string scratch = scratch_, w = work_;
    nstest::runInPrivateNamespace([&] {
        writableEtc(scratch);
        std::string conf(kExtraBackupConfDir);
        // The overlay shows the host's /etc, which may have this directory. Removing it here hides
        // it in the namespace and leaves the host's copy in place.
        std::filesystem::remove_all(conf);
        auto missing = CopyExtraFiles(w, w);
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().text(),
                  "failed to read extra backup config file: open " + conf + ": no such file or directory");

        ASSERT_TRUE(nstest::makeDirs(conf));
        // None of these lines names something below /var, so the list is empty: the copy succeeds
        // and writes no record.
        ASSERT_TRUE(nstest::writeFile(conf + "/only-comments", "# nothing\n\n/var\n"));
        ASSERT_TRUE(CopyExtraFiles(w, w));
        EXPECT_FALSE(exists(w + "/backup-config.conf"));
    });
}

// A link inside the destination must not lead either copy outside it: the parents are resolved
// beneath the destination without following links, and an object whose way goes through a link
// is skipped with a warning.
TEST_F(ExtraBackupTest, LinksInsideTheDestinationDoNotLeadOutside) {
    std::string scratch = scratch_, w = work_;
    nstest::runInPrivateNamespace([&] {
        writableEtc(scratch);
        std::string conf(kExtraBackupConfDir);
        ASSERT_TRUE(nstest::makeDirs(conf));
        // Three of the four paths meet a link in the destination at a different depth: lib is a
        // direct parent, cache lies one level further up, and log/file is the target name itself.
        ASSERT_TRUE(nstest::writeFile(conf + "/10-app", "/var/lib/app\n/var/lib/file\n/var/cache/deep/file\n/var/log/file\n"));
        std::string src = w + "/root", dst = w + "/var", outside = w + "/outside";
        ASSERT_TRUE(nstest::makeDirs(src + "/var/lib/app") && nstest::makeDirs(src + "/var/cache/deep"));
        ASSERT_TRUE(nstest::makeDirs(src + "/var/log"));
        ASSERT_TRUE(nstest::writeFile(src + "/var/lib/app/data", "app data"));
        ASSERT_TRUE(nstest::writeFile(src + "/var/lib/file", "file"));
        ASSERT_TRUE(nstest::writeFile(src + "/var/cache/deep/file", "deep"));
        ASSERT_TRUE(nstest::writeFile(src + "/var/log/file", "log"));
        // outside/cache really exists, so a mkdir that followed the link would succeed and leave a
        // visible "deep" there.
        ASSERT_TRUE(nstest::makeDirs(outside + "/cache") && nstest::makeDirs(dst + "/log"));
        ASSERT_TRUE(nstest::writeFile(outside + "/victim", "kept"));
        ASSERT_EQ(::symlink(outside.c_str(), (dst + "/lib").c_str()), 0);          // a parent
        ASSERT_EQ(::symlink((outside + "/cache").c_str(), (dst + "/cache").c_str()), 0);  // a grandparent
        ASSERT_EQ(::symlink((outside + "/victim").c_str(), (dst + "/log/file").c_str()), 0);  // the file itself

        std::string log = captureStderr(w + "/stderr", [&] {
            auto r = CopyExtraFiles(src, dst);
            EXPECT_TRUE(r) << r.error().text();
        });

        EXPECT_FALSE(exists(outside + "/app"));
        EXPECT_FALSE(exists(outside + "/file"));
        EXPECT_FALSE(exists(outside + "/cache/deep"));
        EXPECT_EQ(nstest::readFile(outside + "/victim"), "kept");
        // The link in place of the file itself is replaced by the copy, not written through.
        EXPECT_EQ(nstest::readFile(dst + "/log/file"), "log");
        struct stat st {};
        ASSERT_EQ(::lstat((dst + "/log/file").c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // mkdirat reports that the name exists, which is accepted, and the open that follows then
        // refuses the link. For cache/deep the walk already stops at cache, but the warning names
        // the whole parent.
        for (auto parent : {dst + "/lib", dst + "/cache/deep"})
            EXPECT_NE(log.find("Failed to create directory " + parent + ": "), std::string::npos) << log;
        EXPECT_EQ(nstest::readFile(dst + "/backup-config.conf"),
                  "/var/cache/deep/file\n/var/lib/app\n/var/lib/file\n/var/log/file\n");
    });
}

// An error comes back as text instead of an exception, so a failed comparison shows why there was
// no link to read.
std::string linkText(const std::string& p) {
    std::error_code ec;
    auto t = std::filesystem::read_symlink(p, ec);
    return ec ? "<no link: " + ec.message() + ">" : t.string();
}

// From a tree of outside origin (the extra files of an imported export file) the copy follows
// no link: a link at a configured path is copied as the link, one on the way to it skips the
// path with a warning, and the record is not written through a link the copy brought in; the
// directory outside stays as it was. From the live system a link on the way is followed, as
// the system follows it, and a dangling one is skipped.
TEST(ExtraBackupFromATree, NoLinkLeadsOutOfTheTree) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    int status = nstest::runInPrivateNamespace([] {
        writableEtc("/tmp/etc-scratch");
        std::string conf(kExtraBackupConfDir);
        ASSERT_TRUE(nstest::makeDirs(conf));
        ASSERT_TRUE(nstest::writeFile(conf + "/10-app",
                                      "/var/lib/to-dir\n/var/lib/to-file\n/var/lib/dangling\n/var/lib/via/data\n"
                                      "/var/cache/dir\n/var/lib/app\n/var/backup-config.conf\n"));
        const std::string outside = "/tmp/outside", src = "/tmp/import/extra";
        ASSERT_TRUE(nstest::makeDirs(outside + "/dir"));
        ASSERT_TRUE(nstest::writeFile(outside + "/dir/data", "outside data"));
        ASSERT_TRUE(nstest::writeFile(outside + "/file", "outside file"));
        ASSERT_TRUE(nstest::writeFile(outside + "/record", "outside record"));
        ASSERT_TRUE(nstest::makeDirs(src + "/var/lib/app"));
        ASSERT_TRUE(nstest::writeFile(src + "/var/lib/app/data", "app data"));
        // This link lies inside a configured directory, so rsync meets it and not the walk along
        // the configured path.
        ASSERT_EQ(::symlink((outside + "/dir").c_str(), (src + "/var/lib/app/inner").c_str()), 0);
        ASSERT_EQ(::symlink((outside + "/dir").c_str(), (src + "/var/lib/to-dir").c_str()), 0);
        ASSERT_EQ(::symlink((outside + "/file").c_str(), (src + "/var/lib/to-file").c_str()), 0);
        ASSERT_EQ(::symlink((outside + "/missing").c_str(), (src + "/var/lib/dangling").c_str()), 0);
        // via and cache are links on the way to a configured path, and their targets exist:
        // following them would find data and dir and copy them.
        ASSERT_EQ(::symlink((outside + "/dir").c_str(), (src + "/var/lib/via").c_str()), 0);
        ASSERT_EQ(::symlink(outside.c_str(), (src + "/var/cache").c_str()), 0);
        // This configured path has the record's own name. Its link is copied into the destination
        // first, so the record written at the end would go through it into outside/record.
        ASSERT_EQ(::symlink((outside + "/record").c_str(), (src + "/var/backup-config.conf").c_str()), 0);
        const std::string before = nstest::treeState(outside);

        // By the destination's path and through its descriptor alike.
        for (bool byFd : {false, true}) {
            SCOPED_TRACE(byFd ? "CopyExtraFilesAt" : "CopyExtraFiles");
            // A destination of its own for either round, so the second does not find links left by
            // the first.
            const std::string dst = byFd ? "/tmp/var-upper-at" : "/tmp/var-upper";
            ASSERT_TRUE(nstest::makeDirs(dst));
            UniqueFd dstFd(::open(dst.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            ASSERT_TRUE(dstFd);
            std::string log = captureStderr("/tmp/stderr", [&] {
                auto r = byFd ? CopyExtraFilesAt(src, dstFd.get(), dst, FollowLinks::No)
                              : CopyExtraFiles(src, dst, FollowLinks::No);
                // Even the refused record is a warning, so the call still reports success.
                EXPECT_TRUE(r) << r.error().text();
            });
            EXPECT_EQ(nstest::treeState(outside), before);
            // The links at configured paths, as links.
            EXPECT_EQ(linkText(dst + "/lib/to-dir"), outside + "/dir");
            EXPECT_EQ(linkText(dst + "/lib/to-file"), outside + "/file");
            EXPECT_EQ(linkText(dst + "/lib/dangling"), outside + "/missing");
            EXPECT_EQ(linkText(dst + "/backup-config.conf"), outside + "/record");
            // A link inside a configured directory stays a link.
            EXPECT_EQ(nstest::readFile(dst + "/lib/app/data"), "app data");
            EXPECT_EQ(linkText(dst + "/lib/app/inner"), outside + "/dir");
            // Nothing reached through a link on the way.
            EXPECT_FALSE(exists(dst + "/lib/via"));
            // The source is checked before the parent directory is made, so a skipped path does
            // not leave an empty directory behind.
            EXPECT_FALSE(exists(dst + "/cache"));
            // The refusal names the link where the walk stopped, not the configured path: for
            // /var/lib/via/data that is /var/lib/via.
            for (const auto& [path, link] :
                 {std::pair{"/var/lib/via/data", "/var/lib/via"}, {"/var/cache/dir", "/var/cache"}})
                EXPECT_NE(log.find("Skipping file " + src + path + ": open " + src + link + ": is a symbolic link, refused"),
                          std::string::npos)
                    << log;
            EXPECT_NE(log.find("Failed to save backup record: failed to write config file " + dst +
                               "/backup-config.conf: open " + dst + "/backup-config.conf: is a symbolic link, refused"),
                      std::string::npos)
                << log;
        }

        // The live system: links on the way are the system's own.
        const std::string live = "/tmp/live-upper";
        ASSERT_TRUE(nstest::makeDirs(live));
        ASSERT_TRUE(nstest::writeFile(conf + "/10-app", "/var/lib/via/data\n/var/lib/dangling\n"));
        std::string log = captureStderr("/tmp/stderr", [&] {
            // Same source tree, now treated as the live system: via is followed and its data
            // arrives, whereas the dangling link, copied as a link above, now fails in stat and is
            // skipped.
            auto r = CopyExtraFiles(src, live, FollowLinks::Yes);
            EXPECT_TRUE(r) << r.error().text();
        });
        EXPECT_EQ(nstest::readFile(live + "/lib/via/data"), "outside data");
        EXPECT_FALSE(exists(live + "/lib/dangling"));
        EXPECT_NE(log.find("Skipping file " + src + "/var/lib/dangling: stat " + src +
                           "/var/lib/dangling: no such file or directory"),
                  std::string::npos)
            << log;
        EXPECT_EQ(nstest::treeState(outside), before);
    });
    EXPECT_EQ(status, 0);
}

// The destination opened before a link took its name: files, links and the record are made
// through the descriptor, in the directory that was opened; a directory object, which rsync
// copies by the path, fails with the link's refusal before rsync starts. Nothing lands where
// the link points.
TEST_F(ExtraBackupTest, ADestinationSwappedForALinkAfterItWasOpened) {
    std::string scratch = scratch_, w = work_;
    nstest::runInPrivateNamespace([&] {
        writableEtc(scratch);
        std::string conf(kExtraBackupConfDir);
        std::string src = w + "/root", dst = w + "/var", moved = w + "/moved", outside = w + "/outside";
        ASSERT_TRUE(nstest::makeDirs(conf) && nstest::makeDirs(src + "/var/lib/app") && nstest::makeDirs(dst));
        ASSERT_TRUE(nstest::makeDirs(outside));
        ASSERT_TRUE(nstest::writeFile(src + "/var/lib/file", "file") && nstest::writeFile(src + "/var/lib/app/data", "d"));
        ASSERT_EQ(::symlink("file", (src + "/var/lib/link").c_str()), 0);
        ASSERT_EQ(::mkdir((dst + "/lib").c_str(), 0755), 0);
        // The descriptor stays with the directory itself, so after the rename it refers to moved,
        // while the path dst leads through the new link to outside.
        UniqueFd fd(::open(dst.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(fd);
        ASSERT_EQ(::rename(dst.c_str(), moved.c_str()), 0);
        ASSERT_EQ(::symlink(outside.c_str(), dst.c_str()), 0);

        ASSERT_TRUE(nstest::writeFile(conf + "/10-files", "/var/lib/file\n/var/lib/link\n"));
        auto r = CopyExtraFilesAt(src, fd.get(), dst);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(nstest::readFile(moved + "/lib/file"), "file");
        struct stat st {};
        ASSERT_EQ(::lstat((moved + "/lib/link").c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        // The record, too, is written through the descriptor, so it lands beside the copied files
        // in moved.
        EXPECT_EQ(nstest::readFile(moved + "/backup-config.conf"), "/var/lib/file\n/var/lib/link\n");

        // Adds to 10-files. The paths are handled in sorted order, so /var/lib/app comes first and
        // its failure ends the call before file and link are copied again.
        ASSERT_TRUE(nstest::writeFile(conf + "/20-dir", "/var/lib/app\n"));
        r = CopyExtraFilesAt(src, fd.get(), dst);
        ASSERT_FALSE(r);
        // Here the call itself fails, unlike the per-object warnings elsewhere: rsync would take
        // the path and write where the link points. The check walks down from the root and stops
        // at dst, before it gets to lib.
        EXPECT_EQ(r.error().text(), "open " + dst + ": is a symbolic link, refused");
        EXPECT_FALSE(exists(moved + "/lib/app"));
        EXPECT_TRUE(std::filesystem::is_empty(outside));
    });
}

TEST(SaveBackupExtraRecord, Cases) {
    std::string dir = nstest::makeTempDir("vt-extra-record");
    // An empty list succeeds before the destination is looked at, so the missing directory does
    // not matter; with one path in the list it is an error.
    EXPECT_TRUE(saveBackupExtraRecord({}, dir + "/missing"));
    EXPECT_EQ(saveBackupExtraRecord({"/var/x"}, dir + "/missing").error().text(),
              "destination directory does not exist: " + dir + "/missing");
    // The list is not empty, but its entries are blank once trimmed. That leaves no content, and
    // no file is made.
    ASSERT_TRUE(saveBackupExtraRecord({"  ", ""}, dir));
    EXPECT_FALSE(exists(dir + "/backup-config.conf"));
    ASSERT_TRUE(saveBackupExtraRecord({" /var/a ", "/var/b"}, dir));
    EXPECT_EQ(nstest::readFile(dir + "/backup-config.conf"), "/var/a\n/var/b\n");
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vt::utils
