/*
 * Reads, checks and rewrites a deployment's config, and turns the layer references in it into
 * directories below the overlay data directory. Load fills in defaults and refuses malformed
 * references; Write checks that the values can be read back and then replaces the file whole. Opt
 * references are resolved with checks of their own and a containment test, while the maps for etc,
 * opt and usr are built by plain joining and rely on references validated earlier. A new layer ID
 * is only chosen here, not reserved, since its directory is not created.
 */
#include "internal/deploycfg/deploycfg.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include "pkg/file/file.h"
#include "pkg/ini/ini.h"
#include "pkg/log/log.h"
#include "pkg/deployid/deployid.h"
#include "pkg/utils/utils.h"

namespace vt::deploycfg {

namespace {

log::Logger& logger = log::sharedLogger("vantrel/deploycfg");

constexpr std::string_view kKeyUpper = "upper";
constexpr std::string_view kKeyLower = "lower";
constexpr std::string_view kKeyOptUpper = "opt_upper";
constexpr std::string_view kKeyOptLower = "opt_lower";
constexpr std::string_view kKeyReplace = "replace";
constexpr std::string_view kKeyTime = "time";
constexpr std::string_view kKeySystemVersion = "system_version";
constexpr std::string_view kKeyOptShared = "opt_shared_across_deploys";

// The path need not exist: only a relative one consults the system, for the working directory, so
// "a/b" under /srv gives /srv/a/b.
Result<std::string> absPath(const std::string& p) {
    if (path::isAbs(p)) return path::clean(p);
    char buf[PATH_MAX];
    if (!::getcwd(buf, sizeof buf)) return sysErr0("getwd");
    return path::join(std::string(buf), p);
}

// The whole text into a new file beside `target`, flushed, then renamed over it: a crash
// leaves either the old file or the new one, never an empty one.
Result<void> replaceFile(const std::string& target, std::string_view text) {
    std::string dir = path::dir(target);
    std::string base = path::base(target);
    // A deployment's config lies below the installation's own directories: the directory is
    // reached without following a link, and everything below goes through its descriptor.
    UniqueFd dirFd = TRY(path::isAbs(dir) ? file::openFixedDir(dir) : openFd(dir, O_RDONLY | O_DIRECTORY));
    struct stat old;
    // A missing or non-regular old file leaves the new one with the owner and mode it was created
    // with.
    bool hadOld = ::fstatat(dirFd.get(), base.c_str(), &old, 0) == 0 && S_ISREG(old.st_mode);

    std::random_device rd;
    std::string tmp;
    UniqueFd fd;
    // O_EXCL makes a taken name fail with EEXIST, and only that error draws another name. After
    // 100 collisions the loop ends without a descriptor and EEXIST is reported.
    for (int i = 0; i < 100 && !fd; ++i) {
        tmp = "." + base + ".tmp-" + std::to_string(rd() % 1000000000u);
        // 0666 less the umask, as a file created in place would get.
        int f = ::openat(dirFd.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (f >= 0) fd.reset(f);
        else if (errno != EEXIST) return sysErr("open", path::join(dir, tmp));
    }
    if (!fd) return sysErr("open", path::join(dir, tmp), EEXIST);
    std::string tmpPath = path::join(dir, tmp);
    bool renamed = false;
    ScopeGuard dropTmp([&] {
        if (!renamed) ::unlinkat(dirFd.get(), tmp.c_str(), 0);
    });
    if (hadOld) {
        // The replacement keeps what the old file had, as a rewrite in place would.
        if (::fchown(fd.get(), old.st_uid, old.st_gid) != 0) return sysErr("chown", tmpPath);
        // Set after the owner, because a change of owner can clear the set-ID bits. The mask drops
        // the file type: 0100644 becomes 0644.
        if (::fchmod(fd.get(), old.st_mode & 07777) != 0) return sysErr("chmod", tmpPath);
    }
    TRY(writeAll(fd.get(), text, tmpPath));
    // The data has to be on disk before the rename, or a crash could leave the final name on a
    // file without its content.
    if (::fsync(fd.get()) != 0) return sysErr("sync", tmpPath);
    TRY(fd.close(tmpPath));
    if (::renameat(dirFd.get(), tmp.c_str(), dirFd.get(), base.c_str()) != 0) return sysErr("rename", tmpPath);
    renamed = true;
    // Flushes the directory entry, so that the rename itself survives a crash. An error here is
    // reported although the new file is already in place.
    if (::fsync(dirFd.get()) != 0) return sysErr("sync", dir);
    return {};
}

}  // namespace

// Works on a copy and fills only the empty fields, so directories chosen by the caller are kept.
ResolveOptions ResolveOptions::withDefaults() const {
    ResolveOptions o = *this;
    if (o.OverlayDataDir.empty()) o.OverlayDataDir = std::string(paths::kOverlayDataDir);
    if (o.OstreeDataDir.empty()) o.OstreeDataDir = std::string(paths::kOstreeDataDir);
    return o;
}

// A missing file is not an error: it gives a Config with the default upper and no lower. A
// malformed layer reference does fail the load, whereas a bad time or a bad shared flag does not.
Result<Config> Load(const std::string& p) {
    // The file lies in a deployment's tree: a link there is never followed.
    auto loaded = TRY_WRAP(ini::load(p, {.missingAsEmpty = true, .follow = FollowLinks::No}),
                           "failed to load config file %s: %w", p);
    Config cfg;
    if (const ini::Section* s = loaded.findSection("")) {
        cfg.Upper = s->value(kKeyUpper);
        cfg.Lower = s->value(kKeyLower);
        cfg.OptUpper = s->value(kKeyOptUpper);
        cfg.OptLower = s->value(kKeyOptLower);
        cfg.Replace = s->value(kKeyReplace);
        cfg.SystemVersion = s->value(kKeySystemVersion);
        auto shared = ini::parseBool(s->value(kKeyOptShared));
        // A value that does not parse as a boolean counts as false.
        cfg.OptSharedAcrossDeploys = shared && *shared;
        if (auto t = s->find(kKeyTime)) {
            auto n = ini::parseInt(*t);
            if (n) {
                cfg.Time = *n;
            } else {
                logger.warningf("failed to get time from config file %s: %v", p, n.error());
                // An out-of-range number keeps the clamped value carried by the error; any other
                // bad time becomes 0, which GetDeployTime treats as not recorded.
                const auto* clamped = as<ini::IntError>(n.error());
                cfg.Time = clamped ? clamped->clamped : 0;
            }
        }
    }
    // Upper and lower get their defaults before the check below, so they are not empty after a
    // successful load. The two opt references may stay empty, meaning not set.
    if (cfg.Upper.empty()) cfg.Upper = std::string(kRefDefault);
    if (cfg.Lower.empty()) cfg.Lower = std::string(kRefNone);
    // The references become directories below the overlay data directory: anything else than
    // the forms below would name a directory elsewhere (a "../" leads out of it).
    for (auto [key, ref] : {std::pair{kKeyUpper, &cfg.Upper}, std::pair{kKeyLower, &cfg.Lower},
                            std::pair{kKeyOptUpper, &cfg.OptUpper}, std::pair{kKeyOptLower, &cfg.OptLower}}) {
        if (ref->empty() || isValidLayerRef(*ref)) continue;
        return errorf("failed to load config file %s: %w", p,
                      newError("invalid layer reference %q of key %q", *ref, key));
    }
    return cfg;
}

namespace {
// Empty opt references are left out of the file, so that they load as not set again; the other
// keys are written even when their value is empty.
ini::File toIni(const Config& cfg) {
    ini::File f;
    ini::Section& s = f.section("");
    s.set(kKeyUpper, cfg.Upper);
    s.set(kKeyLower, cfg.Lower);
    if (!cfg.OptUpper.empty()) s.set(kKeyOptUpper, cfg.OptUpper);
    if (!cfg.OptLower.empty()) s.set(kKeyOptLower, cfg.OptLower);
    s.set(kKeyReplace, cfg.Replace);
    s.set(kKeyTime, std::to_string(cfg.Time));
    s.set(kKeySystemVersion, cfg.SystemVersion);
    s.set(kKeyOptShared, cfg.OptSharedAcrossDeploys ? "true" : "false");
    return f;
}
}  // namespace

// The fields are listed by hand. A new one shows up here only once added, and is kept on disk only
// once toIni and Load know it as well.
FmtValue toFmt(const Config& c) {
    return FmtRecordBuilder("Config")
        .add("Upper", c.Upper)
        .add("Lower", c.Lower)
        .add("OptUpper", c.OptUpper)
        .add("OptLower", c.OptLower)
        .add("Replace", c.Replace)
        .add("Time", c.Time)
        .add("SystemVersion", c.SystemVersion)
        .add("OptSharedAcrossDeploys", c.OptSharedAcrossDeploys)
        .value();
}

// Gives the same text that Write stores, but without the check that it reads back.
std::string Format(const Config& cfg) { return ini::format(toIni(cfg), ini::Layout::Compact); }

Result<void> Write(const std::string& p, const Config& cfg) {
    ini::File f = toIni(cfg);
    // A value that would not read back would make the whole file unreadable later.
    auto r = ini::checkWritable(f);
    // Runs only if the check passed, so a value that cannot be stored leaves the old file
    // untouched. Both failures share the error text below.
    if (r) r = replaceFile(p, ini::format(f, ini::Layout::Compact));
    if (!r) return errorf("failed to save config file %s: %w", p, r.error());
    return {};
}

// The ID becomes part of a directory name. Fixed length and hexadecimal digits leave no room for a
// slash or "..".
bool isSafeLayerID(std::string_view id) { return id.size() == kLayerIDLength && deployid::IsHexString(id); }

// The exact forms are tested first, then the prefixed form, whose remainder must be a valid deploy
// ID. Everything else has to be a layer ID.
bool isValidLayerRef(std::string_view ref) {
    if (ref == kRefDefault || ref == kRefNone) return true;
    if (ref.starts_with(kRefDefaultPrefix)) return deployid::isSafeDeployID(ref.substr(kRefDefaultPrefix.size()));
    return isSafeLayerID(ref);
}

// Compares path strings and does not look at the directories themselves. With root /data,
// /data/x/opt gives "x/opt" and passes, while /data/../x gives "../x" and fails.
Result<void> ensureDirWithinRoot(const std::string& root, const std::string& dir) {
    auto absRoot = TRY_WRAP(absPath(root), "failed to get absolute overlay data dir: %w");
    auto absDir = TRY_WRAP(absPath(dir), "failed to get absolute opt ref dir: %w");
    std::string rel = path::rel(absRoot, absDir);
    if (rel.empty())
        return errorf("failed to validate opt ref dir: %w", newError("Rel: can't make %s relative to %s", absDir, absRoot));
    // Only ".." as a whole component counts as leaving the root, so a directory named "..x" is
    // accepted.
    if (rel == ".." || rel.starts_with("../") || path::isAbs(rel))
        return errorf("opt ref dir %s escapes overlay data dir %s", dir, root);
    return {};
}

// Turns an opt reference into its directory. An empty one means default for the upper and none for
// the lower. With data directory /data and deployment d1, default gives /data/d1/opt-upper and a
// layer ID gives /data/layer-ID/opt. RawRef keeps the reference as it was before resolving.
Result<OptRefResolution> resolveOptRef(const std::string& deployID, const std::string& ref0, bool isUpper,
                                       const std::string& overlayDataDir) {
    OptRefResolution r;
    r.RawRef = ref0.empty() ? std::string(isUpper ? kRefDefault : kRefNone) : ref0;
    const std::string& ref = r.RawRef;
    // None is valid only for the lower. It leaves Dir empty and returns before the deploy ID is
    // checked, since no path is built from it.
    if (ref == kRefNone) {
        if (isUpper) return errorf("opt upper cannot be none");
        r.Ref = std::string(kRefNone);
        r.DeployID = deployID;
        return r;
    }
    if (!deployid::isSafeDeployID(deployID)) return errorf("invalid deploy ID %q", deployID);
    if (ref == kRefDefault) {
        r.Ref = std::string(kRefDefault);
        r.DeployID = deployID;
        r.Dir = path::join(overlayDataDir, deployID, "opt-upper");
    } else if (ref.starts_with(kRefDefaultPrefix)) {
        std::string named = ref.substr(kRefDefaultPrefix.size());
        if (named.empty()) return errorf("default opt ref missing deploy ID");
        if (!deployid::isSafeDeployID(named)) return errorf("invalid default opt deploy ID %q", named);
        // The reference is reduced to plain default, and the deployment it named moves to
        // DeployID. Callers must therefore use the two fields together.
        r.Ref = std::string(kRefDefault);
        r.DeployID = named;
        r.Dir = path::join(overlayDataDir, named, "opt-upper");
    } else {
        if (!isSafeLayerID(ref)) return errorf("invalid opt layer ID %q", ref);
        r.Ref = ref;
        r.DeployID = deployID;
        r.Dir = path::join(overlayDataDir, "layer-" + ref, "opt");
    }
    // Covers all three forms above, as a second barrier behind the checks of the single names.
    TRY(ensureDirWithinRoot(overlayDataDir, r.Dir));
    return r;
}

// The upper is resolved first, so when both references are bad the caller sees the upper's error.
Result<OptRefsResolution> ResolveOptRefs(const std::string& deployID, const ResolveOptions& opts0, const Config& cfg) {
    ResolveOptions opts = opts0.withDefaults();
    OptRefsResolution out;
    out.Upper = TRY_WRAP(resolveOptRef(deployID, cfg.OptUpperRef(), true, opts.OverlayDataDir),
                         "failed to resolve opt upper: %w");
    out.Lower = TRY_WRAP(resolveOptRef(deployID, cfg.OptLowerRef(), false, opts.OverlayDataDir),
                         "failed to resolve opt lower: %w");
    return out;
}

// The config lies beside the checkout directory: for /a/b/checkout it is /a/b/config. A recorded
// time wins; if it is 0 or the config does not load, the modification time of the overlay data
// directory is used, or that of the checkout directory when the former is not found.
Result<Time> GetDeployTime(const std::string& checkoutDir, const std::string& overlayDataDir) {
    auto cfg = Load(path::join(path::dir(checkoutDir), "config"));
    if (!cfg) logger.warningf("failed to load deploy config: %v", cfg.error());
    if (cfg && cfg->Time != 0) return Time::fromUnix(cfg->Time);
    std::string dir = checkoutDir;
    auto exists = file::folderExists(overlayDataDir);
    if (exists && *exists) {
        dir = overlayDataDir;
    } else {
        logger.debugf("overlay data directory %s not found, using %s instead", overlayDataDir, checkoutDir);
    }
    return TRY_WRAP(utils::GetModifiedTime(dir), "failed to get modified time of %s: %w", dir);
}

// ---- layer references and layer directories ----

const std::vector<std::string>& sysOverlayDirs() {
    static const std::vector<std::string> dirs = {"etc", "opt", "usr"};
    return dirs;
}

// A deployment's own directories carry the suffix, as in d1/etc-upper, and its opt entry has the
// same form that resolveOptRef builds.
ModifyDirMap getDefaultModifyDirMap(const std::string& deployID) {
    ModifyDirMap m;
    for (const auto& d : sysOverlayDirs()) m[d] = path::join(std::string(paths::kOverlayDataDir), deployID, d + "-upper");
    return m;
}

// In a separate layer the names have no suffix: the etc of layer ID lies in layer-ID/etc.
ModifyDirMap getModifyDirMapWithID(const std::string& layerID) {
    ModifyDirMap m;
    for (const auto& d : sysOverlayDirs()) m[d] = path::join(std::string(paths::kOverlayDataDir), "layer-" + layerID, d);
    return m;
}

// Performs no validation, so the reference must have passed isValidLayerRef. None has no branch of
// its own and would be taken for a layer ID; callers have to handle it first.
ModifyDirMap getModifyDirMap(const std::string& ref, const std::string& deployID) {
    if (ref == kRefDefault) return getDefaultModifyDirMap(deployID);
    if (ref.starts_with(kRefDefaultPrefix)) return getDefaultModifyDirMap(ref.substr(kRefDefaultPrefix.size()));
    return getModifyDirMapWithID(ref);
}

// Plain default means the deployment that holds the reference. Naming the source deployment keeps
// it pointing at the same directories when another config takes it over; other references already
// do and are returned unchanged.
std::string qualifyDefaultRef(const std::string& ref, const std::string& sourceDeployID) {
    if (ref == kRefDefault) return std::string(kRefDefaultPrefix) + sourceDeployID;
    return ref;
}

Result<std::string> generateNewLayerID() { return generateNewLayerID(std::string(paths::kOverlayDataDir)); }

// Draws IDs until one has no entry in the data directory. Nothing is created, so two callers are
// kept apart only by the randomness of the ID until one of them makes the directory.
Result<std::string> generateNewLayerID(const std::string& overlayDataDir) {
    for (;;) {
        std::string id = TRY_WRAP(utils::GenerateRandHash(16), "failed to generate random hash: %w");
        std::string dir = path::join(overlayDataDir, "layer-" + id);
        struct stat st;
        if (::stat(dir.c_str(), &st) == 0) continue;
        if (errno == ENOENT) {
            // A dangling link still takes the name.
            if (::lstat(dir.c_str(), &st) == 0) continue;
            return id;
        }
        // The test cannot tell whether the ID is free (the data directory is unreadable, or no
        // directory at all): drawing again would never end.
        return errorf("failed to check layer directory %s: %w", dir, sysError("stat", dir, errno));
    }
}

}  // namespace vt::deploycfg
