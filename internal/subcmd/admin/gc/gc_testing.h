// Test support for the collection and the reports: the engine's throwaway installation with
// each deployment's overlay directories, kernel directory and refs, and a running system whose
// /usr and /opt overlays are mounted as the boot process mounts them.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "pkg/paths/paths.h"
#include "internal/subcmd/admin/engine/installation_testing.h"
#include "internal/subcmd/admin/engine/logger.h"
#include "pkg/base/path.h"
#include "pkg/executil/executil.h"
#include "pkg/log/capture_testing.h"
#include "pkg/log/log.h"

namespace vt::admin::testing {

inline std::string overlayDir(const std::string& owner) { return path::join(paths::kOverlayDataDir, owner); }
inline std::string layerDir(const std::string& id) { return path::join(paths::kOverlayDataDir, "layer-" + id); }
inline std::string sysDir(const Deployment& d) { return path::join(kSystemDeployDir, d.sysID); }
inline std::string kernelDir(const Deployment& d) { return path::join(paths::kBootImmutableDir, d.id); }

inline bool exists(const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

inline std::string run(const std::vector<std::string>& argv) {
    executil::Cmd cmd{.path = argv[0], .args = {argv.begin() + 1, argv.end()}};
    auto out = executil::getOutput(cmd);
    if (!out) die("run " + argv[0] + ": " + out.error().text());
    return *out;
}

// Every path below the given roots (a listing of the tree for before/after comparisons).
inline std::vector<std::string> treeOf(const std::vector<std::string>& roots) {
    std::vector<std::string> out;
    for (const auto& r : roots) {
        std::error_code ec;
        if (!std::filesystem::exists(r, ec)) continue;
        for (auto it = std::filesystem::recursive_directory_iterator(r, ec);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
            out.push_back(it->path().string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

class GcInstallation : public Installation {
public:
    GcInstallation() {
        for (auto d : {std::string(paths::kOverlayDataDir), std::string(paths::kBootRepo), std::string("/opt")})
            if (!nstest::makeDirs(d)) die("create " + d);
        if (!ostree::Init("bare", std::string(paths::kBootRepo))) die("init the boot repository");
    }

    // A deployment with every overlay subdirectory (a file in each upper one), a checkout /opt,
    // system /usr and /opt and a kernel directory committed to the boot repository.
    Deployment make(char tag, const deploycfg::Config& cfg = {}) {
        Deployment d = deployment(tag, cfg);
        for (auto s : {"usr-upper", "etc-upper", "opt-upper", "var-upper", "usr-work", "etc-work", "opt-work", "var-work"})
            if (!nstest::makeDirs(path::join(overlayDir(d.id), s))) die("create an overlay subdir");
        for (auto s : {"usr-upper", "etc-upper", "opt-upper", "var-upper"})
            if (!nstest::writeFile(path::join(overlayDir(d.id), s, "changed"), std::string("changed ") + tag))
                die("write an overlay file");
        if (!nstest::makeDirs(path::join(d.checkout(), "opt")) || !nstest::makeDirs(path::join(sysDir(d), "usr")) ||
            !nstest::makeDirs(path::join(sysDir(d), "opt")))
            die("create the trees");
        if (!nstest::makeDirs(kernelDir(d)) || !nstest::writeFile(path::join(kernelDir(d), "vmlinuz-1"), std::string("kernel ") + tag)) die("write a kernel");
        if (!ostree::Commit(std::string(paths::kBootRepo), "boot/" + d.id, kernelDir(d))) die("commit a kernel set");
        return d;
    }

    // A shared layer with etc, opt and usr, a file in each.
    void layer(const std::string& id) {
        for (auto s : {"etc", "opt", "usr"})
            if (!nstest::makeDirs(path::join(layerDir(id), s)) ||
                !nstest::writeFile(path::join(layerDir(id), s, "f"), "layer " + id))
                die("write a layer");
    }

    // Mounts /usr and /opt as the boot process does for `d`: its own upper layers, the named
    // lower layer directories first among the lower ones. `root` spells the paths as the boot
    // environment may ("/root").
    void bootLive(const Deployment& d, const std::string& usrLowerLayer = "", const std::string& optLowerLayer = "",
                  const std::string& usrUpper = "", const std::string& optUpper = "", const std::string& root = "") {
        std::vector<std::string> usrLower;
        if (!usrLowerLayer.empty()) usrLower.push_back(usrLowerLayer);
        usrLower.insert(usrLower.end(), {root + path::join(d.checkout(), "usr"), path::join(sysDir(d), "usr"), "/tmp/extra-usr",
                                         "/tmp/hostusr"});
        std::string uu = usrUpper.empty() ? path::join(overlayDir(d.id), "usr-upper") : usrUpper;
        if (!mount::MountOverlay(usrLower, uu, root + path::join(overlayDir(d.id), "usr-work"), "/usr")) die("mount /usr");
        std::vector<std::string> optLower;
        if (!optLowerLayer.empty()) optLower.push_back(optLowerLayer);
        optLower.insert(optLower.end(), {root + path::join(d.checkout(), "opt"), path::join(sysDir(d), "opt")});
        std::string ou = optUpper.empty() ? path::join(overlayDir(d.id), "opt-upper") : optUpper;
        if (!mount::MountOverlay(optLower, ou, root + path::join(overlayDir(d.id), "opt-work"), "/opt")) die("mount /opt");
    }

    // The refs a deploy pins its list with: deployment/<major>/<i> and .../expired in both
    // repositories.
    void pin(const std::vector<Deployment>& visible, const Deployment* expired, int major = 0) {
        for (size_t i = 0; i < visible.size(); ++i) ref(visible[i], "deployment/" + std::to_string(major) + "/" + std::to_string(i));
        if (expired) ref(*expired, "deployment/" + std::to_string(major) + "/expired");
    }
    void ref(const Deployment& d, const std::string& name) {
        if (!ostree::CreateRefForce(std::string(kDataRepo), d.dataCommit, name) ||
            !ostree::CreateRefForce(std::string(kSystemRepo), d.sysCommit, name))
            die("create ref " + name);
    }
};

// The lines a logger writes while the capture lives, at every level.
class LogCapture : public log::testing::Capture {
public:
    LogCapture() : Capture(quiet(admin::logger()), Levels::All) {}
    // Whether some line ends with `text` (the lines start with the source place).
    bool has(const std::string& text) const {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.ends_with(text); });
    }
    bool hasPart(const std::string& text) const { return contains(text); }
    std::string all() const { return text(); }

private:
    // The logger at every level, without syslog.
    static log::Logger* quiet(log::Logger& l) {
        l.removeBackend("syslog");
        l.setLevel(log::Priority::Debug);
        return &l;
    }
};

}  // namespace vt::admin::testing
