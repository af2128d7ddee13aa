// Times the collection of deployments against `rm -rf` of exactly what it removes, on one
// throwaway installation in a private mount namespace on tmpfs: 50 deployments whose layers
// hold 50,000 files, 5 of them kept. Run on demand as root:
//
//   gc_bench [runs]     (VT_SOURCE_DIR must name the source tree)
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "internal/subcmd/admin/gc/cascade.h"
#include "internal/subcmd/admin/gc/gc_testing.h"

namespace {

using namespace vt;
using namespace vt::admin;
using namespace vt::admin::testing;

// 50 deployments of 1000 files make the 50,000 files. kKept has to lie between 1 and kDeployments:
// the kept ones are taken from the front by index, and the booted one is the first of them.
constexpr int kDeployments = 50;
constexpr int kKept = 5;
constexpr int kFilesPerDeployment = 1000;

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void sh(const std::string& cmd) {
    if (std::system(cmd.c_str()) != 0) die("run " + cmd);
}

const std::vector<std::string> kRoots = {"/persistent", "/sysroot/ostree/deploy", "/boot/immutable"};
// These are restored whole instead of path by path. Two of them lie inside kRoots, which is why
// removedTops has to filter them out.
const std::vector<std::string> kRepos = {"/persistent/ostree/repo", "/sysroot/ostree/repo", "/boot/immutable/repo"};

bool underRepo(const std::string& p) {
    return std::any_of(kRepos.begin(), kRepos.end(), [&](const std::string& r) { return path::within(r, p); });
}

// The topmost paths of `before` that are gone now (outside the repositories, which the
// prune changes object by object).
std::vector<std::string> removedTops(const std::vector<std::string>& before) {
    // Each path is compared only with the last top found, so a directory has to come before its
    // contents and the contents must follow together. If /a and /a/b are both gone, only /a is
    // kept.
    std::vector<std::string> tops;
    for (const auto& p : before) {
        if (underRepo(p) || exists(p)) continue;
        if (!tops.empty() && path::within(tops.back(), p)) continue;
        tops.push_back(p);
    }
    return tops;
}

double median(std::vector<double> v) {
    // The input must not be empty. An even count takes the upper of the two middle values: with
    // four runs, index 2, the third smallest.
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void bench(int runs) {
    GcInstallation inst;
    std::vector<Deployment> all;
    // The tags run from '0' (48) to 48 + 49 = 97, which is 'a', so all 50 are different
    // characters.
    for (int i = 0; i < kDeployments; ++i) {
        deploycfg::Config cfg;
        // One tag per deployment: the tag makes its trees and so its commits distinct.
        Deployment d = inst.make(static_cast<char>('0' + i), cfg);
        all.push_back(d);
        std::string dir = path::join(overlayDir(d.id), "usr-upper", "lib", "data");
        if (!nstest::makeDirs(dir)) die("create " + dir);
        for (int f = 0; f < kFilesPerDeployment; ++f)
            if (!nstest::writeFile(path::join(dir, "f" + std::to_string(f)), "payload " + std::to_string(f))) die("write");
    }
    inst.bootLive(all[0]);
    std::vector<std::string> kept;
    for (int i = 0; i < kKept; ++i) kept.push_back(all[i].id);
    inst.writeList(kept, "");
    inst.pin(std::vector<Deployment>(all.begin(), all.begin() + kKept), nullptr);
    // The snapshot is taken once the installation is complete, and it lies outside kRoots, so it
    // does not show up in the listing below.
    sh("mkdir -p /tmp/snap && cp -a /persistent /tmp/snap/ && mkdir -p /tmp/snap/sysroot/ostree /tmp/snap/boot && "
       "cp -a /sysroot/ostree/deploy /sysroot/ostree/repo /tmp/snap/sysroot/ostree/ && cp -a /boot/immutable /tmp/snap/boot/");
    auto before = treeOf(kRoots);
    // The parent of a topmost removed path still exists, so each one can be copied straight back
    // into it. The listing is compared afterwards, since a run on a different tree would not be
    // comparable.
    auto restore = [&](const std::vector<std::string>& tops) {
        for (const auto& t : tops) sh("cp -a /tmp/snap" + t + " " + path::dir(t) + "/");
        for (const auto& r : kRepos) sh("rm -rf " + r + " && cp -a /tmp/snap" + r + " " + path::dir(r) + "/");
        if (treeOf(kRoots) != before) die("restore the installation");
    };

    std::vector<double> gcTimes, rmTimes;
    std::vector<std::string> tops;
    size_t files = 0;
    for (int run = 0; run < runs; ++run) {
        auto t0 = std::chrono::steady_clock::now();
        if (!gcDeployCascade(DryRun::No)) die("collect");
        gcTimes.push_back(seconds(t0));
        tops = removedTops(before);
        // Has to run before the restore brings the entries back. Each removed entry adds 1.
        if (run == 0)
            for (const auto& p : before)
                files += !underRepo(p) && !exists(p);
        restore(tops);

        // The command is put together before the clock starts, so only the removal is timed.
        std::string cmd = "rm -rf";
        for (const auto& t : tops) cmd += " " + t;
        t0 = std::chrono::steady_clock::now();
        sh(cmd);
        rmTimes.push_back(seconds(t0));
        restore(tops);
    }
    double gc = median(gcTimes), rm = median(rmTimes);
    std::printf("deployments %d, kept %d, entries removed %zu in %zu trees, runs %d\n", kDeployments, kKept, files,
                tops.size(), runs);
    // A ratio above 1 means that the collection took longer than the plain removal.
    std::printf("collection median %.3f s, rm -rf median %.3f s, ratio %.2f\n", gc, rm, gc / rm);
}

}  // namespace

int main(int argc, char** argv) {
    if (::geteuid() != 0) {
        std::fprintf(stderr, "gc_bench: needs root\n");
        return 2;
    }
    int runs = argc > 1 ? std::atoi(argv[1]) : 5;
    // atoi gives 0 for text that is not a number, so this also keeps the medians from being taken
    // over no runs.
    if (runs < 1) runs = 1;
    // Log output would count in the measured time, so the syslog backend is dropped and only
    // errors pass.
    vt::admin::logger().removeBackend("syslog");
    vt::admin::logger().setLevel(vt::log::Priority::Error);
    int status = vt::nstest::runInPrivateNamespace([&] { bench(runs); });
    return status;
}
