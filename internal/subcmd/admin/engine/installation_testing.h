// Test support: a throwaway installation inside a private mount namespace and a throwaway
// root, with both repositories, data deployments made of real commits, a booted deployment
// (the /usr overlay the boot process would mount) and the GRUB generator stand-in at
// /usr/sbin/grub-mkconfig. Nothing reaches the host: /tmp is a fresh tmpfs, the root a tmpfs
// inside it.
//
//   nstest::runInPrivateNamespace([] {
//       Installation inst;                       // ends the child when it cannot be built
//       auto a = inst.deployment('a');
//       inst.boot(a);
//       inst.writeList({a.id}, "");
//   });
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/deploycfg/deploycfg.h"
#include "internal/subcmd/admin/engine/paths.h"
#include "pkg/base/path.h"
#include "pkg/deployid/deployid.h"
#include "pkg/mount/mount.h"
#include "pkg/mount/nstest/nstest.h"
#include "pkg/ostree/ostree.h"

namespace vt::admin::testing {

struct Deployment {
    std::string id;         // data deploy ID
    std::string sysID;      // system deploy ID
    std::string dataCommit;
    std::string sysCommit;
    std::string dir() const { return path::join(kDataDir, id); }
    std::string checkout() const { return path::join(kDataDir, id, kCheckoutName); }
};

[[noreturn]] inline void die(const std::string& what) {
    std::fprintf(stderr, "installation: failed to %s\n", what.c_str());
    std::fflush(stderr);
    ::_exit(1);
}

inline std::string readSource(const std::string& rel) {
    const char* src = std::getenv("VT_SOURCE_DIR");
    if (!src) die("find VT_SOURCE_DIR");
    std::string text = nstest::readFile(std::string(src) + "/" + rel);
    if (text.empty()) die("read " + rel);
    return text;
}

inline const char* kGeneratorLog = "/var/log/standins/grub-mkconfig.log";
inline const char* kGeneratorFail = "/var/log/standins/grub-mkconfig.fail";

class Installation {
public:
    Installation() {
        std::string generator = readSource("tests/standins/grub-mkconfig");
        std::string lib = readSource("tests/standins/standin-lib.sh");
        if (!nstest::mountTmpfs("/tmp")) die("mount /tmp");
        if (!nstest::enterSandboxRoot("/tmp/root")) die("enter the root");
        // A writable /etc over the host's, with a release file of its own.
        for (auto d : {"/tmp/hostetc", "/tmp/etc-upper", "/tmp/etc-work"})
            if (!nstest::makeDirs(d)) die(std::string("create ") + d);
        if (!nstest::bindMount("/etc", "/tmp/hostetc", true)) die("bind /etc");
        if (!mount::MountOverlay({"/tmp/hostetc"}, "/tmp/etc-upper", "/tmp/etc-work", "/etc")) die("mount /etc");
        ::unlink("/etc/os-version");
        ::unlink("/etc/lsb-release");
        ::unlink("/etc/os-release");  // a link into /usr on Debian
        if (!nstest::writeFile("/etc/os-release", "ID=testos\nVERSION_ID=77\n")) die("write os-release");
        for (auto d : {"/persistent/ostree/data", "/persistent/ostree/repo", "/sysroot/ostree/repo",
                       "/sysroot/ostree/deploy/orvane/deploy", "/boot/grub", "/var/log/standins", "/tmp/extra-usr/sbin",
                       "/tmp/extra-usr/lib/standins", "/tmp/hostusr"})
            if (!nstest::makeDirs(d)) die(std::string("create ") + d);
        if (!nstest::writeFile("/tmp/extra-usr/sbin/grub-mkconfig", generator, 0755) ||
            !nstest::writeFile("/tmp/extra-usr/lib/standins/standin-lib.sh", lib, 0644))
            die("install the generator stand-in");
        if (!nstest::bindMount("/usr", "/tmp/hostusr", true)) die("bind /usr");
        for (auto repo : {kDataRepo, kSystemRepo})
            if (!ostree::Init("archive", std::string(repo))) die("init a repository");
    }

    // Replaces the generator stand-in by a script of the test's own (before boot()).
    void generator(const std::string& script) {
        if (!nstest::writeFile("/tmp/extra-usr/sbin/grub-mkconfig", script, 0755)) die("write a generator");
    }

    // A data deployment on a system deployment, both real commits; `cfg` is its configuration.
    Deployment deployment(char tag, const deploycfg::Config& cfg = {}) {
        Deployment d;
        std::string tree = std::string("/tmp/tree-") + tag;
        if (!nstest::makeDirs(tree + "/sys") || !nstest::makeDirs(tree + "/data")) die("create a tree");
        if (!nstest::writeFile(tree + "/sys/file", std::string("system ") + tag) ||
            !nstest::writeFile(tree + "/data/file", std::string("data ") + tag))
            die("write a tree");
        auto sys = ostree::Commit(std::string(kSystemRepo), "", tree + "/sys");
        auto data = ostree::Commit(std::string(kDataRepo), "", tree + "/data");
        if (!sys || !data) die("commit a tree");
        d.sysCommit = *sys;
        d.dataCommit = *data;
        d.sysID = d.sysCommit + ".0";
        d.id = d.dataCommit + ".0";
        std::string state = path::join(d.checkout(), path::dir(deployid::kOstreeParentFile));
        if (!nstest::makeDirs(state) || !nstest::writeFile(path::join(d.checkout(), deployid::kOstreeParentFile), d.sysID + "\n"))
            die("write the ostree-parent file");
        if (!nstest::makeDirs(path::join(kSystemDeployDir, d.sysID))) die("create the system deployment");
        if (!deploycfg::Write(path::join(d.dir(), kConfigName), cfg)) die("write a configuration");
        return d;
    }

    // Mounts /usr as the boot process does for `d`: its checkout's usr first among the lower
    // directories, then the generator stand-in, then the host's /usr.
    void boot(const Deployment& d) { bootFrom(path::join(d.checkout(), "usr")); }
    // The same with the checkout's usr spelled as the boot environment may spell it
    // ("/root/persistent/..."); the directory must exist under that name.
    void bootFrom(const std::string& checkoutUsr) {
        if (!mount::MountOverlay({checkoutUsr, "/tmp/extra-usr", "/tmp/hostusr"}, "", "", "/usr")) die("mount /usr");
    }

    void writeList(const std::vector<std::string>& ids, const std::string& expired) {
        std::string text;
        for (const auto& id : ids) text += id + "\n";
        if (!expired.empty()) text += "expired:" + expired + "\n";
        if (!nstest::writeFile(std::string(kStatusListFile), text)) die("write the status list");
    }
};

}  // namespace vt::admin::testing
