/*
 * Turns the "global" section of an ini file into typed settings and keeps track of which
 * descriptors the process started with. A table binds each key to its type, its default text and a
 * Config member; loading walks that table over a copy and hands the copy over only on success, so
 * a failed file changes nothing. The loader tries two paths in turn and ends with plain defaults.
 * Independently, a constructor that runs before main() fills closed standard descriptors and then
 * records the open ones. The settings, run settings and descriptor set are process-wide.
 */
#include "internal/global/global.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <variant>

#include "pkg/base/dir.h"
#include "pkg/base/format.h"
#include "pkg/base/path.h"
#include "pkg/base/strconv.h"
#include "pkg/ini/ini.h"

namespace vt::global {

namespace {

// Built on first use, so config() gives the defaults even when it is called before loadConfig().
Config& mutableConfig() {
    static Config c;
    return c;
}

enum class KeyType { Bool, Int, Text };

struct Binding {
    const char* key;
    KeyType type;
    const char* def;
    // The alternative held must match `type`: the code picks the member with std::get according to
    // `type`, and a mismatch would throw std::bad_variant_access.
    std::variant<bool Config::*, int64_t Config::*, std::string Config::*> field;
};

// The keys in the order of the default table.
const Binding kBindings[] = {
    {"skip-system-packages-migration", KeyType::Bool, "false", &Config::skipSystemPackagesMigration},
    {"max-backup-deploys", KeyType::Int, "1", &Config::maxBackupDeploys},
    {"keep-failed-boot-entry", KeyType::Bool, "false", &Config::keepFailedBootEntry},
    {"log-level", KeyType::Text, "", &Config::logLevel},
    {"auto-rollback-on-failure", KeyType::Bool, "true", &Config::autoRollbackOnFailure},
    {"merge-modification-enabled", KeyType::Bool, "false", &Config::mergeModificationEnabled},
    {"refresh-full-merge-enabled", KeyType::Bool, "false", &Config::refreshFullMergeEnabled},
    {"opt-shared-across-deploys", KeyType::Bool, "true", &Config::optSharedAcrossDeploys},
    {"ostree-preferred-domains", KeyType::Text, "", &Config::ostreePreferredDomains},
    {"auto-refresh-size-threshold", KeyType::Int, "200", &Config::autoRefreshSizeThreshold},
};

// Parses the default with the same ini functions as file values, so the text in the table must be
// valid for its type; otherwise the whole load fails with an error naming the key.
Result<void> setDefault(const Binding& b, Config& cfg) {
    switch (b.type) {
        case KeyType::Bool: {
            auto v = TRY_WRAP(ini::parseBool(b.def), "failed to parse default bool for key %s: %w", b.key);
            cfg.*std::get<bool Config::*>(b.field) = v;
            return {};
        }
        case KeyType::Int: {
            auto v = TRY_WRAP(ini::parseInt(b.def), "failed to parse default int for key %s: %w", b.key);
            cfg.*std::get<int64_t Config::*>(b.field) = v;
            return {};
        }
        case KeyType::Text:
            cfg.*std::get<std::string Config::*>(b.field) = b.def;
            return {};
    }
    return errorf("unsupported type for key %s", b.key);
}

std::string trimmed(std::string_view s) {
    size_t a = s.find_first_not_of(" \t\r\n\f\v");
    if (a == std::string_view::npos) return "";
    size_t e = s.find_last_not_of(" \t\r\n\f\v");
    return std::string(s.substr(a, e - a + 1));
}

// A value that does not parse falls back to the default; a blank one silently.
Result<void> parseError(const Binding& b, const std::string& raw, const Error& err, Config& cfg,
                        const std::function<void(const std::string&)>& diag) {
    // A value such as `max-backup-deploys = "  "` trims to nothing and takes its default 1 without
    // a message, while "ten" is reported first.
    if (!trimmed(raw).empty()) {
        diag(sprintf("warning: invalid value %q for global config key %q: %v; using default value %q\n", raw,
                     b.key, err, b.def));
    }
    return setDefault(b, cfg);
}

Result<void> setGlobalVars(const ini::File& file, Config& cfg,
                           const std::function<void(const std::string&)>& diag) {
    static const ini::Section kEmpty("global");
    const ini::Section* sec = file.findSection("global");
    if (!sec) sec = &kEmpty;
    for (const Binding& b : kBindings) {
        std::optional<std::string> raw = sec->find(b.key);
        if (!raw) {
            TRY(setDefault(b, cfg));
            continue;
        }
        switch (b.type) {
            case KeyType::Int: {
                auto v = ini::parseInt(*raw);
                if (v) {
                    cfg.*std::get<int64_t Config::*>(b.field) = *v;
                } else {
                    TRY(parseError(b, *raw, v.error(), cfg, diag));
                }
                break;
            }
            case KeyType::Bool: {
                auto v = ini::parseBool(*raw);
                if (v) {
                    cfg.*std::get<bool Config::*>(b.field) = *v;
                } else {
                    TRY(parseError(b, *raw, v.error(), cfg, diag));
                }
                break;
            }
            // Text is taken as it stands, blank included, and cannot fail.
            case KeyType::Text: cfg.*std::get<std::string Config::*>(b.field) = *raw; break;
        }
    }
    // Clamped after the loop so that it covers every source of the value, and without a message: 0
    // and -5 become 1, 100 becomes 99.
    if (cfg.maxBackupDeploys <= 0) cfg.maxBackupDeploys = 1;
    if (cfg.maxBackupDeploys > 99) cfg.maxBackupDeploys = 99;
    return {};
}

// Created on first use because recordAtStart() locks it before the ordinary static initialisers
// have run.
std::mutex& fdMutex() {
    static std::mutex m;
    return m;
}
// Null needs no run-time initialisation, so no later initialiser resets the pointer that
// recordAtStart() has set. Null means nothing has been recorded yet.
std::set<int>* gInherited = nullptr;

}  // namespace

const Config& config() { return mutableConfig(); }

void diagPrint(const std::string& text) {
    std::string line = formatTime(Time::now(), "2006/01/02 15:04:05") + " " + text;
    if (line.empty() || line.back() != '\n') line += '\n';
    writeAllFd(2, line);
}

Result<void> loadAndParseConfig(const std::string& path, Config& cfg,
                                const std::function<void(const std::string&)>& diag) {
    auto file = TRY_WRAP(ini::load(path), "failed to load config from %s: %w", path);
    // Values go into a copy, so an error halfway through the table leaves `cfg` as the caller
    // passed it.
    Config next = cfg;
    TRY_WRAP(setGlobalVars(file, next, diag), "failed to parse vars: %w");
    cfg = next;
    return {};
}

Config loadConfigFrom(const std::string& first, const std::string& second,
                      const std::function<void(const std::string&)>& diag) {
    Config cfg;
    auto r = loadAndParseConfig(first, cfg, diag);
    if (r) return cfg;
    diag(sprintf("Failed to load config:%v, try to load config from /root.\n", r.error()));
    // `cfg` still holds the defaults here, since the failed first load did not touch it; the two
    // files are never mixed.
    r = loadAndParseConfig(second, cfg, diag);
    if (r) return cfg;
    diag(sprintf("Failed to load config:%v, fallback to default config.\n", r.error()));
    return Config{};
}

void loadConfig(const std::string& root) {
    static std::once_flag once;
    std::call_once(once, [&] {
        std::string first = root.empty() ? kConfigFile : path::join(root, kConfigFile);
        // With root "/t" the second path is /t/root/etc/vantrel/vantrel.conf.
        std::string second = path::join(root.empty() ? kConfigFallbackDir : path::join(root, kConfigFallbackDir),
                                        kConfigFile);
        mutableConfig() = loadConfigFrom(first, second, diagPrint);
    });
}

RunSettings& runSettings() {
    static RunSettings s;
    return s;
}

void recordInheritedFds() {
    std::lock_guard lk(fdMutex());
    // The first record stands: a later call would also pick up descriptors the program has opened
    // itself.
    if (gInherited) return;
    auto* fds = new std::set<int>();  // kept until exit
    if (auto d = DirStream::open("/proc/self/fd")) {
        // Reading the directory needs a descriptor, which shows up in its own listing and must be
        // left out.
        int own = d->fd();
        for (auto e = d->next(); e && *e; e = d->next()) {
            auto n = parseDecimal((*e)->d_name);
            // Entries that are not numbers, such as "." and "..", are skipped.
            if (!n || *n == own) continue;
            fds->insert(static_cast<int>(*n));
        }
    } else {
        // Without /proc each number is probed instead; descriptors from 1024 up are not found this
        // way.
        for (int fd = 0; fd < 1024; ++fd)
            if (fcntl(fd, F_GETFD) != -1) fds->insert(fd);
    }
    gInherited = fds;
}

bool isInheritedFd(int fd) {
    std::lock_guard lk(fdMutex());
    // False for every descriptor until the record exists.
    return gInherited && gInherited->contains(fd);
}

namespace {
// A caller that closed 0, 1 or 2 would hand those numbers to the first files the program opens
// (the lock file, the syslog socket), which would then receive its output: each closed one is
// opened on /dev/null first, in order, so each open takes the lowest free number.
void openClosedStandardFds() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // No O_CLOEXEC, so programs started later still find these descriptors open.
        int n = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (n < 0) ::_exit(127);  // nothing safe is left to write to
        if (n != fd) {
            ::dup2(n, fd);
            ::close(n);
        }
    }
}

// Runs before the static initialisers of the other components, which open descriptors of their
// own (the loggers' syslog sockets), so that only what the parent passed is recorded.
__attribute__((constructor(101))) void recordAtStart() {
    // The order matters: the record is taken after 0, 1 and 2 are filled, so isInheritedFd() is
    // true for them as well.
    openClosedStandardFds();
    recordInheritedFds();
}
}  // namespace

}  // namespace vt::global
