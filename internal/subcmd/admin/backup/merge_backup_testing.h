// Test support of the merge backup: the throwaway installation of the merge tests with a booted
// deployment whose /usr and /opt overlays are mounted as the boot process mounts them (its own
// upper layers over an optional shared lower layer, its data checkout and its system
// deployment), the progress lines read from a pipe, and the overlay view of a set of layers.
//
//   nstest::runInPrivateNamespace([] {
//       BackupSite site;
//       Booted b = site.bootWith("00000000000ba5e1");   // lower layer "layer-00000000000ba5e1"
//       ProgressPipe progress;
//       auto st = mergeBackup("", interfaces::ExcludeOpt::No);
//   });
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/deploycfg/deploycfg.h"
#include "internal/subcmd/admin/deploy/mods_testing.h"
#include "internal/subcmd/admin/engine/progress.h"
#include "pkg/base/path.h"
#include "pkg/file/file.h"

namespace vt::admin::testing {

namespace ot = overlay::testing;

// Progress lines written to a pipe while the backup runs.
class ProgressPipe {
public:
    ProgressPipe() {
        if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) die("make a pipe");
        SetStatusFd(std::make_shared<StatusFile>(fds_[1], "statusFd"));
    }
    ~ProgressPipe() {
        SetStatusFd(nullptr);
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    std::string read() {
        std::string out;
        char buf[4096];
        for (ssize_t n; (n = ::read(fds_[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
        return out;
    }

private:
    int fds_[2];
};

inline std::string stages(std::initializer_list<int> list) {
    std::string out;
    for (int s : list) out += formatProgressLine(backupStageAt(s).Prog, backupStageAt(s).Desc);
    return out;
}

// The merge's stages; a first merge and a second one write them twice.
inline std::string oneMerge() { return stages({1, 2, 3, 4, 5}); }
inline std::string twoMerges() { return oneMerge() + oneMerge(); }

// What a read-only overlay of the layers (topmost first) shows below its top.
inline std::map<std::string, std::string> view(const std::vector<std::string>& layers) {
    const std::string target = "/tmp/view";
    ot::mountOverlay(target, layers);
    auto snap = ot::snapshot(target);
    ::umount2(target.c_str(), MNT_DETACH);
    return snap;
}

inline std::vector<Node> systemTree() {
    return {
        ot::file("etc/hostname", "sys\n"),
        ot::file("etc/shared.conf", "sys\n"),
        ot::dir("etc/sub"),
        ot::file("etc/sub/inner", "sys\n"),
        ot::file("usr/bin/tool", "tool\n", 0755),
        ot::file("usr/lib/dpkg/var/status",
                 "Package: base\nStatus: install ok installed\nArchitecture: all\nVersion: 1\nMaintainer: m <m@m>\n"
                 "Description: d\n\n"),
        ot::file("usr/lib/dpkg/var/info/base.list", "/usr\n/usr/bin\n/usr/bin/tool\n"),
        ot::dir("opt"),
    };
}

struct Booted {
    Deploy sys, data;
    std::string lower;  // the lower layer's ID, empty for none
    std::string upperDir() const { return path::join(kOverlayDataDir, data.id); }
    std::string lowerDir() const { return path::join(kOverlayDataDir, "layer-" + lower); }
    // The layers a boot stacks for one of etc, opt, usr, topmost first.
    std::vector<std::string> layers(const std::string& d) const {
        std::vector<std::string> out = {path::join(upperDir(), d + "-upper")};
        if (!lower.empty()) out.push_back(path::join(lowerDir(), d));
        out.push_back(path::join(data.checkout(), d));
        out.push_back(path::join(sys.dir, d));
        return out;
    }
};

class BackupSite : public Site {
public:
    using Site::Site;

    // A booted deployment with files added, changed and deleted in its own upper layers and,
    // unless `lower` is empty, in the shared lower layer "layer-<lower>".
    Booted bootWith(const std::string& lower, deploycfg::Config cfg = {}) {
        Booted b;
        b.lower = lower;
        b.sys = systemDeployment(systemTree());
        b.data = dataDeployment(
            {
                ot::file("etc/shared.conf", "data\n"),
                ot::file("etc/old", "old\n"),
                ot::file("usr/local/x", "data\n"),
                ot::file("opt/app/a", "a\n"),
                ot::file("boot/vmlinuz-5.0", "old kernel"),
            },
            b.sys);
        cfg.Upper = "default";
        cfg.Lower = lower.empty() ? "none" : lower;
        if (!deploycfg::Write(path::join(b.data.dir, kConfigName), cfg)) die("write the configuration");
        ot::build(b.upperDir(), {
                                    ot::file("etc-upper/new.conf", "new\n"),
                                    ot::file("etc-upper/shared.conf", "upper\n"),
                                    ot::whiteout("etc-upper/old"),
                                    ot::opaqueDir("etc-upper/sub"),
                                    ot::file("etc-upper/sub/fresh", "fresh\n"),
                                    ot::file("usr-upper/local/x", "changed\n", 0600),
                                    ot::file("opt-upper/app/b", "b\n"),
                                    ot::dir("usr-work"),
                                    ot::dir("opt-work"),
                                });
        if (!lower.empty())
            ot::build(b.lowerDir(), {
                                        ot::file("etc/lower.conf", "lower\n"),
                                        ot::whiteout("etc/hostname"),
                                        ot::file("usr/local/y", "lower\n"),
                                        ot::file("opt/app/l", "lower\n"),
                                    });
        mountLive(b, "usr", {"/tmp/hostusr"});
        if (!nstest::makeDirs("/opt")) die("create /opt");
        mountLive(b, "opt", {});
        return b;
    }

private:
    void mountLive(const Booted& b, const std::string& d, const std::vector<std::string>& below) {
        auto lowers = b.layers(d);
        lowers.erase(lowers.begin());
        lowers.insert(lowers.end(), below.begin(), below.end());
        if (!mount::MountOverlay(lowers, path::join(b.upperDir(), d + "-upper"), path::join(b.upperDir(), d + "-work"),
                                 "/" + d))
            die("mount /" + d);
    }
};

// Names starting with "tmp-" or "." left in a directory.
inline std::vector<std::string> leftovers(const std::string& dir) {
    std::vector<std::string> out;
    auto entries = file::readDir(dir);
    if (!entries) return {"<" + entries.error().text() + ">"};
    for (const auto& e : *entries)
        if (e.name.starts_with("tmp-") || e.name.starts_with(".")) out.push_back(e.name);
    return out;
}

}  // namespace vt::admin::testing
