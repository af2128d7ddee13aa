// Test support of the merge, recovery, migration and socket tests: a throwaway installation
// inside a private mount namespace with both repositories in bare mode on tmpfs, system and
// data deployments that are real hard-linked checkouts of real commits, and the /usr overlay
// a boot would mount. Nothing reaches the host: /tmp is a fresh tmpfs and the root lies in it.
//
//   nstest::runInPrivateNamespace([] {
//       Site site;
//       auto sys = site.systemDeployment({overlay::testing::dir("etc")});
//       auto data = site.dataDeployment({overlay::testing::file("etc/a", "1")}, sys);
//   });
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/overlay/testutil.h"
#include "internal/subcmd/admin/engine/paths.h"
#include "pkg/base/path.h"
#include "pkg/deployid/deployid.h"
#include "pkg/executil/executil.h"
#include "pkg/mount/mount.h"
#include "pkg/mount/nstest/nstest.h"
#include "pkg/ostree/ostree.h"

namespace vt::admin::testing {

using overlay::testing::Node;

[[noreturn]] inline void die(const std::string& what) {
    std::fprintf(stderr, "site: failed to %s\n", what.c_str());
    std::fflush(stderr);
    ::_exit(2);
}

struct Deploy {
    std::string commit;
    std::string id;   // commit and ".0" (or the index asked for)
    std::string dir;  // the deployment directory (a data deployment's holds "checkout")
    std::string checkout() const { return path::join(dir, kCheckoutName); }
};

// Runs `ostree fsck` on the repository: every object's checksum is verified.
inline Result<std::string> fsck(const std::string& repo) {
    return executil::getOutput(executil::Cmd{.path = "/usr/bin/ostree", .args = {"fsck", "--repo=" + repo}});
}

class Site {
public:
    explicit Site(const std::string& persistentSize = "") {
        if (!nstest::mountTmpfs("/tmp")) die("mount /tmp");
        if (!nstest::enterSandboxRoot("/tmp/root")) die("enter the root");
        ::umask(022);
        std::string opts = "mode=0755";
        if (!persistentSize.empty()) opts += ",size=" + persistentSize;
        if (!nstest::mountTmpfs("/persistent", opts) || !nstest::mountTmpfs("/sysroot") || !nstest::mountTmpfs("/boot"))
            die("mount the trees");
        for (auto d : {std::string(kDataDir), std::string(kSystemDeployDir), std::string(kDataRepo),
                       std::string(kSystemRepo), std::string("/tmp/hostusr"), std::string("/tmp/src"),
                       std::string("/persistent/overlay/data")})
            if (!nstest::makeDirs(d)) die("create " + d);
        for (auto repo : {kDataRepo, kSystemRepo})
            if (!ostree::Init("bare", std::string(repo))) die("init a repository");
        if (!nstest::bindMount("/usr", "/tmp/hostusr", true)) die("bind /usr");
        // The kernel set the booted system runs.
        overlay::testing::build("/boot", {overlay::testing::file("vmlinuz-6.1", "kernel"),
                                          overlay::testing::file("config-6.1", "config"),
                                          overlay::testing::file("System.map-6.1", "map"),
                                          overlay::testing::file("initrd.img-6.1", "initrd")});
    }

    // Builds the nodes in a fresh directory and commits it; the tree is consumed.
    std::string commit(const std::string& repo, const std::vector<Node>& nodes,
                       const std::vector<std::string>& options = {}) {
        std::string src = "/tmp/src/" + std::to_string(++serial_);
        overlay::testing::build(src, nodes);
        std::vector<std::string> opts = {"--parent=none"};
        opts.insert(opts.end(), options.begin(), options.end());
        auto c = ostree::Commit(repo, "", src, opts);
        if (!c) die("commit: " + c.error().text());
        return *c;
    }

    // A system commit checked out by hard links as a system deployment.
    Deploy systemDeployment(const std::vector<Node>& nodes, const std::string& index = "0") {
        Deploy d;
        d.commit = commit(std::string(kSystemRepo), nodes);
        d.id = d.commit + "." + index;
        d.dir = path::join(kSystemDeployDir, d.id);
        if (!ostree::CheckOutWithOptions(std::string(kSystemRepo), d.commit, "", d.dir, {"-H"}))
            die("check out a system deployment");
        return d;
    }

    // A data commit (with its ostree-parent file naming `sys`) checked out by hard links into
    // the "checkout" of a data deployment.
    Deploy dataDeployment(std::vector<Node> nodes, const Deploy& sys, const std::string& index = "0") {
        nodes.push_back(overlay::testing::file(std::string(deployid::kOstreeParentFile), sys.id + "\n"));
        Deploy d;
        d.commit = commit(std::string(kDataRepo), nodes, {"--add-metadata-string=orvane.format=1"});
        d.id = d.commit + "." + index;
        d.dir = path::join(kDataDir, d.id);
        checkoutData(d);
        return d;
    }
    void checkoutData(const Deploy& d) {
        if (!nstest::makeDirs(d.dir)) die("create " + d.dir);
        auto r = ostree::CheckOutWithOptions(std::string(kDataRepo), d.commit, "", d.checkout(),
                                             {"-H", "--process-passthrough-whiteouts"});
        if (!r) die("check out a data deployment: " + r.error().text());
    }

    // Mounts /usr as a boot of the data deployment would: its usr over the host's.
    void boot(const Deploy& data) {
        if (!mount::MountOverlay({path::join(data.checkout(), "usr"), "/tmp/hostusr"}, "", "", "/usr")) die("mount /usr");
    }

private:
    int serial_ = 0;
};

}  // namespace vt::admin::testing
