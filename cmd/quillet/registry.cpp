/*
 * Keeps the list of enabled services in step with their overrides. A command turns its argument
 * into a unit name, takes the lock, reads the list and then changes list and override as a pair.
 * Enabling writes the list first and generates second; disabling removes the override first and
 * the list entry second. When the second step fails, the first is undone as far as possible. No
 * names are cached between calls, so a change has to read the list inside the lock it writes
 * under.
 */
#include "cmd/quillet/registry.h"

#include <sys/file.h>

#include <algorithm>
#include <cstdlib>

#include "cmd/quillet/dropin.h"
#include "cmd/quillet/paths.h"
#include "cmd/quillet/service_name.h"
#include "cmd/quillet/sysutil.h"
#include "pkg/base/fd.h"
#include "pkg/base/format.h"
#include "pkg/base/guard.h"
#include "pkg/base/path.h"

namespace vt::quillet {

std::string registryPath() {
    const char* env = std::getenv(kRegistryEnv);
    if (env && *env) return env;
    return kDefaultRegistry;
}

Result<std::vector<std::string>> readEnabledNames(const std::string& p) {
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer, and O_NOFOLLOW refuses
    // a symbolic link as the last path component.
    auto fd = openFd(p, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
    if (!fd) {
        if (isErrno(fd.error(), ENOENT)) return std::vector<std::string>{};
        return errorf("read %s: %w", p, fd.error());
    }
    auto text = TRY_WRAP(readRegularFd(fd->get(), p), "read %s: %w", p);

    std::vector<std::string> names;
    // The text after the last line feed is a piece too, so a final name without a line feed
    // counts. The four lines b, a, #x and b yield b, a, b here and {a, b} after the steps below.
    std::string_view rest = text;
    for (;;) {
        size_t nl = rest.find('\n');
        std::string_view piece = trimSpace(rest.substr(0, nl));
        if (!piece.empty() && piece.front() != '#') names.emplace_back(piece);
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    std::sort(names.begin(), names.end());
    // unique drops only neighbouring repeats, so the sort has to come first.
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

Result<void> writeEnabledNames(const std::string& p, const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& n : names) text += n + "\n";
    return replaceFile(AtomicWrite{
        .dir = path::dir(p),
        .tempPrefix = ".services-",
        .tempSuffix = ".list",
        .target = p,
        .text = std::move(text),
        .mode = 0644,
        .errPrefix = "",
    });
}

// The step must not lock the same path again: each call opens the lock file anew, flock treats the
// two opens as rivals, and the inner call would wait forever for the outer one.
Result<void> withRegistryLock(const std::string& p, const std::function<Result<void>()>& step) {
    // The lock needs a file of its own because a rewrite renames a new file over the list. A lock
    // on the list itself would stay with the old inode, and a process opening the new one would
    // not wait.
    std::string lockPath = p + ".lock";
    auto fd = TRY_WRAP(openFd(lockPath, O_RDWR | O_CREAT | O_NOFOLLOW, 0600), "open lock %s: %w", lockPath);
    while (::flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return errorf("flock %s: %w", lockPath, errnoError(errno));
    }
    // The lock file stays behind on purpose: if it were deleted, a waiter could lock the deleted
    // inode while a newcomer locks a fresh file, and both steps would run at once.
    ScopeGuard unlock([&] { ::flock(fd.get(), LOCK_UN); });
    return step();
}

namespace {

std::vector<std::string> without(const std::vector<std::string>& names, const std::string& name) {
    std::vector<std::string> out;
    for (const std::string& n : names) {
        if (n != name) out.push_back(n);
    }
    return out;
}

}  // namespace

Result<void> cmdEnable(const std::vector<std::string>& args) {
    std::string typed = args.empty() ? std::string() : args[0];
    std::string service = normalizeServiceName(typed);
    if (!validServiceName(service)) return errorf("enable: invalid service name %q", typed);
    logger().infof("enable: registering %q", service);

    std::string reg = registryPath();
    return withRegistryLock(reg, [&]() -> Result<void> {
        auto names = TRY_WRAP(readEnabledNames(reg), "enable: %w");
        bool added = std::find(names.begin(), names.end(), service) == names.end();
        if (added) {
            std::vector<std::string> next = names;
            next.push_back(service);
            std::sort(next.begin(), next.end());
            TRY_WRAP(writeEnabledNames(reg, next), "enable: write registry %s: %w", reg);
            logger().infof("enable: %q appended to %s", service, reg);
            // Lets systemctl see a unit that was installed just now.
            daemonReload();
        } else {
            logger().infof("enable: %q already in %s (no registry change, skipping pre-gen reload)", service, reg);
        }

        // Also runs for a name that was already listed, so enabling again can renew an override.
        // The value tells whether anything changed and so whether systemd needs another reload.
        auto gen = cmdGen({service});
        if (!gen) {
            if (added) {
                logger().warningf("enable: gen failed for %q; rolling back registry entry", service);
                // Only an entry added by this call is taken back; names still holds the list as
                // read before the addition.
                if (auto w = writeEnabledNames(reg, without(names, service)); !w)
                    logger().warningf("enable: registry rollback %s failed: %v", reg, w.error());
            }
            return errorf("enable: %w", gen.error());
        }
        if (*gen) {
            daemonReload();
            logger().infof("enable: override changed for %q; daemon-reloaded", service);
        } else {
            logger().infof("enable: no override change for %q (skipped trailing reload)", service);
        }
        return {};
    });
}

Result<void> cmdDisable(const std::vector<std::string>& args) {
    std::string typed = args.empty() ? std::string() : args[0];
    std::string service = normalizeServiceName(typed);
    if (!validServiceName(service)) return errorf("disable: invalid service name %q", typed);
    logger().infof("disable: unregistering %q", service);

    std::string reg = registryPath();
    return withRegistryLock(reg, [&]() -> Result<void> {
        // The override goes first: if its removal fails, the name is still listed and the command
        // can be repeated. This also runs for a name that is not in the list.
        TRY_WRAP(cmdRm({service}), "disable: %w");
        auto names = TRY_WRAP(readEnabledNames(reg), "disable: %w");
        std::vector<std::string> rest = without(names, service);
        if (rest.size() != names.size()) {
            if (auto w = writeEnabledNames(reg, rest); !w) {
                logger().warningf("disable: write registry %s failed (override already removed by rm): %v", reg,
                                  w.error());
                // The service stays registered, so it keeps its override.
                if (auto g = cmdGen({service}); !g)
                    logger().warningf(
                        "disable: restore override for %q failed; service remains registered but has no override "
                        "(run `gen --service %s` to fix): %v",
                        service, service, g.error());
                return errorf("disable: write registry %s: %w", reg, w.error());
            }
            logger().infof("disable: %q removed from %s", service, reg);
        } else {
            logger().infof("disable: %q not in %s (no registry change)", service, reg);
        }
        daemonReload();
        printOut("Disabled '%s' (override removed).\n", service);
        return {};
    });
}

Result<void> cmdDisableAll() {
    // Read without the lock, since cmdDisable takes it for each name and would block if it were
    // held here. A service enabled after this read is left alone.
    auto names = TRY_WRAP(readEnabledNames(registryPath()), "disable --all: %w");
    if (names.empty()) {
        printOut("No enabled services; nothing to disable.\n");
        return {};
    }
    logger().infof("disable --all: %d enabled service(s)", names.size());
    size_t failed = 0;
    for (const std::string& name : names) {
        if (auto r = cmdDisable({name}); !r) {
            logger().warningf("disable --all: %v (continuing)", r.error());
            ++failed;
        }
    }
    // Partial failure counts as success: with three names, two failures only leave warnings, while
    // three return an error.
    if (failed == names.size()) return errorf("disable --all: all %d service(s) failed", failed);
    return {};
}

Result<void> cmdList() {
    // Needs no lock, because the rename in replaceFile shows a reader either the old list or the
    // new one, whole.
    auto names = TRY(readEnabledNames(registryPath()));
    // One write for the whole list, not one per name.
    std::string out;
    for (const std::string& n : names) {
        out += n;
        out += '\n';
    }
    writeAllFd(1, out);
    return {};
}

}  // namespace vt::quillet
