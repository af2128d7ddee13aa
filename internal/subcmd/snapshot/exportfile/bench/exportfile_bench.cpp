// Times the export file's writer and reader against the plain pipelines that do the same work
// on the same tree, each run a whole process:
//   write: this writer (encrypted) against `tar -c | zstd -T0 | openssl enc -aes-256-ctr` followed
//          by `openssl dgst -sha256 -hmac` of the result;
//   read:  this reader against `openssl dgst -sha256 -hmac` of the pipeline's file followed by
//          `openssl enc -d -aes-256-ctr | zstd -d | tar -x`.
// It also reports the peak resident size of one run of each side.
//
//   exportfile_bench [--runs N] [--dir DIR] [--files N] [--mb N]
//
// The tree (N files, about MB MiB, half of each file random and half repeated text, in
// directories of 100) is made once in a private mount namespace on a tmpfs of its own, or below
// DIR. Each row gives the median times and the median ratio (ours / theirs) with its spread.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "internal/subcmd/snapshot/exportfile/exportfile.h"
#include "tests/bench/bench.h"

using namespace vt;

namespace {

constexpr const char* kUsage = "usage: exportfile_bench [--runs N] [--dir DIR] [--files N] [--mb N]\n";
constexpr const char* kPassword = "bench-hardware-id-0123456789";
// Fixed keys for the pipeline, as its user would hold them.
constexpr const char* kAesKey = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
constexpr const char* kIv = "0f0e0d0c0b0a09080706050403020100";
constexpr const char* kMacKey = "bench-mac-key";

void writeMixedFile(const std::string& path, size_t size, std::mt19937_64& rng) {
    std::string data(size, '\0');
    size_t half = size / 2;
    for (size_t i = 0; i + 8 <= half; i += 8) {
        uint64_t v = rng();
        std::memcpy(data.data() + i, &v, 8);
    }
    static const std::string text = "the quick brown fox jumps over the lazy dog 0123456789\n";
    for (size_t i = half; i < size; ++i) data[i] = text[(i + rng() % 3) % text.size()];
    FILE* f = std::fopen(path.c_str(), "wbx");
    if (!f) bench::die("open " + path);
    if (std::fwrite(data.data(), 1, data.size(), f) != data.size()) bench::die("write " + path);
    std::fclose(f);
}

void generate(const std::string& root, long files, long mb) {
    std::mt19937_64 rng(42);
    bench::makeDir(root);
    const double mean = static_cast<double>(mb) * 1024 * 1024 / static_cast<double>(files);
    std::exponential_distribution<double> sizes(1.0 / mean);
    for (long i = 0; i < files; ++i) {
        std::string d = root + "/d" + std::to_string(i / 100);
        if (i % 100 == 0) bench::makeDir(d);
        writeMixedFile(d + "/f" + std::to_string(i), static_cast<size_t>(sizes(rng)), rng);
    }
}

// One run of argv as a process, for its peak resident size in KiB.
long peakRssKiB(const std::vector<std::string>& argv) {
    pid_t pid = ::fork();
    if (pid < 0) bench::die("fork");
    if (pid == 0) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    struct rusage ru {};
    if (::wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) bench::die(argv[0] + " failed");
    return ru.ru_maxrss;
}

int step(int argc, char** argv) {
    std::string what = argv[2];
    if (what == "write" && argc == 5) {
        auto r = snapshot::createZstdFileFromDirs(argv[4], {{"sys", argv[3]}}, {}, kPassword,
                                                  [](int64_t, std::string_view) {});
        if (!r) {
            std::fprintf(stderr, "%s\n", r.error().text().c_str());
            return 1;
        }
        return 0;
    }
    if (what == "read" && argc == 5) {
        std::string out = argv[4];
        auto r = snapshot::extractZstdFileIn(argv[3], kPassword, out + "/s", out + "/p", [](int64_t, std::string_view) {});
        if (!r) {
            std::fprintf(stderr, "%s\n", r.error().text().c_str());
            return 1;
        }
        // The trees stay for the next preparation to remove: removal is not part of reading.
        std::fflush(nullptr);
        ::_exit(0);
    }
    if (what == "generate" && argc == 6) {
        generate(argv[3], std::stol(argv[4]), std::stol(argv[5]));
        return 0;
    }
    std::fprintf(stderr, "%s", kUsage);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::string(argv[1]) == "--step") return step(argc, argv);
    auto opts = bench::parseOptions(argc, argv, {"files", "mb"}, kUsage);
    long files = opts.getInt("files", 50000);
    long mb = opts.getInt("mb", 1024);
    bench::Work work = bench::enterWork(opts.dir);
    std::string src = work.dir + "/src";
    generate(src, files, mb);
    std::string ours = work.dir + "/ours.snap";
    std::string theirs = work.dir + "/theirs.enc";
    std::string outDir = work.dir + "/out";
    std::string self = bench::selfExe();
    std::string pipeWrite = "tar -C '" + src + "' -c . | zstd -q -T0 | openssl enc -aes-256-ctr -K " + std::string(kAesKey) +
                            " -iv " + kIv + " > '" + theirs + "' && openssl dgst -sha256 -hmac " + kMacKey + " '" + theirs +
                            "' > /dev/null";
    std::string pipeRead = "openssl dgst -sha256 -hmac " + std::string(kMacKey) + " '" + theirs +
                           "' > /dev/null && openssl enc -d -aes-256-ctr -K " + kAesKey + " -iv " + kIv + " -in '" + theirs +
                           "' | zstd -q -d | tar -x -C '" + outDir + "'";

    bench::Command writeOurs{"writer", [&] { return std::vector<std::string>{self, "--step", "write", src, ours}; }};
    bench::Command writeTheirs{"tar|zstd|openssl", [&] { return std::vector<std::string>{"sh", "-c", pipeWrite}; }};
    auto prepareWrite = [&] {
        ::unlink(ours.c_str());
        ::unlink(theirs.c_str());
    };
    auto wrow = bench::compare(writeOurs, writeTheirs, prepareWrite, opts.runs);
    bench::print("write", writeOurs, writeTheirs, wrow);

    // Files for the reading side, made once.
    bench::run({self, "--step", "write", src, ours});
    bench::run({"sh", "-c", pipeWrite});
    struct stat so {}, st {};
    ::stat(ours.c_str(), &so);
    ::stat(theirs.c_str(), &st);
    bench::Command readOurs{"reader", [&] { return std::vector<std::string>{self, "--step", "read", ours, outDir}; }};
    bench::Command readTheirs{"openssl|zstd|tar", [&] { return std::vector<std::string>{"sh", "-c", pipeRead}; }};
    auto prepareRead = [&] {
        bench::removeTree(outDir);
        bench::makeDir(outDir);
    };
    auto rrow = bench::compare(readOurs, readTheirs, prepareRead, opts.runs);
    bench::print("read", readOurs, readTheirs, rrow);

    prepareWrite();
    long rssWrite = peakRssKiB({self, "--step", "write", src, ours});
    prepareRead();
    long rssRead = peakRssKiB({self, "--step", "read", ours, outDir});
    std::printf("files %ld, source %ld MiB, our file %lld bytes, pipeline file %lld bytes\n", files, mb,
                static_cast<long long>(so.st_size), static_cast<long long>(st.st_size));
    std::printf("peak resident size: writer %ld KiB, reader %ld KiB\n", rssWrite, rssRead);
    bench::leaveWork(work);
    return 0;
}
