/*
 * Runs programs as child processes, creates and measures files, and keeps a Python HTTP server
 * alive for as long as its owner object exists. A program's output goes to files in a temporary
 * directory and is read after it exits, so a long output cannot block it as a full pipe would. The
 * server instead reports its port through a pipe, and the constructor returns only once that has
 * arrived.
 */
#include "pkg/ostree/pull/testrepo.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace vt::ostree::testrepo {

namespace {

// Debian's interpreter, not whatever a user's PATH puts first.
std::string python() { return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

// Port 0 lets the kernel pick a free one. The socket already listens when the number is printed,
// so a client may connect at once. Without the flush Python would hold the line back, as its
// output is a pipe.
const char* kServerScript = R"PY(
import functools, http.server, sys, threading, time
root, delay = sys.argv[1], float(sys.argv[2])
# One delay at a time, however many requests the client runs in parallel.
slow = threading.Lock()
class Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass
    def do_GET(self):
        if delay > 0 and '/objects/' in self.path:
            with slow:
                time.sleep(delay)
        super().do_GET()
server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), functools.partial(Handler, directory=root))
print(server.server_address[1], flush=True)
server.serve_forever()
)PY";

// The pointers borrow from `argv`, which must outlive the result unchanged. execvp needs the
// closing null.
std::vector<char*> cArgs(const std::vector<std::string>& argv) {
    std::vector<char*> out;
    for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

}  // namespace

RunResult run(const std::vector<std::string>& argv) {
    TempDir tmp;
    std::string outPath = tmp.path() + "/out", errPath = tmp.path() + "/err";
    auto args = cArgs(argv);
    pid_t pid = fork();
    // Exit status 127 stands for a child that could not open its files or start the program.
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0) _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execvp(args[0], args.data());
        _exit(127);
    }
    RunResult r;
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) < 0) return r;
    // A program ended by a signal has no exit status and is reported as -1.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = readFile(outPath);
    r.err = readFile(errPath);
    return r;
}

RunResult mustRun(const std::vector<std::string>& argv) {
    RunResult r = run(argv);
    if (r.status != 0) {
        std::string cmd;
        for (const auto& a : argv) cmd += a + " ";
        // ADD_FAILURE does not stop the test: the caller still gets the result and goes on.
        ADD_FAILURE() << cmd << "exited with " << r.status << "\nstdout: " << r.out << "\nstderr: " << r.err;
    }
    return r;
}

void writeRandomFile(const std::string& path, size_t size) {
    // Seeded once per process and advanced by each call, so files of one run differ from each
    // other.
    static std::mt19937_64 rng{std::random_device{}()};
    std::string data(size, '\0');
    for (size_t i = 0; i < size; i += 8) {
        uint64_t v = rng();
        // A draw fills 8 bytes; the second bound cuts the last one short, so size 12 takes 8 bytes
        // and then 4.
        for (size_t j = 0; j < 8 && i + j < size; j++) data[i + j] = static_cast<char>(v >> (8 * j));
    }
    writeFile(path, data);
}

void writeFile(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
}

std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    // A file that cannot be opened reads as empty, as in run() when the child fails before
    // creating its outputs.
    ss << f.rdbuf();
    return ss.str();
}

uint64_t missingFilezBytes(const std::string& src, const std::string& dst) {
    uint64_t total = 0;
    for (const auto& e : fs::recursive_directory_iterator(src + "/objects")) {
        if (!e.is_regular_file() || e.path().extension() != ".filez") continue;
        auto rel = fs::relative(e.path(), src);
        // The path contains the checksum, so the same path means the same object. A `dst` that
        // does not exist lacks everything.
        if (!fs::exists(fs::path(dst) / rel)) total += e.file_size();
    }
    return total;
}

std::vector<std::string> commitPartials(const std::string& repo) {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code, a missing state directory gives an empty list instead of an exception.
    for (const auto& e : fs::directory_iterator(repo + "/state", ec)) {
        if (e.path().extension() == ".commitpartial") out.push_back(e.path().filename());
    }
    return out;
}

HttpServer::HttpServer(const std::string& root, double objectDelaySeconds) {
    int fds[2];
    // Both ends close at exec; only the copy on descriptor 1 stays open in the script.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> argv{python(), "-c", kServerScript, root, std::to_string(objectDelaySeconds)};
    auto args = cArgs(argv);
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        // Dies with the test, however the test ends.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, no signal would come; the changed parent id
        // shows it.
        if (getppid() != parent) _exit(1);
        int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        dup2(fds[1], 1);
        execvp(args[0], args.data());
        _exit(127);
    }
    // Without this the parent would hold a write end itself, and the loop below would never see
    // the end of a script that died early.
    close(fds[1]);
    std::string line;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    close(fds[0]);
    // A script that ends without printing leaves an empty line, which atoi turns into 0.
    port_ = static_cast<uint16_t>(std::atoi(line.c_str()));
    if (port_ == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        throw std::runtime_error("HTTP server did not start");
    }
}

// Waiting after the kill means the process is gone and its port closed on return, which a test
// relies on to make a pull fail.
HttpServer::~HttpServer() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

std::string HttpServer::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

}  // namespace vt::ostree::testrepo
