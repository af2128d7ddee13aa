// Times the merge of modification directories against the same work done by hand: a
// hard-linked checkout of the data commit (`ostree checkout -H`), the upper layer linked in
// with `cp -al`, and `ostree commit` of the result with the same options.
//
//   merge_mods_bench [data files] [layer files] [runs]     (defaults: 100000 50000 3)
//
// Runs as root in a private mount namespace inside a throwaway root on tmpfs; prints the median
// of the runs of each and their ratio. Each run gets a layer of its own content, so that neither
// side finds the other's objects already in the repository.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "internal/subcmd/admin/deploy/merge_mods.h"
#include "internal/subcmd/admin/deploy/mods_testing.h"
#include "internal/global/global.h"
#include "pkg/file/file.h"

using namespace vt;
using namespace vt::admin;

namespace {

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "merge_mods_bench: %s\n", what.c_str());
    std::fflush(stderr);
    ::_exit(1);
}

void writeData(const std::string& p, size_t size, std::mt19937& rng) {
    std::string data(size, '\0');
    for (auto& c : data) c = static_cast<char>('a' + rng() % 26);
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) fail("open " + p);
    if (::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) fail("write " + p);
    ::close(fd);
}

// `count` files of up to 4 KiB in directories of 100 below root/<top>.
void generate(const std::string& root, const std::string& top, size_t count, unsigned seed, size_t firstDir = 0) {
    std::mt19937 rng(seed);
    for (size_t i = 0; i < count; ++i) {
        std::string d = root + "/" + top + "/d" + std::to_string(firstDir + i / 100);
        if (i % 100 == 0 && !nstest::makeDirs(d)) fail("mkdir " + d);
        writeData(d + "/f" + std::to_string(i % 100), rng() % 4096, rng);
    }
}

double seconds(const std::function<void()>& f) {
    auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void run(const std::string& program, const std::vector<std::string>& args) {
    auto r = executil::run(executil::Cmd{.path = program, .args = args});
    if (!r) fail(r.error().text());
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    size_t dataFiles = argc > 1 ? std::stoul(argv[1]) : 100000;
    size_t layerFiles = argc > 2 ? std::stoul(argv[2]) : 50000;
    int runs = argc > 3 ? std::stoi(argv[3]) : 3;
    if (::geteuid() != 0) fail("needs root");

    int status = nstest::runInPrivateNamespace([&] {
        admin::testing::Site site;
        std::printf("generating a data commit of %zu files ...\n", dataFiles);
        std::fflush(stdout);
        auto sys = site.systemDeployment({overlay::testing::dir("etc"), overlay::testing::dir("opt"),
                                          overlay::testing::file("usr/lib/dpkg/var/status", "")});
        const std::string dataSrc = "/persistent/bench-data";
        generate(dataSrc, "usr/share/bench", dataFiles, 1);
        nstest::makeDirs(dataSrc + "/etc");
        nstest::makeDirs(path::join(dataSrc, path::dir(kOstreeParentRel)));
        nstest::writeFile(path::join(dataSrc, kOstreeParentRel), sys.id + "\n");
        auto dataCommit = ostree::Commit(std::string(kDataRepo), "", dataSrc, {"--consume", "--parent=none"});
        if (!dataCommit) fail(dataCommit.error().text());
        admin::testing::Deploy data{*dataCommit, *dataCommit + ".0", path::join(kDataDir, *dataCommit + ".0")};
        site.checkoutData(data);
        site.boot(data);
        const std::string upper = path::join("/persistent/overlay/data", data.id);
        auto map = deploycfg::getModifyDirMap("default", data.id);

        // A layer: a fifth replaces files of the data commit, the rest is new.
        auto makeLayer = [&](unsigned seed) {
            if (!file::removeAll(upper)) fail("remove the layer");
            size_t replaced = layerFiles / 5;
            generate(upper + "/usr-upper", "share/bench", replaced, seed);
            generate(upper + "/usr-upper", "share/bench", layerFiles - replaced, seed + 1, dataFiles / 100 + 1);
        };

        std::vector<double> merge, byHand;
        for (int i = 0; i < runs; ++i) {
            makeLayer(100 + 2 * i);
            double t = seconds([&] {
                auto r = mergeModifyDirs(data.commit, sys.commit, sys.dir, "", map, overlay::MergeMode::HardLink, {}, {});
                if (!r) fail(r.error().text());
            });
            merge.push_back(t);

            makeLayer(1000 + 2 * i);
            const std::string work = "/persistent/ostree/data/bench-by-hand";
            double h = seconds([&] {
                nstest::makeDirs(work);
                run("/usr/bin/ostree", {"checkout", "--repo=" + std::string(kDataRepo), "-H",
                                        "--process-passthrough-whiteouts", data.commit, work + "/checkout"});
                run("/usr/bin/cp", {"-alf", upper + "/usr-upper/.", work + "/checkout/usr/"});
                run("/usr/bin/ostree", {"commit", "--repo=" + std::string(kDataRepo), "--subject=by hand", "--orphan",
                                        "--link-checkout-speedup", "--consume", "--parent=none",
                                        "--add-metadata-string=orvane.format=1", work + "/checkout"});
                if (!file::removeAll(work)) fail("remove " + work);
            });
            byHand.push_back(h);
            std::printf("run %d: merge step %.2f s, by hand %.2f s\n", i + 1, t, h);
            std::fflush(stdout);
        }
        double m = median(merge), h = median(byHand);
        std::printf("median: merge step %.2f s, by hand %.2f s, ratio %.2f\n", m, h, m / h);
        std::fflush(stdout);
    });
    return status;
}
