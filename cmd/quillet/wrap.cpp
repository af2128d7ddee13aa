/*
 * Runs a service's real command after making its view of the shared directory writable. cmdWrap
 * drives the steps in a fixed order: check that systemd started the process as a system service,
 * check that the mount namespace is private, remount, drop CAP_SYS_ADMIN unless it is to be kept,
 * then exec. The checks come before any mount call, and a check that cannot be decided counts as
 * failed. The mount helpers share one parser of mountinfo text, which also serves as the fallback
 * for telling namespaces apart.
 */
#include "cmd/quillet/wrap.h"

#include <sys/capability.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <set>

#include "cmd/quillet/paths.h"
#include "cmd/quillet/sysutil.h"
#include "pkg/base/fd.h"
#include "pkg/base/format.h"
#include "pkg/base/guard.h"
#include "pkg/base/path.h"
#include "pkg/base/strconv.h"
#include "pkg/base/strings.h"

extern char** environ;

namespace vt::quillet {

namespace {

// A line of this size or more makes the scanner fail, and inSystemService then refuses to go on.
constexpr size_t kMaxCgroupLine = 64 * 1024;

Result<std::string> realPath(const std::string& p) {
    char buf[PATH_MAX];
    if (!::realpath(p.c_str(), buf)) return sysErr("realpath", p);
    return std::string(buf);
}

// Only prints the reason; the caller must still return its own failure.
void refuse(std::string_view line) { writeAllFd(2, std::string("exec-wrapper: ") + std::string(line) + "\n"); }

}  // namespace

// Gives the last line that is not blank, or an empty string when there is none. A read error
// discards the lines already seen, so a partial read never passes for the answer.
Result<std::string> lastCgroupLine(const std::string& p) {
    auto fd = openTextFile(p, FollowLinks::No);
    if (!fd) return Unexpected(fd.error());
    LineScanner sc(fd->get(), p, kMaxCgroupLine);
    std::string line;
    std::string last;
    while (sc.next(line)) {
        std::string_view t = trimSpace(line);
        if (!t.empty()) last = std::string(t);
    }
    if (!sc.error().empty()) return Unexpected(sc.error());
    return last;
}

// Sets ok only after every test has passed. From "0::/system.slice/foo.service" the separator is
// at index 1, so cgroup becomes "/system.slice/foo.service" and lastSeg "foo.service". A line
// without "::" is taken whole and then fails the prefix test.
ServiceCheck inSystemService(const std::string& cgroupFile) {
    ServiceCheck check;
    const char* inv = std::getenv("INVOCATION_ID");
    if (!inv || !*inv) {
        refuse(
            "refusing: INVOCATION_ID not set (systemd 230+ always injects it for service ExecStart; this process "
            "was not started by systemd)");
        return check;
    }
    auto line = lastCgroupLine(cgroupFile);
    if (!line || line->empty()) {
        std::string err = line ? "<nil>" : line.error().text();
        refuse(sprintf("refusing: cannot read /proc/self/cgroup (err: %s)", err));
        return check;
    }
    size_t sep = line->find("::");
    check.cgroup = sep == std::string::npos ? *line : line->substr(sep + 2);
    if (!check.cgroup.starts_with("/system.slice/")) {
        refuse(sprintf("refusing: cgroup not under /system.slice/ (got: '%s')",
                       check.cgroup.empty() ? std::string("empty") : check.cgroup));
        return check;
    }
    // The prefix test guarantees a slash to find. A process in a child group such as
    // "/system.slice/foo.service/sub" is refused, since its last segment is "sub".
    check.lastSeg = check.cgroup.substr(check.cgroup.rfind('/') + 1);
    if (check.lastSeg.size() < 8 || !check.lastSeg.ends_with(".service")) {
        refuse(sprintf("refusing: cgroup last segment is not a .service (got: '%s')", check.lastSeg));
        return check;
    }
    check.ok = true;
    return check;
}

// stat follows links, so for a namespace link under /proc this is the inode of the namespace
// itself, not of the link.
Result<uint64_t> nsInode(const std::string& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return sysErr("stat", p);
    return static_cast<uint64_t>(st.st_ino);
}

// A line such as "41 28 0:25 / /usr/share ro,relatime shared:1 - tmpfs tmpfs rw" gives id 41,
// mount point /usr/share and options "ro,relatime". Those are the options of the mount, not of the
// file system, which come at the end and are not read. Lines with fewer than six fields or a bad
// id are skipped.
std::vector<MountInfoEntry> parseMountinfo(std::string_view text) {
    std::vector<MountInfoEntry> out;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        // id parent major:minor root mount-point options ...
        std::vector<std::string_view> fields;
        size_t pos = 0;
        while (pos < line.size() && fields.size() < 6) {
            size_t sp = line.find(' ', pos);
            if (sp == std::string_view::npos) sp = line.size();
            if (sp > pos) fields.push_back(line.substr(pos, sp - pos));
            pos = sp + 1;
        }
        if (fields.size() < 6) continue;
        MountInfoEntry e;
        auto id = parseUnsignedDecimal(fields[0]);
        if (!id) continue;
        e.id = *id;
        // The kernel writes a space in a mount point as \040, so the field must be decoded before
        // it is compared with real paths.
        e.mountPoint = strings::unescapeMountField(fields[4]);
        e.options = std::string(fields[5]);
        out.push_back(std::move(e));
    }
    return out;
}

Result<std::vector<MountInfoEntry>> readMountinfo(const std::string& p) {
    std::string text = TRY(readRegularFile(p, kReadCapDefault, FollowLinks::Yes));
    return parseMountinfo(text);
}

MountNsPaths defaultMountNsPaths() { return {kSelfMountNs, kInitMountNs, kSelfMountinfo, kInitMountinfo}; }

// Answers true only on evidence: different namespace inodes or, when either cannot be read, two
// mount lists without a common ID. Any doubt gives false, which makes cmdWrap refuse.
bool inPrivateMountNS(const MountNsPaths& paths) {
    auto self = nsInode(paths.selfNs);
    auto init = nsInode(paths.initNs);
    if (self && init) {
        if (*self == 0 || *init == 0) return false;
        return *self != *init;
    }
    logger().infof("wrap: cannot read the mount namespace links (%v); comparing mount IDs",
                   self ? init.error() : self.error());
    auto selfMounts = readMountinfo(paths.selfMountinfo);
    auto initMounts = readMountinfo(paths.initMountinfo);
    // An empty list shares no ID with anything, so without this test it would pass for a private
    // namespace.
    if (!selfMounts || !initMounts || selfMounts->empty() || initMounts->empty()) return false;
    // Mount IDs are unique across the system and a new namespace copies every mount under a new
    // ID, so two namespaces share none; a chroot in the host namespace still shares them all.
    std::set<uint64_t> initIds;
    for (const auto& e : *initMounts) initIds.insert(e.id);
    for (const auto& e : *selfMounts) {
        if (initIds.count(e.id)) return false;
    }
    return true;
}

// Compares whole options, so "errors=remount-ro" does not count as "ro".
bool hasReadOnlyOption(std::string_view options) {
    size_t pos = 0;
    for (;;) {
        size_t comma = options.find(',', pos);
        if (options.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos) == "ro")
            return true;
        if (comma == std::string_view::npos) return false;
        pos = comma + 1;
    }
}

// The longest mount point that holds the path decides. For /usr/share with mounts /, /usr and
// /usr/sha, the choice is /usr: /usr/sha is a prefix of the text, but the next character is "r"
// and not a slash. If no mount holds the path, it counts as read-only.
bool mountReadOnlyIn(const std::vector<MountInfoEntry>& entries, const std::string& resolved) {
    const MountInfoEntry* best = nullptr;
    for (const auto& e : entries) {
        const std::string& mp = e.mountPoint;
        bool holds = mp == "/" || mp == resolved || (resolved.starts_with(mp) && resolved.size() > mp.size() &&
                                                     resolved[mp.size()] == '/');
        if (holds && (!best || mp.size() > best->mountPoint.size())) best = &e;
    }
    return !best || hasReadOnlyOption(best->options);
}

// A failed lookup counts as read-only, so makeWritable does not take its fast path on a guess.
bool isMountReadOnly(const std::string& dir) {
    auto resolved = realPath(dir);
    if (!resolved) return true;
    auto entries = readMountinfo(kSelfMountinfo);
    if (!entries) return true;
    return mountReadOnlyIn(*entries, *resolved);
}

namespace {

Result<bool> mountPointTest(const std::string& dir) {
    // Mountinfo holds resolved paths, so a link must be resolved before the comparison below.
    std::string resolved = TRY(realPath(dir));
    if (resolved == "/") return true;
    struct stat self {};
    struct stat parent {};
    if (::stat(resolved.c_str(), &self) != 0) return sysErr("stat", resolved);
    std::string up = path::dir(resolved);
    if (::stat(up.c_str(), &parent) != 0) return sysErr("stat", up);
    if (self.st_dev != parent.st_dev) return true;
    // A bind mount of a directory of the same file system has the device of its parent.
    auto entries = TRY(readMountinfo(kSelfMountinfo));
    for (const auto& e : entries) {
        if (e.mountPoint == resolved) return true;
    }
    return false;
}

// Looks at the flags in effect, which also show a read-only file system under a mount whose own
// options say rw.
Result<void> checkWritable(const std::string& dir) {
    struct statvfs st {};
    if (::statvfs(dir.c_str(), &st) != 0) return sysErr("statvfs", dir);
    if (st.f_flag & ST_RDONLY) return errorf("%s is not writable: its file system is read-only", dir);
    return {};
}

}  // namespace

// A failed test counts as "not a mount point", which sends makeWritable to the bind mount.
bool isMountPoint(const std::string& dir) {
    if (dir == "/") return true;
    auto r = mountPointTest(dir);
    if (!r) {
        logger().warningf("makeWritable: mount-point test for %s failed: %v", dir, r.error());
        return false;
    }
    return *r;
}

// Must run in a private mount namespace, which cmdWrap checks first; elsewhere the mounts would
// change the host. Each successful path ends in checkWritable, since a mount call that succeeds
// does not prove that the directory can be written.
Result<void> makeWritable(const std::string& dir) {
    if (!isMountReadOnly(dir)) {
        logger().infof("makeWritable: %s already writable (fast path)", dir);
        return checkWritable(dir);
    }
    if (isMountPoint(dir)) {
        logger().infof("makeWritable: %s is a mount point; remounting rw", dir);
        if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_REMOUNT | MS_SILENT, "rw") != 0)
            return errorf("remount %s rw failed: %w", dir, errnoError(errno));
        logger().infof("makeWritable: %s remounted rw", dir);
        return checkWritable(dir);
    }
    logger().infof("makeWritable: %s not a mount point; bind onto self then remount", dir);
    // Only the bind mount is ever remounted, never the parent mount.
    if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND | MS_SILENT, nullptr) != 0)
        return errorf("bind %s failed, refusing to remount parent: %w", dir, errnoError(errno));
    // A bind mount that does not become writable is taken down again.
    MountGuard bind(dir);
    // With MS_BIND the remount changes the flags of this mount alone, not those of the file system
    // under it.
    if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_SILENT, "rw") != 0)
        return errorf("remount %s rw (after bind) failed: %w", dir, errnoError(errno));
    TRY(checkWritable(dir));
    // Dismissed only after the check, so that each earlier return still undoes the bind.
    bind.dismiss();
    logger().infof("makeWritable: %s bind + remount rw done", dir);
    return {};
}

// Leaves a process with effective uid 0 as it is. For others the ambient set is cleared too,
// because that is what carries a capability across the exec of an ordinary program.
Result<void> dropSysAdmin() {
    if (::geteuid() == 0) return {};
    if (CAP_AMBIENT_SUPPORTED() && cap_set_ambient(CAP_SYS_ADMIN, CAP_CLEAR) != 0)
        return errorf("drop CAP_SYS_ADMIN: lower ambient: %w", errnoError(errno));
    cap_t caps = cap_get_proc();
    if (!caps) return errorf("drop CAP_SYS_ADMIN: cap_get_proc: %w", errnoError(errno));
    ScopeGuard freeCaps([&] { cap_free(caps); });
    cap_value_t v[] = {CAP_SYS_ADMIN};
    // Changes only the working copy; nothing takes effect before cap_set_proc.
    for (cap_flag_t f : {CAP_EFFECTIVE, CAP_PERMITTED, CAP_INHERITABLE}) {
        if (cap_set_flag(caps, f, 1, v, CAP_CLEAR) != 0)
            return errorf("drop CAP_SYS_ADMIN: cap_set_flag: %w", errnoError(errno));
    }
    if (cap_set_proc(caps) != 0) return errorf("drop CAP_SYS_ADMIN: cap_set_proc: %w", errnoError(errno));

    // The exec must not go ahead with the capability still held anywhere.
    cap_t now = cap_get_proc();
    if (!now) return errorf("drop CAP_SYS_ADMIN: cap_get_proc: %w", errnoError(errno));
    ScopeGuard freeNow([&] { cap_free(now); });
    for (cap_flag_t f : {CAP_EFFECTIVE, CAP_PERMITTED, CAP_INHERITABLE}) {
        cap_flag_value_t val = CAP_CLEAR;
        // A flag that cannot be read counts as still held.
        if (cap_get_flag(now, CAP_SYS_ADMIN, f, &val) != 0 || val != CAP_CLEAR)
            return errorf("drop CAP_SYS_ADMIN: the capability is still held");
    }
    if (CAP_AMBIENT_SUPPORTED() && cap_get_ambient(CAP_SYS_ADMIN) != 0)
        return errorf("drop CAP_SYS_ADMIN: the capability is still ambient");
    return {};
}

// Returns only on failure, since a successful exec replaces the process. With {"@/bin/foo", "bar",
// "-x"} the program is /bin/foo and its argv is {"bar", "-x"}. Without the "@", argv[0] stays the
// name as given, not the resolved path.
Result<void> execCommand(const std::vector<std::string>& args) {
    if (args.empty()) return errorf("no command to run");
    std::string program = args[0];
    std::vector<std::string> argv = args;
    if (program.starts_with("@")) {
        if (args.size() < 2) {
            Error err = newError("%q: the \"@\" prefix needs the argv[0] word after the program", program);
            refuse(err.text());
            return Unexpected(err);
        }
        program.erase(0, 1);
        argv.erase(argv.begin());
    }
    logger().infof("execCommand: resolving %q via PATH", program);
    auto resolved = lookPath(program);
    if (!resolved) {
        logger().errorf("execCommand: LookPath %q failed: %v", program, resolved.error());
        refuse(resolved.error().text());
        return errorf("LookPath %q: %w", program, resolved.error());
    }
    logger().infof("execCommand: exec %s %v", *resolved, argv);

    std::vector<char*> cargv;
    // The pointers refer into argv, so it must not change from here to the exec.
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    ::execve(resolved->c_str(), cargv.data(), environ);
    // Taken at once, before the write in refuse can change errno.
    Error err = errnoError(errno);
    refuse(sprintf("exec %s: %v", *resolved, err));
    return errorf("exec %s: %w", *resolved, err);
}

// On success this does not return. makeWritable must come before dropSysAdmin, because mounting
// needs CAP_SYS_ADMIN, and a failed drop stops the run before the service's command starts.
Result<void> cmdWrap(const std::vector<std::string>& args, KeepSysAdmin keep) {
    logger().infof("wrap: invoked with %v", args);

    ServiceCheck svc = inSystemService(kSelfCgroup);
    if (!svc.ok) {
        logger().infof("wrap: inSystemService rejected (cgroup=%q lastSeg=%q)", svc.cgroup, svc.lastSeg);
        refuse("refusing to run outside a systemd system service");
        writeAllFd(2, "  (this wrapper must be invoked by systemd as an ExecStart=,\n");
        writeAllFd(2, "   not run manually; see /usr/share/doc/quillet)\n");
        return errorf("refusing to run outside a systemd system service");
    }
    logger().infof("wrap: inSystemService ok (cgroup=%q lastSeg=%q)", svc.cgroup, svc.lastSeg);

    if (!inPrivateMountNS(defaultMountNsPaths())) {
        logger().infof("wrap: not in a private mount namespace; refusing");
        refuse("refusing to run in the host mount namespace");
        writeAllFd(2, "  (PrivateMounts=yes did not isolate this process; a remount\n");
        writeAllFd(2, "   here would leak to the host /usr — check the service unit)\n");
        return errorf("refusing to run in the host mount namespace");
    }
    logger().infof("wrap: private mount namespace confirmed");

    if (auto r = makeWritable(kUsrShare); !r) {
        logger().errorf("wrap: makeWritable %s failed: %v", kUsrShare, r.error());
        refuse(r.error().text());
        return errorf("makeWritable %s: %w", kUsrShare, r.error());
    }

    // The capability was granted for the remount alone; the service must not keep it.
    if (keep == KeepSysAdmin::No) {
        if (auto r = dropSysAdmin(); !r) {
            logger().errorf("wrap: %v", r.error());
            refuse(r.error().text());
            return Unexpected(r.error());
        }
    }

    logger().infof("wrap: %s made writable; exec-ing real command", kUsrShare);
    return execCommand(args);
}

}  // namespace vt::quillet
