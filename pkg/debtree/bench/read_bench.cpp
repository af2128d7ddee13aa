// Times reading a virtual .deb of the package filesystem against reading a real .deb of the
// same bytes: `cat` of each, whole processes, alternating, over a package tree of --mb
// megabytes in --files data files (default 100 MB in 2,000 files).
//
//   debtree_read_bench [--runs N] [--dir DIR] [--files N] [--mb N]
//
// It runs in a private mount namespace on a tmpfs of its own, or below DIR (a fresh directory
// there, removed at the end; DIR stays), and serves the filesystem from its own threads.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>

#include "pkg/base/fd.h"
#include "pkg/debtree/debtreefs.h"
#include "tests/bench/bench.h"

using namespace vt;

namespace {

constexpr const char* kUsage = "usage: debtree_read_bench [--runs N] [--dir DIR] [--files N] [--mb N]\n";

void writeText(const std::string& path, const std::string& text) {
    auto fd = openFd(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
    if (!fd) bench::die(fd.error().text());
    if (auto r = writeAll(fd->get(), text, path); !r) bench::die(r.error().text());
}

// A package directory of `files` data files in 20 directories, sizes spread around the mean.
void generate(const std::string& pkg, size_t files, size_t mb) {
    bench::makeDir(pkg);
    bench::makeDir(pkg + "/DEBIAN");
    writeText(pkg + "/DEBIAN/control",
              "Package: bench\nVersion: 1.0\nArchitecture: amd64\nMaintainer: Bench <bench@example.org>\n"
              "Description: benchmark package\n");
    bench::makeDir(pkg + "/usr");
    bench::makeDir(pkg + "/usr/share");
    std::mt19937 rng(11);
    size_t mean = (mb << 20) / files;
    for (size_t d = 0; d < 20; ++d) bench::makeDir(pkg + "/usr/share/d" + std::to_string(d));
    for (size_t i = 0; i < files; ++i) {
        size_t size = mean / 2 + rng() % (mean + 1);
        bench::writeRandomFile(pkg + "/usr/share/d" + std::to_string(i % 20) + "/f" + std::to_string(i), size,
                               static_cast<unsigned>(i));
    }
}

}  // namespace

int main(int argc, char** argv) {
    bench::Options opts = bench::parseOptions(argc, argv, {"files", "mb"}, kUsage);
    size_t files = static_cast<size_t>(opts.getInt("files", 2000));
    size_t mb = static_cast<size_t>(opts.getInt("mb", 100));
    if (files == 0) bench::die("--files must be at least 1");

    bench::Work work = bench::enterWork(opts.dir);
    std::string packages = work.dir + "/packages", archives = work.dir + "/archives";
    std::string real = work.dir + "/real.deb";
    bench::makeDir(packages);
    bench::makeDir(archives);
    generate(packages + "/bench_1.0_amd64.deb", files, mb);

    auto fs = debtree::NewDebTreeFS(packages);
    if (fs->DebPathMap.Pool.size() != 1) bench::die("the package did not build");
    const debtree::DebFile& deb = *fs->DebPathMap.Pool.begin()->second.debFile;
    {
        // The real .deb holds the very bytes of the virtual one.
        std::string bytes;
        for (uint64_t off = 0; off < static_cast<uint64_t>(deb.Size()); off += 1 << 20) bytes += deb.Read(off, 1 << 20);
        writeText(real, bytes);
    }
    auto mounted = debtree::MountDebTreeFS(fs, archives);
    if (!mounted) bench::die(mounted.error().text());
    std::string virt = archives + "/bench_1.0_amd64.deb";
    bench::run({"cmp", "--", real, virt});
    std::printf("work directory %s, %d runs; archive of %lld bytes, %zu data files\n", work.dir.c_str(), opts.runs,
                static_cast<long long>(deb.Size()), files);

    bench::Command catVirtual{"cat virtual", [&] { return std::vector<std::string>{"cat", "--", virt}; }};
    bench::Command catReal{"cat real", [&] { return std::vector<std::string>{"cat", "--", real}; }};
    auto row = bench::compare(catVirtual, catReal, [] {}, opts.runs);
    bench::print("read", catVirtual, catReal, row);
    {
        // The processor time behind one read of the virtual file, which the load of the machine
        // changes less than the wall-clock time: the serving threads and the reader.
        rusage self0, kids0, self1, kids1;
        ::getrusage(RUSAGE_SELF, &self0);
        ::getrusage(RUSAGE_CHILDREN, &kids0);
        for (int i = 0; i < opts.runs; ++i) (void)bench::timeProcess(catVirtual.argv());
        ::getrusage(RUSAGE_SELF, &self1);
        ::getrusage(RUSAGE_CHILDREN, &kids1);
        auto secs = [](const timeval& a, const timeval& b) {
            return static_cast<double>(b.tv_sec - a.tv_sec) + static_cast<double>(b.tv_usec - a.tv_usec) / 1e6;
        };
        double server = secs(self0.ru_utime, self1.ru_utime) + secs(self0.ru_stime, self1.ru_stime);
        double reader = secs(kids0.ru_utime, kids1.ru_utime) + secs(kids0.ru_stime, kids1.ru_stime);
        std::printf("processor time per virtual read: server %.4f s, cat %.4f s\n", server / opts.runs,
                    reader / opts.runs);
    }

    if (auto r = (*mounted)->Unmount(); !r) bench::die(r.error().text());
    bench::leaveWork(work);
    return 0;
}
