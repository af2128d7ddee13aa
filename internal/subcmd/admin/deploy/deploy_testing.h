// Test support for deploys: a throwaway installation (see installation_testing.h) with bare
// repositories, a booted deployment with kernels in /boot and in its kernel directory, and
// commit sets made of real trees, ready for deploy().
//
//   nstest::runInPrivateNamespace([] {
//       testing::DeployInstallation inst;          // ends the child when it cannot be built
//       OSVersionState set = inst.commitSet("b");
//       auto id = deploy(interfaces::DeployPushFront, {}, ForceKernelSync::No, set);
//   });
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <map>
#include <set>
#include <string>

#include "internal/global/global.h"
#include "internal/interfaces/interfaces.h"
#include "internal/subcmd/admin/engine/installation_testing.h"
#include "pkg/file/file.h"

namespace vt::admin::testing {

inline const char* kKernelFiles[] = {"vmlinuz-", "initrd.img-", "config-", "System.map-"};

// Writes a kernel set of `version` into dir; the file contents name the version and a tag.
inline void writeKernelSet(const std::string& dir, const std::string& version, const std::string& tag) {
    if (!nstest::makeDirs(dir)) die("create " + dir);
    for (const char* f : kKernelFiles)
        if (!nstest::writeFile(path::join(dir, f + version), std::string(f) + version + " " + tag + "\n"))
            die("write a kernel set");
}

// Name to content of the regular files directly in dir.
inline std::map<std::string, std::string> regularFiles(const std::string& dir) {
    std::map<std::string, std::string> out;
    auto entries = file::readDir(dir);
    if (!entries) return out;
    for (const auto& e : *entries)
        if (S_ISREG(e.type)) out[e.name] = nstest::readFile(path::join(dir, e.name));
    return out;
}

inline std::set<std::string> names(const std::string& dir) {
    std::set<std::string> out;
    auto entries = file::readDir(dir);
    if (!entries) return out;
    for (const auto& e : *entries) out.insert(e.name);
    return out;
}

// Read before the installation enters its root, where the source tree is not shown.
struct StandinTexts {
    std::string grubReboot = readSource("tests/standins/grub-reboot");
    std::string grubMkconfig = readSource("tests/standins/grub-mkconfig");
};

class DeployInstallation : public StandinTexts, public Installation {
public:
    struct Options {
        std::string config;  // /etc/vantrel/vantrel.conf
        deploycfg::Config bootedConfig{};
    };

    DeployInstallation() : DeployInstallation(Options{}) {}
    explicit DeployInstallation(const Options& opts) {
        if (!nstest::makeDirs("/etc/vantrel") || !nstest::writeFile("/etc/vantrel/vantrel.conf", opts.config))
            die("write the configuration");
        global::loadConfig();
        for (auto repo : {kDataRepo, kSystemRepo}) {
            if (!file::removeAll(std::string(repo)) || !nstest::makeDirs(std::string(repo)) ||
                !ostree::Init("bare", std::string(repo)))
                die("init a bare repository");
        }
        for (auto d : {"/var/tmp", "/boot/immutable", "/persistent/overlay/data"})
            if (!nstest::makeDirs(d)) die(std::string("create ") + d);
        booted = deployment('a', opts.bootedConfig);
        writeKernelSet("/boot", "5.10.0", "a");
        writeKernelSet(path::join(kBootImmutableDir, booted.id), "5.10.0", "a");
        for (auto d : {"etc-upper", "opt-upper", "usr-upper"})
            if (!nstest::makeDirs(path::join(kOverlayDataDir, booted.id, d))) die("create the booted layers");
        if (!nstest::writeFile(path::join(kOverlayDataDir, booted.id, "opt-upper/app.conf"), "booted opt\n"))
            die("write the booted /opt layer");
        if (!nstest::writeFile("/tmp/extra-usr/sbin/grub-reboot", grubReboot, 0755))
            die("install the grub-reboot stand-in");
        boot(booted);
        writeList({booted.id}, "");
        if (!nstest::writeFile(std::string(kGrubCfg), "old menu\n")) die("write grub.cfg");
    }

    // A system commit and a data commit of `files` extra files each in usr, with a kernel set
    // of `kernel` in the data tree's boot (none when empty).
    interfaces::OSVersionState commitSet(const std::string& tag, const std::string& kernel = "6.1.0", int files = 0) {
        std::string root = "/tmp/set-" + tag;
        std::string sys = root + "/sys", data = root + "/data";
        for (const auto& d : {sys + "/etc", sys + "/usr/bin", data + "/etc", data + "/usr/share/app", data + "/opt/app",
                              data + "/boot"})
            if (!nstest::makeDirs(d)) die("create a commit tree");
        bool ok = nstest::writeFile(sys + "/etc/sys.conf", "sys " + tag + "\n") &&
                  nstest::writeFile(sys + "/usr/bin/tool", "tool " + tag + "\n", 0755) &&
                  nstest::writeFile(data + "/etc/data.conf", "data " + tag + "\n") &&
                  nstest::writeFile(data + "/usr/share/app/file", "app " + tag + "\n") &&
                  nstest::writeFile(data + "/opt/app/bin", "opt " + tag + "\n");
        for (int i = 0; ok && i < files; ++i) {
            std::string sub = "/usr/share/many/" + std::to_string(i / 1000);
            if (i % 1000 == 0 && !nstest::makeDirs(data + sub)) die("create a commit tree");
            ok = nstest::writeFile(data + sub + "/f" + std::to_string(i), "file " + std::to_string(i) + " " + tag + "\n");
        }
        if (!ok) die("write a commit tree");
        if (!kernel.empty()) writeKernelSet(data + "/boot", kernel, tag);
        auto s = ostree::Commit(std::string(kSystemRepo), "", sys);
        auto d = ostree::Commit(std::string(kDataRepo), "", data);
        if (!s || !d) die("commit a commit set");
        interfaces::OSVersionState st;
        st.SysCommit = *s;
        st.DataCommit = *d;
        return st;
    }

    Deployment booted;
};

// What a failed deploy must leave exactly as it was.
struct LiveState {
    std::string list, grubCfg;
    std::string grubDefaults;
    bool grubDefaultsExists = false;
    std::map<std::string, std::string> dataRefs, sysRefs, bootFiles;
    std::set<std::string> dataDir, sysDeploy, bootImmutable, overlay, varTmp;

    static std::map<std::string, std::string> refs(std::string_view repo) {
        auto r = ostree::GetRefsWithRevision(std::string(repo), "");
        return r ? *r : std::map<std::string, std::string>{};
    }

    static LiveState capture() {
        LiveState s;
        s.list = nstest::readFile(std::string(kStatusListFile));
        s.grubCfg = nstest::readFile(std::string(kGrubCfg));
        s.grubDefaultsExists = ::access(std::string(kGrubDefaultSecondFile).c_str(), F_OK) == 0;
        s.grubDefaults = nstest::readFile(std::string(kGrubDefaultSecondFile));
        s.dataRefs = refs(kDataRepo);
        s.sysRefs = refs(kSystemRepo);
        s.bootFiles = regularFiles("/boot");
        s.dataDir = names(std::string(kDataDir));
        s.sysDeploy = names(std::string(kSystemDeployDir));
        // The boot repository keeps the kernel commit, and the boot lock its file.
        s.bootImmutable = names(std::string(kBootImmutableDir));
        s.bootImmutable.erase("repo");
        s.bootImmutable.erase("lock");
        s.overlay = names(std::string(kOverlayDataDir));
        s.varTmp = names("/var/tmp");
        return s;
    }
    bool operator==(const LiveState&) const = default;
};

}  // namespace vt::admin::testing
