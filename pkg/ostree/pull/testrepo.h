// Test fixtures for the OSTree components: temporary directories, the real `ostree` program on
// repositories inside them, and an HTTP server on 127.0.0.1 that serves a repository.
//
//   TempDir tmp;
//   run({"ostree", "init", "--repo=" + tmp.path() + "/src", "--mode=archive"});
//   HttpServer server(tmp.path() + "/src");   // server.url() is http://127.0.0.1:<port>/
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/mount/nstest/nstest.h"

namespace vt::ostree::testrepo {

// A fresh directory below /tmp, removed with everything in it (the shared test-support owner,
// so that a namespace child shows it writable in its throwaway root).
struct TempDir : nstest::TempDir {
    TempDir() : nstest::TempDir("vt-ostree-test") {}
};

struct RunResult {
    int status = -1;  // exit status, or -1 when the program did not exit normally
    std::string out;
    std::string err;
};

// Runs a program (looked up in PATH) with exactly these arguments.
RunResult run(const std::vector<std::string>& argv);
// Same, but a failing run fails the current test with its output.
RunResult mustRun(const std::vector<std::string>& argv);

// A file of `size` random bytes.
void writeRandomFile(const std::string& path, size_t size);
void writeFile(const std::string& path, const std::string& content);
std::string readFile(const std::string& path);

// Sum of the sizes of the ".filez" objects of the archive repository `src` that the archive
// repository `dst` does not have.
uint64_t missingFilezBytes(const std::string& src, const std::string& dst);

// The ".commitpartial" markers in a repository's state directory.
std::vector<std::string> commitPartials(const std::string& repo);

// Serves a directory over HTTP on a free port of 127.0.0.1 until destroyed. Requests for
// objects can be slowed down one after the other, so that a pull lasts long enough to report progress.
class HttpServer {
public:
    explicit HttpServer(const std::string& root, double objectDelaySeconds = 0);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;
    uint16_t port() const { return port_; }
    std::string url() const;

private:
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

}  // namespace vt::ostree::testrepo
