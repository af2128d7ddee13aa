/*
 * Runs the opening and reading helpers against real files, links, FIFOs and devices in a temporary
 * directory, and checks which error each refusal gives. Every test but the last builds its entries
 * in a ScratchDir, calls a helper and compares the Result; the tree goes when the object leaves
 * scope. The two tests of links refused by O_NOFOLLOW need root, as they work in a private
 * namespace. The last test covers path operands that look like options.
 */
#include "pkg/base/fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "pkg/base/path.h"
#include "pkg/mount/nstest/nstest.h"

namespace vt {
namespace {

// Owns one directory tree from construction to destruction. It must not be copied, as each copy's
// destructor would remove the same tree.
class ScratchDir {
public:
    ScratchDir() {
        // mkdtemp(3) overwrites the six X in place, so the template has to be a writable string
        // and holds the real name afterwards.
        std::string tmpl = (std::filesystem::temp_directory_path() / "vt-fd-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        path_ = tmpl;
    }
    ~ScratchDir() {
        // The error_code overload reports a failed removal instead of throwing out of a
        // destructor. Links are removed themselves; what they point to stays.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

void put(const std::string& p, const std::string& text) {
    UniqueFd fd = openFd(p, O_WRONLY | O_CREAT | O_TRUNC, 0644).value();
    ASSERT_TRUE(writeAll(fd.get(), text, p).has_value());
}

TEST(ReadRegularFile, RefusesWhatIsNoRegularFileAndWhatIsTooLarge) {
    ScratchDir dir;
    put(dir / "plain", "text\n");
    // With no writer on it, a FIFO would hold a plain O_RDONLY open for ever; O_NONBLOCK lets the
    // open return, and fstat then refuses it.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(::symlink("/dev/zero", (dir / "zero").c_str()), 0);
    ASSERT_EQ(::symlink("plain", (dir / "link").c_str()), 0);
    put(dir / "big", std::string(5000, 'x'));

    EXPECT_EQ(readRegularFile(dir / "plain").value(), "text\n");
    // None of these may block or run on: each is refused at once.
    auto fifo = readRegularFile(dir / "fifo");
    ASSERT_FALSE(fifo.has_value());
    EXPECT_EQ(fifo.error().text(), "read " + (dir / "fifo") + ": not a regular file");
    // O_NOFOLLOW stops at the link itself with ELOOP, so the device behind it is never opened.
    auto zero = readRegularFile(dir / "zero");
    ASSERT_FALSE(zero.has_value());
    EXPECT_TRUE(isErrno(zero.error(), ELOOP)) << zero.error().text();
    // Followed, the link leads to a character device: the open succeeds and fstat refuses it. The
    // error names the path that was given, not its target.
    auto followed = readRegularFile(dir / "zero", kReadCapDefault, FollowLinks::Yes);
    ASSERT_FALSE(followed.has_value());
    EXPECT_EQ(followed.error().text(), "read " + (dir / "zero") + ": not a regular file");
    EXPECT_FALSE(readRegularFile(dir / "link").has_value());
    EXPECT_EQ(readRegularFile(dir / "link", kReadCapDefault, FollowLinks::Yes).value(), "text\n");
    EXPECT_FALSE(readRegularFile(dir.path()).has_value());

    auto big = readRegularFile(dir / "big", 4096);
    ASSERT_FALSE(big.has_value());
    EXPECT_EQ(big.error().text(), "read " + (dir / "big") + ": file is larger than 4096 bytes");
    // The cap is inclusive: 5000 bytes pass a cap of 5000.
    EXPECT_EQ(readRegularFile(dir / "big", 5000).value().size(), 5000u);
    // A file of /proc reports size 0 and is read whole all the same, within the cap.
    EXPECT_FALSE(readRegularFile("/proc/self/status").value().empty());
    // The reported size 0 passes the first check; the count kept while reading is what refuses
    // this, before more than 16 bytes are gathered.
    EXPECT_FALSE(readRegularFile("/proc/self/status", 16).has_value());
}

TEST(OpenBeneath, NeverFollowsALinkNorLeavesTheDirectory) {
    ScratchDir dir;
    std::filesystem::create_directories(dir / "root/sub");
    std::filesystem::create_directories(dir / "outside");
    put(dir / "root/sub/file", "in");
    put(dir / "outside/file", "out");
    ASSERT_EQ(::symlink(dir.path().c_str(), (dir / "root/up").c_str()), 0);
    // This link stays inside root, yet rel/file must fail too: the rule is no links, not merely no
    // escape.
    ASSERT_EQ(::symlink("sub", (dir / "root/rel").c_str()), 0);
    UniqueFd root = openFd(dir / "root", O_PATH | O_DIRECTORY).value();

    EXPECT_TRUE(openBeneath(root.get(), "sub/file", O_RDONLY).has_value());
    struct Case {
        std::string path;
        int err;
    };
    // In the last path the first ".." only goes from sub back to root and is allowed; the second
    // would leave root and gives EXDEV. An absolute path counts as an escape as well.
    for (const Case& c : {Case{"up/outside/file", ELOOP}, Case{"rel/file", ELOOP}, Case{"../outside/file", EXDEV},
                          Case{dir / "outside/file", EXDEV}, Case{"sub/../../outside/file", EXDEV}}) {
        SCOPED_TRACE(c.path);
        auto fd = openBeneath(root.get(), c.path, O_RDONLY);
        ASSERT_FALSE(fd.has_value());
        EXPECT_TRUE(isErrno(fd.error(), c.err)) << fd.error().text();
    }
    // Creating beneath works and never goes through a link either.
    EXPECT_TRUE(openBeneath(root.get(), "sub/new", O_WRONLY | O_CREAT | O_EXCL, 0600).has_value());
    EXPECT_FALSE(openBeneath(root.get(), "rel/new", O_WRONLY | O_CREAT | O_EXCL, 0600).has_value());
}

template <class T>
Error errOf(const Result<T>& r) {
    return r ? Error() : r.error();
}

// A settings or lock file that is a link is refused by O_NOFOLLOW; the error says so rather
// than "too many levels of symbolic links" (or "not a directory"), and still carries the
// errno for the callers that test it.
TEST(OpenFd, ALinkRefusedByNoFollowIsNamedSo) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    // In a throwaway root: its /tmp is a tmpfs of its own.
    int status = nstest::runInPrivateNamespace([] {
        ScratchDir dir;
        put(dir / "plain", "text\n");
        std::filesystem::create_directories(dir / "sub");
        ASSERT_EQ(::symlink("plain", (dir / "link").c_str()), 0);
        // The target does not exist: an open with O_CREAT that followed this link would create it,
        // which the access check at the end rules out.
        ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);
        ASSERT_EQ(::symlink("/dev/zero", (dir / "zero").c_str()), 0);
        ASSERT_EQ(::symlink("sub", (dir / "dirlink").c_str()), 0);
        ASSERT_EQ(::symlink("loop2", (dir / "loop1").c_str()), 0);
        ASSERT_EQ(::symlink("loop1", (dir / "loop2").c_str()), 0);
        UniqueFd at = openFd(dir.path(), O_PATH | O_DIRECTORY).value();
        auto refused = [](const std::string& p) { return "open " + p + ": is a symbolic link, refused"; };
        // One open and the text it must fail with. The code is ELOOP unless a row says otherwise:
        // with O_DIRECTORY a link at the name gives ENOTDIR. The closures capture by reference, so
        // they must run while dir and at are alive.
        struct Case {
            const char* what;
            std::function<Error()> run;
            std::string want;
            int code = ELOOP;
        } cases[] = {
            {"read", [&] { return errOf(openFd(dir / "link", O_RDONLY | O_NOFOLLOW)); },
             refused(dir / "link")},
            {"lock file, dangling", [&] { return errOf(openFd(dir / "dangling", O_RDWR | O_CREAT | O_NOFOLLOW, 0600)); },
             refused(dir / "dangling")},
            {"whole read", [&] { return errOf(readRegularFile(dir / "zero")); }, refused(dir / "zero")},
            {"relative to a directory", [&] { return errOf(openAtFd(at.get(), "link", O_RDONLY | O_NOFOLLOW)); },
             refused("link")},
            {"directory", [&] { return errOf(openFd(dir / "dirlink", O_RDONLY | O_DIRECTORY | O_NOFOLLOW)); },
             refused(dir / "dirlink"), ENOTDIR},
            {"beneath", [&] { return errOf(openBeneath(at.get(), "link", O_RDONLY | O_NOFOLLOW)); },
             refused("link")},
            // A real loop on the way is what it is.
            {"loop followed", [&] { return errOf(openFd(dir / "loop1", O_RDONLY)); },
             "open " + (dir / "loop1") + ": too many levels of symbolic links"},
            {"loop before the name", [&] { return errOf(openFd(dir / "loop1/x", O_RDONLY | O_NOFOLLOW)); },
             "open " + (dir / "loop1/x") + ": too many levels of symbolic links"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            Error e = c.run();
            EXPECT_EQ(e.text(), c.want);
            EXPECT_TRUE(isErrno(e, c.code));
        }
        EXPECT_NE(::access((dir / "nowhere").c_str(), F_OK), 0);
        EXPECT_EQ(readRegularFile(dir / "link", kReadCapDefault, FollowLinks::Yes).value(), "text\n");
    });
    EXPECT_EQ(status, 0);
}

// A file or directory exchanged with a link over and over (renameat2 RENAME_EXCHANGE) while it is
// opened without following links: each open either gets the entry or refuses the link by name,
// whichever it met, never the error of the moment after.
TEST(OpenFd, AnExchangeWithALinkIsEitherTheEntryOrARefusal) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    int status = nstest::runInPrivateNamespace([] {
        ScratchDir dir;
        put(dir / "file", "text\n");
        std::filesystem::create_directories(dir / "dir");
        std::filesystem::create_directories(dir / "out");
        struct Case {
            const char* what;
            std::string name;
            int flags;
        } cases[] = {
            {"file", "file", O_RDONLY | O_NOFOLLOW},
            {"directory", "dir", O_RDONLY | O_DIRECTORY | O_NOFOLLOW},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            const std::string entry = dir / c.name, link = dir / (c.name + "-link");
            ASSERT_EQ(::symlink((dir / "out").c_str(), link.c_str()), 0);
            auto got = nstest::outcomesWhileExchanged(
                entry, link, 20000,
                [&]() -> std::optional<std::string> {
                    auto r = openFd(entry, c.flags);
                    if (r) return std::nullopt;
                    return r.error().text();
                },
                "open " + entry + ": is a symbolic link, refused");
            // The message is built only when the check fails, so begin() is not dereferenced on an
            // empty collection.
            EXPECT_TRUE(got.others.empty()) << *got.others.begin();
            // Both counts must be above zero, or the loop never met one of the two states and the
            // empty others would prove little.
            EXPECT_GT(got.opened, 0);
            EXPECT_GT(got.refused, 0);
        }
    });
    EXPECT_EQ(status, 0);
}

// Only a leading dash could be taken for an option, so a dash further in and an absolute path stay
// as they are.
TEST(PathOperand, OptionLikePathsBecomeRelative) {
    EXPECT_EQ(path::operand("-rf"), "./-rf");
    EXPECT_EQ(path::operand("--repo=x"), "./--repo=x");
    EXPECT_EQ(path::operand("a/-b"), "a/-b");
    EXPECT_EQ(path::operand("/abs"), "/abs");
}

}  // namespace
}  // namespace vt
