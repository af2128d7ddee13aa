// Fixtures of the upgrade tests: a throwaway root with the system's trees (writable /etc, both
// repositories, a dpkg database), a scripted HTTP server on 127.0.0.1, and small runners.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/mount/nstest/nstest.h"
#include "pkg/ostree/pull/testrepo.h"

namespace vt::upgrade::testutil {

using ostree::testrepo::mustRun;
using ostree::testrepo::run;

// Ends the namespace child at once: nothing after a failed set-up may touch the host.
[[noreturn]] inline void die(const std::string& what) {
    ADD_FAILURE() << "set-up failed: " << what;
    std::fflush(nullptr);
    ::_exit(1);
}

// The fixture of the tests that enter a throwaway root (enterUpgradeRoot): they need root, and
// each has a fresh directory for the root in `root_`, removed when the test ends. A fixture
// with a set-up of its own calls this one first and returns when it skipped:
//   void SetUp() override {
//       UpgradeRootTest::SetUp();
//       if (IsSkipped()) return;
//       ...
//   }
class UpgradeRootTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
        root_ = nstest::makeTempDir("upgrade-root");
    }
    void TearDown() override {
        if (!root_.empty()) ::rmdir(root_.c_str());
    }
    std::string root_;
};

// Requests to 127.0.0.1 go there directly, whatever proxy the caller's environment names.
inline void bypassProxies() {
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY"}) ::unsetenv(v);
    ::setenv("NO_PROXY", "127.0.0.1", 1);
}

// An overlay over `dir` with a fresh tmpfs as its upper layer: the host's content, writable,
// changes kept in this namespace.
inline void writableOverlay(const std::string& dir) {
    std::string base = "/run/ovl" + dir;
    if (!nstest::mountTmpfs(base)) die("tmpfs " + base);
    if (!nstest::makeDirs(base + "/upper") || !nstest::makeDirs(base + "/work")) die("overlay dirs " + base);
    std::string opts = "lowerdir=" + dir + ",upperdir=" + base + "/upper,workdir=" + base + "/work";
    if (::mount("overlay", dir.c_str(), "overlay", 0, opts.c_str()) != 0) die("overlay " + dir);
}

// The dpkg database of the running system, "/usr/lib/dpkg/var", with these packages installed:
// each entry is {name, version, architecture}.
inline void writeDpkgStatus(const std::vector<std::vector<std::string>>& packages) {
    std::string text;
    for (const auto& p : packages) {
        text += "Package: " + p[0] + "\nStatus: install ok installed\nPriority: optional\nSection: misc\n"
                "Maintainer: t <t@example.org>\nArchitecture: " + p[2] + "\nVersion: " + p[1] +
                "\nDescription: test\n\n";
    }
    if (!nstest::makeDirs("/usr/lib/dpkg/var/info") || !nstest::writeFile("/usr/lib/dpkg/var/status", text))
        die("dpkg status");
}

// Inside a namespace child: enters a throwaway root in `root` (host directories in `hostDirs`
// visible read-only), makes /etc and /usr/lib/dpkg writable and initialises both repositories.
inline void enterUpgradeRoot(const std::string& root, const std::vector<std::string>& hostDirs = {}) {
    if (root.empty() || !nstest::enterSandboxRoot(root, hostDirs)) die("enter root");
    writableOverlay("/etc");
    writableOverlay("/usr/lib/dpkg");
    for (const char* repo : {"/sysroot/ostree/repo", "/persistent/ostree/repo"}) {
        if (!nstest::makeDirs(repo)) die(repo);
        if (run({"ostree", "init", "--mode=bare", std::string("--repo=") + repo}).status != 0) die("init " + std::string(repo));
    }
    writeDpkgStatus({});
}

// A scripted server (testdata/http_server.py) on a free port of 127.0.0.1, started from the
// test's own process so that it sees the host's directories.
class ScriptServer {
public:
    ScriptServer(const std::string& root, const std::string& log, const std::vector<std::string>& options = {}) {
        const char* src = std::getenv("VT_SOURCE_DIR");
        std::string script = std::string(src ? src : ".") + "/internal/subcmd/upgrade/testdata/http_server.py";
        std::string python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
        std::vector<std::string> argv{python, script, root, log};
        argv.insert(argv.end(), options.begin(), options.end());
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(1);
            int in = ::open("/dev/null", O_RDONLY);
            ::dup2(in, 0);
            ::dup2(fds[1], 1);
            std::vector<char*> a;
            for (auto& s : argv) a.push_back(s.data());
            a.push_back(nullptr);
            ::execvp(a[0], a.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        std::string line;
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(fds[0]);
        port_ = std::atoi(line.c_str());
        if (port_ == 0) throw std::runtime_error("scripted HTTP server did not start");
    }
    ~ScriptServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    ScriptServer(const ScriptServer&) = delete;
    ScriptServer& operator=(const ScriptServer&) = delete;
    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

// An archive repository in `dir` with one commit of a small tree on each of the branches, and
// its summary.
inline void makeSourceRepo(const std::string& dir, const std::vector<std::string>& branches) {
    mustRun({"ostree", "init", "--mode=archive", "--repo=" + dir});
    for (const auto& b : branches) {
        ostree::testrepo::TempDir tree;
        ostree::testrepo::writeFile(tree.path() + "/usr/share/doc/" + b.substr(b.find('/') + 1, 3) + "/x", "content of " + b);
        mustRun({"ostree", "commit", "--repo=" + dir, "--branch=" + b, "--tree=dir=" + tree.path(),
                 "--owner-uid=0", "--owner-gid=0", "--no-xattrs"});
    }
    mustRun({"ostree", "summary", "-u", "--repo=" + dir});
}

// What a block writes to standard output.
inline std::string captureStdout(const std::function<void()>& block) {
    std::fflush(nullptr);
    char tmpl[] = "/tmp/upgrade-out-XXXXXX";
    int tmp = ::mkstemp(tmpl);
    ::unlink(tmpl);
    int saved = ::dup(1);
    ::dup2(tmp, 1);
    block();
    std::fflush(nullptr);
    ::dup2(saved, 1);
    ::close(saved);
    std::string out;
    ::lseek(tmp, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(tmp, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(tmp);
    return out;
}

// Runs `body` in a forked child of a process group of its own and gives the text it returns, or
// nothing when it has not ended within `seconds`: then the child and everything it started are
// killed, so that a read that blocks fails the test instead of blocking it.
inline std::optional<std::string> withinSeconds(int seconds, const std::function<std::string()>& body) {
    std::fflush(nullptr);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) die("pipe");
    pid_t pid = ::fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
        ::setpgid(0, 0);
        ::close(fds[0]);
        std::string text = body();
        for (size_t off = 0; off < text.size();) {
            ssize_t n = ::write(fds[1], text.data() + off, text.size() - off);
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
        std::fflush(nullptr);
        ::_exit(0);
    }
    ::setpgid(pid, pid);
    ::close(fds[1]);
    std::string out;
    bool ended = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fds[0], POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        char buf[4096];
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ended = true;
            break;
        }
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    if (!ended) ::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!ended) return std::nullopt;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "<child ended with status " + std::to_string(status) + ">";
    return out;
}

inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

}  // namespace vt::upgrade::testutil
