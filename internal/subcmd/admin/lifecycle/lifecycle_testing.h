// Test support for the lifecycle operations: the collection's installation with complete
// kernel sets (in each kernel directory, committed to the boot repository, and in each
// checkout's boot), /boot holding the booted deployment's, and a capture of standard output.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <string>

#include "internal/subcmd/admin/deploy/deploy_testing.h"
#include "internal/subcmd/admin/gc/gc_testing.h"

namespace vt::admin::testing {

class LifecycleInstallation : public GcInstallation {
public:
    LifecycleInstallation() {
        for (auto d : {"/var/tmp", "/etc/vantrel"})
            if (!nstest::makeDirs(d)) die(std::string("create ") + d);
        if (!nstest::writeFile(std::string(kGrubCfg), "old menu\n")) die("write grub.cfg");
    }

    // A deployment whose kernel version is "<n>.0-<tag>": in its kernel directory (committed as
    // boot/<ID>) and in its checkout's boot.
    Deployment makeWithKernels(char tag, const deploycfg::Config& cfg = {}) {
        Deployment d = make(tag, cfg);
        std::string dir = kernelDir(d);
        if (!file::removeAll(dir)) die("remove a kernel dir");
        writeKernelSet(dir, version(d), std::string(1, tag));
        writeKernelSet(path::join(d.checkout(), "boot"), version(d), std::string(1, tag));
        if (!ostree::Commit(std::string(paths::kBootRepo), "boot/" + d.id, dir)) die("commit a kernel set");
        return d;
    }
    static std::string version(const Deployment& d) { return "6." + std::to_string(d.id[0] % 10) + "-" + d.id.substr(0, 4); }

    // Boots `d` with its kernels in /boot.
    void bootWithKernels(const Deployment& d) {
        bootLive(d);
        for (const auto& [name, content] : regularFiles(kernelDir(d)))
            if (!nstest::writeFile(path::join("/boot", name), content)) die("write /boot");
    }
};

// Standard output of the process, redirected into a file while the capture lives.
class StdoutCapture {
public:
    StdoutCapture() : saved_(::dup(1)) {
        int fd = ::open("/tmp/stdout.txt", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ::dup2(fd, 1);
        ::close(fd);
    }
    ~StdoutCapture() { restore(); }
    std::string text() {
        restore();
        return nstest::readFile("/tmp/stdout.txt");
    }

private:
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stdout);
        ::dup2(saved_, 1);
        ::close(saved_);
        saved_ = -1;
    }
    int saved_;
};

// What a refused or failed rewrite must leave as it was.
struct ListState {
    std::string list, grubCfg;
    std::map<std::string, std::string> dataRefs, sysRefs, bootFiles;
    std::set<std::string> dataDir, bootImmutable;

    static ListState capture() {
        ListState s;
        s.list = nstest::readFile(std::string(kStatusListFile));
        s.grubCfg = nstest::readFile(std::string(kGrubCfg));
        s.dataRefs = LiveState::refs(kDataRepo);
        s.sysRefs = LiveState::refs(kSystemRepo);
        s.bootFiles = regularFiles("/boot");
        s.dataDir = names(std::string(kDataDir));
        s.bootImmutable = names(std::string(kBootImmutableDir));
        s.bootImmutable.erase("lock");
        return s;
    }
    bool operator==(const ListState&) const = default;
};

}  // namespace vt::admin::testing
