// Times a deploy of a commit set against its floor: the same two `ostree checkout` runs by
// hand plus a copy of both etc trees, in the same throwaway installation.
//
//   vt-test-env deploy_bench [files] [runs]      (as root; default 100000 files, 5 runs)
//
// It runs in a private mount namespace inside a throwaway root and prints the median of each
// and their ratio.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "internal/subcmd/admin/deploy/deploy_testing.h"
#include "internal/subcmd/admin/deploy/orchestration.h"
#include "pkg/executil/executil.h"

using namespace vt;
using namespace vt::admin;

namespace {

double seconds(const std::function<void()>& f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void run(const executil::Cmd& cmd) {
    if (auto r = executil::run(cmd); !r) testing::die(r.error().text());
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int files = argc > 1 ? std::atoi(argv[1]) : 100000;
    int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    if (::geteuid() != 0) {
        std::fprintf(stderr, "deploy_bench: needs root\n");
        return 1;
    }
    return nstest::runInPrivateNamespace([&] {
        testing::DeployInstallation inst({.config = "[global]\nopt-shared-across-deploys = false\n"});
        interfaces::OSVersionState set = inst.commitSet("bench", "6.1.0", files);
        // Quiet: the deploy's and the generator's lines would swamp the figures.
        std::vector<double> deploys, floors;
        for (int i = 0; i < runs; ++i) {
            deploys.push_back(seconds([&] {
                std::fflush(stdout);
                auto id = deploy(interfaces::DeployPushFront, {}, ForceKernelSync::No, set);
                if (!id) testing::die(id.error().text());
            }));
            std::string sys = "/sysroot/ostree/floor-" + std::to_string(i), data = "/persistent/ostree/data/floor-" + std::to_string(i);
            floors.push_back(seconds([&] {
                run({.path = "/usr/bin/ostree", .args = {"checkout", "--repo=" + std::string(kSystemRepo), "-H", set.SysCommit, sys}});
                run({.path = "/usr/bin/ostree",
                     .args = {"checkout", "--repo=" + std::string(kDataRepo), "-H", "--process-passthrough-whiteouts", set.DataCommit, data}});
                for (const auto& d : {sys, data}) {
                    run({.path = "/bin/mv", .args = {d + "/etc", d + "/etc.bak"}});
                    run({.path = "/usr/bin/rsync", .args = {"-aAX", d + "/etc.bak/", d + "/etc/"}});
                    run({.path = "/bin/rm", .args = {"-rf", d + "/etc.bak"}});
                }
            }));
        }
        double d = median(deploys), f = median(floors);
        std::fprintf(stderr, "deploy_bench: %d files, %d runs: deploy median %.3f s, floor median %.3f s, ratio %.2f\n", files,
                     runs, d, f, d / f);
    });
}
