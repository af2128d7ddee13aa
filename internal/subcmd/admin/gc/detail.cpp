/*
 * Describes a deployment as a deployDetail, from two sources. For the booted one the options of
 * the mounted /usr and /opt overlays are read back into layer references; for another one the
 * saved config is turned the opposite way, from references into directories. Both paths then add
 * the config fields, the marks and the resolved /opt layers. The show functions print the result,
 * while getBootedDeployConfig and loadBootedRealConfig give callers the references that are really
 * mounted.
 */
#include "internal/subcmd/admin/gc/detail.h"

#include <re2/re2.h>

#include "pkg/paths/paths.h"
#include "internal/subcmd/admin/engine/engine.h"
#include "internal/subcmd/admin/engine/logger.h"
#include "pkg/base/base.h"
#include "pkg/booted/booted.h"
#include "pkg/deployid/deployid.h"

namespace vt::admin {

namespace {

// The capture is the layer's name: ".../layer-abc/usr" gives "abc". The pattern is a static local,
// so it is compiled once, on first use.
const RE2& usrLayerPattern() {
    static const RE2 re("/layer-(.+?)/usr$");
    return re;
}
const RE2& optLayerPattern() {
    static const RE2 re("/layer-(.+?)/opt$");
    return re;
}

// The layer reference a modification directory stands for, or empty when it is neither a
// shared layer's nor a deployment's own directory.
std::string layerRefOfDir(const std::string& dir, const std::string& base, const RE2& layerRe,
                          const std::string& ownID) {
    std::string cleaned = path::clean(dir);
    std::string layerID;
    // A shared layer is recognised first; what is left can be a deployment's own upper directory
    // or no layer at all, such as a checkout.
    if (RE2::PartialMatch(cleaned, layerRe, &layerID)) return layerID;
    constexpr std::string_view kData = "/overlay/data/";
    size_t at = dir.find(kData);
    if (at != std::string::npos && dir.ends_with("/" + base + "-upper")) {
        std::string rest = dir.substr(at + kData.size());
        // The owner is the first path element after the data directory. With ownID "A",
        // ".../overlay/data/A/usr-upper" gives the plain default reference and
        // ".../overlay/data/B/usr-upper" the default prefix followed by "B".
        std::string owner = rest.substr(0, rest.find('/'));
        // Without an own ID there is nothing to compare with, so every owner is read as the
        // deployment itself.
        if (ownID.empty() || ownID == owner) return std::string(deploycfg::kRefDefault);
        return std::string(deploycfg::kRefDefaultPrefix) + owner;
    }
    return "";
}

// The overlays were mounted before the root was switched.
std::string cutBootRoot(std::string dir) {
    // Five characters are cut, not six, so the path keeps its leading slash: "/root/a/usr" becomes
    // "/a/usr". Paths such as "/rootfs/a" are untouched.
    if (dir.starts_with("/root/")) dir.erase(0, 5);
    return dir;
}

std::string dataDirOf(const std::string& id) { return path::join(paths::kOstreeDataDir, id); }
std::string overlayDirOf(const std::string& id) { return path::join(paths::kOverlayDataDir, id); }

// Looks the marks up by DataDeployID, so that field has to be set before the call.
void fillMarks(deployDetail& d) {
    d.IsRollbackBackup = isDeployRollbackBackup(d.DataDeployID);
    d.UpgradeFailed = isDeployUpgradeFailed(d.DataDeployID);
    d.MergeModification = isTriggeredMergeModification(d.DataDeployID);
    d.PendingClean = needPendingClean(d.DataDeployID);
}

// Saved references go to the Cfg fields and not to Upper and Lower, which hold what is mounted.
// The two can differ, and the printed detail shows both.
void fillFromConfig(deployDetail& d, const deploycfg::Config& cfg) {
    d.CfgUpper = cfg.Upper;
    d.CfgLower = cfg.Lower;
    d.CfgOptUpper = cfg.OptUpper;
    d.CfgOptLower = cfg.OptLower;
    d.Time = cfg.Time;
    d.ReplaceDeployID = cfg.Replace;
    d.OptSharedAcrossDeploys = cfg.OptSharedAcrossDeploys;
}

// The way back from layerRefOfDir for /usr: a default reference leads to "usr-upper" of ownID, a
// prefixed one to that of the named deployment, and "abc" to "layer-abc/usr". The caller has to
// sort out kRefNone first, since it would be taken for a layer's name here.
std::string layerUsrDir(const std::string& ref, const std::string& ownID) {
    if (ref == deploycfg::kRefDefault) return path::join(overlayDirOf(ownID), "usr-upper");
    if (ref.starts_with(deploycfg::kRefDefaultPrefix))
        return path::join(overlayDirOf(ref.substr(deploycfg::kRefDefaultPrefix.size())), "usr-upper");
    return path::join(paths::kOverlayDataDir, "layer-" + ref, "usr");
}

}  // namespace

std::string deployDetail::String() const {
    std::string out;
    auto line = [&](std::string_view label, const std::string& value) {
        out += label;
        out += ": ";
        out += value;
        out += '\n';
    };
    auto list = [&](std::string_view label, const std::vector<std::string>& values) {
        out += label;
        out += ":\n";
        for (const auto& v : values) out += "  - " + v + "\n";
    };
    auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
    // The mounted references are known for the booted deployment only. getDeployDetail leaves them
    // empty, and then these lines are left out instead of printed blank.
    if (!Upper.empty() && !Lower.empty()) {
        line("RealUpper", Upper);
        line("RealLower", Lower);
    }
    if (!OptUpper.empty() && !OptLower.empty()) {
        line("RealOptUpper", OptUpper);
        line("RealOptLower", OptLower);
    }
    line("CfgUpper", CfgUpper);
    line("CfgLower", CfgLower);
    line("CfgOptUpper", CfgOptUpper);
    line("CfgOptLower", CfgOptLower);
    line("OptUpperDir", OptUpperDir);
    list("OptLowerDirs", OptLowerDirs);
    line("OptResolveError", OptResolveError);
    line("UpperDir", UpperDir);
    list("LowerDirs", LowerDirs);
    line("WorkDir", WorkDir);
    line("DataDeployID", DataDeployID);
    line("SysDeployID", SysDeployID);
    line("ReplaceDeployID", ReplaceDeployID);
    line("Time", formatTime(vt::Time::fromUnix(this->Time), kRFC1123Z));
    line("IsBooted", flag(IsBooted));
    line("IsRollbackBackup", flag(IsRollbackBackup));
    line("UpgradeFailed", flag(UpgradeFailed));
    line("MergeModification", flag(MergeModification));
    line("PendingClean", flag(PendingClean));
    line("OptSharedAcrossDeploys", flag(OptSharedAcrossDeploys));
    return out;
}

// Works on the option strings alone, so it can be used without a mounted overlay. The last element
// of mountPoint picks the pattern and the expected "-upper" name, and anything but "usr" or "opt"
// is an error.
Result<overlayMountInfo> resolveOverlayLayerIDs(const std::string& mountPoint, const std::string& ownDeployID,
                                                const std::vector<std::string>& options) {
    overlayMountInfo info;
    for (const auto& o : options) {
        // The offsets are the lengths of the keys, 9 for "upperdir=" and "lowerdir=" and 8 for
        // "workdir=". If a key is repeated, the last value wins.
        if (o.starts_with("upperdir=")) info.UpperDir = o.substr(9);
        else if (o.starts_with("lowerdir=")) info.LowerDirRaw = o.substr(9);
        else if (o.starts_with("workdir=")) info.WorkDir = o.substr(8);
    }
    logger().debugf("%s overlay: Upper dir: %s, Lower dir: %s, Work dir: %s", mountPoint, info.UpperDir,
                    info.LowerDirRaw, info.WorkDir);
    std::string base = path::base(mountPoint);
    const RE2* re = nullptr;
    if (base == "usr") re = &usrLayerPattern();
    else if (base == "opt") re = &optLayerPattern();
    else return errorf("unsupported mount point: %s", mountPoint);

    info.Upper = layerRefOfDir(info.UpperDir, base, *re, ownDeployID);
    // An upper directory that cannot be named is an error, whereas an unknown lower one just
    // becomes kRefNone: an overlay may well have no extra layer below, but its writable layer must
    // be known.
    if (info.Upper.empty()) return errorf("unable to determine the upper value for %s overlay", mountPoint);
    if (info.Upper == deploycfg::kRefNone) return errorf("the upper value for %s overlay is none", mountPoint);

    // The topmost lower directory is the leftmost, and an extra layer sits there.
    // ".../layer-abc/usr:.../checkout/usr" gives "abc"; when the list starts with the checkout, no
    // layer matches and Lower ends as kRefNone.
    std::string first(strings::split(info.LowerDirRaw, ':').front());
    info.LowerDir = path::clean(first);
    logger().debugf("%s overlay: First lower dir: %s", mountPoint, info.LowerDir);
    info.Lower = first.empty() ? "" : layerRefOfDir(info.LowerDir, base, *re, ownDeployID);
    if (info.Lower.empty()) info.Lower = std::string(deploycfg::kRefNone);
    return info;
}

Result<overlayMountInfo> parseOverlayMountOptions(const std::string& mountPoint, const std::string& ownDeployID) {
    auto opts = TRY_WRAP(booted::GetOverlayOptions(mountPoint), "failed to get overlay options: %w");
    return resolveOverlayLayerIDs(mountPoint, ownDeployID, opts);
}

// Needs DataDeployID and SysDeployID. A failure is kept as text in the detail and not returned, so
// one unresolvable /opt layer does not hide everything else.
void fillOptResolveDetail(deployDetail& d, const deploycfg::Config& cfg) {
    auto res = deploycfg::ResolveOptRefs(d.DataDeployID, {}, cfg);
    if (!res) {
        d.OptResolveError = res.error().text();
        return;
    }
    d.OptUpperDir = res->Upper.Dir;
    d.OptLowerDirs.clear();
    if (!res->Lower.Dir.empty()) d.OptLowerDirs.push_back(res->Lower.Dir);
    // Lower directories are listed from the top down, as overlayfs takes them: the extra layer if
    // there is one, then the data checkout, then the system deployment.
    d.OptLowerDirs.push_back(path::join(dataDirOf(d.DataDeployID), kCheckoutName, "opt"));
    d.OptLowerDirs.push_back(path::join(kSystemDeployDir, d.SysDeployID, "opt"));
}

Result<deployDetail> getBootedDeployDetail(RefsOnly refsOnly) {
    deployDetail d;
    // The own ID tells the deployment's own layers ("default") from another deployment's
    // ("default:<ID>"), for /usr as for /opt: a /usr layer of another deployment read as
    // "default" would leave that deployment's layers unprotected from the collection.
    std::string bootedID = TRY_WRAP(booted::GetBootedDataDeployID(), "failed to get booted data deploy ID: %w");
    overlayMountInfo usr = TRY(parseOverlayMountOptions("/usr", bootedID));
    d.Upper = usr.Upper;
    d.Lower = usr.Lower;
    overlayMountInfo opt =
        TRY_WRAP(parseOverlayMountOptions("/opt", bootedID), "failed to parse /opt overlay mount options: %w");
    d.OptUpper = opt.Upper;
    d.OptLower = opt.Lower;
    // The references come from the mounts alone, so a caller that wants no more still gets them
    // when the parent file or the config cannot be read. The remaining fields, DataDeployID
    // included, stay unset.
    if (refsOnly == RefsOnly::Yes) return d;

    d.UpperDir = cutBootRoot(path::clean(usr.UpperDir));
    for (auto l : strings::split(usr.LowerDirRaw, ':')) d.LowerDirs.push_back(cutBootRoot(std::string(l)));
    d.WorkDir = cutBootRoot(path::clean(usr.WorkDir));
    constexpr std::string_view kCheckoutUsr = "/checkout/usr";
    for (const auto& l : d.LowerDirs) {
        // The ID is the directory above the checkout: ".../A/checkout/usr" loses its suffix and
        // the last element left is "A". An extra layer ahead of it in the list does not end this
        // way and is passed over.
        if (l.ends_with(kCheckoutUsr)) {
            d.DataDeployID = path::base(l.substr(0, l.size() - kCheckoutUsr.size()));
            break;
        }
    }
    std::string dir = dataDirOf(d.DataDeployID);
    d.SysDeployID = TRY_WRAP(deployid::ReadOstreeParentFile(path::join(dir, kCheckoutName)),
                             "failed to read ostree parent file: %w");
    deploycfg::Config cfg =
        TRY_WRAP(deploycfg::Load(path::join(dir, kConfigName)), "failed to load deploy config: %w");
    fillFromConfig(d, cfg);
    // The /opt directories are to be resolved from what is mounted, so a copy of the config gets
    // the live references. The Cfg fields were filled before from the untouched one.
    deploycfg::Config live = cfg;
    live.Upper = d.Upper;
    live.Lower = d.Lower;
    live.OptUpper = d.OptUpper;
    live.OptLower = d.OptLower;
    fillOptResolveDetail(d, live);
    d.IsBooted = true;
    fillMarks(d);
    return d;
}

// Accepts a position in the status list or a deploy ID. bootedID serves just to set IsBooted; even
// for the booted deployment the directories come from the saved config here, not from the mounts.
Result<deployDetail> getDeployDetail(const std::string& selector, const std::string& bootedID) {
    std::string id;
    if (auto pos = parseDecimal(selector)) {
        auto list = TRY_WRAP(deployid::ReadStatusList(std::string(paths::kStatusListFile)),
                             "failed to read admin status: %w");
        // With two deployments 0 and 1 are accepted, while 2 and -1 give the error. The sign is
        // tested before the cast to an unsigned type.
        if (*pos < 0 || static_cast<uint64_t>(*pos) >= list.deployIDs.size()) return errorf("index out of range");
        id = list.deployIDs[static_cast<size_t>(*pos)];
    } else if (deployid::isValidDeployID(selector)) {
        id = selector;
    } else {
        // The selector becomes part of a path: nothing but an ID may reach it.
        return errorf("invalid deploy selector %q", selector);
    }
    deployDetail d;
    d.DataDeployID = id;
    std::string dir = dataDirOf(id);
    d.SysDeployID = TRY_WRAP(deployid::ReadOstreeParentFile(path::join(dir, kCheckoutName)),
                             "failed to read ostree parent file: %w");
    deploycfg::Config cfg =
        TRY_WRAP(deploycfg::Load(path::join(dir, kConfigName)), "failed to load deploy config: %w");
    d.UpperDir = cfg.Upper == deploycfg::kRefDefault ? path::join(overlayDirOf(id), "usr-upper")
                                                     : path::join(paths::kOverlayDataDir, "layer-" + cfg.Upper, "usr");
    // The same order from the top down as in fillOptResolveDetail; the extra layer is simply
    // absent when the config names none.
    if (cfg.Lower != deploycfg::kRefNone) d.LowerDirs.push_back(layerUsrDir(cfg.Lower, id));
    d.LowerDirs.push_back(path::join(dir, kCheckoutName, "usr"));
    d.LowerDirs.push_back(path::join(kSystemDeployDir, d.SysDeployID, "usr"));
    d.WorkDir = path::join(overlayDirOf(id), "usr-work");
    fillFromConfig(d, cfg);
    d.IsBooted = id == bootedID;
    fillMarks(d);
    // Has to follow the reading of the parent file, since the last /opt directory is built from
    // SysDeployID.
    fillOptResolveDetail(d, cfg);
    return d;
}

Result<void> showBootedDeployDetail() {
    deployDetail d = TRY_WRAP(getBootedDeployDetail(RefsOnly::No), "failed to get booted deploy detail: %w");
    printOut("Booted deploy detail:\n%v\n", d.String());
    return {};
}

Result<void> showDeployDetail(const std::string& selector) {
    std::string bootedID = TRY_WRAP(booted::GetBootedDataDeployID(), "failed to get booted data deploy ID: %w");
    deployDetail d = TRY_WRAP(getDeployDetail(selector, bootedID), "failed to get deploy detail: %w");
    printOut("Deploy detail:\n%v\n", d.String());
    return {};
}

Result<void> showExpiredDeployDetail() {
    auto list = TRY_WRAP(deployid::ReadStatusList(std::string(paths::kStatusListFile)), "failed to read admin status: %w");
    // An empty ID means that nothing has expired. It is reported as such, before getDeployDetail
    // could reject it as an invalid selector.
    if (list.expiredID.empty()) return errorf("no expired deploy");
    std::string bootedID = TRY_WRAP(booted::GetBootedDataDeployID(), "failed to get booted data deploy ID: %w");
    deployDetail d = TRY_WRAP(getDeployDetail(list.expiredID, bootedID), "failed to get expired deploy detail: %w");
    printOut("Expired deploy detail:\n%v\n", d.String());
    return {};
}

// Prints as it goes, so an error midway leaves the earlier details on the output. The booted
// deployment is shown from its mounts first, and again from its config if the status list holds
// it.
Result<void> showAllDeployDetails() {
    deployDetail booted = TRY_WRAP(getBootedDeployDetail(RefsOnly::No), "failed to get booted deploy detail: %w");
    printOut("Booted deploy detail:\n%v\n", booted.String());
    auto list = TRY_WRAP(deployid::ReadStatusList(std::string(paths::kStatusListFile)), "failed to read admin status: %w");
    for (size_t i = 0; i < list.deployIDs.size(); ++i) {
        deployDetail d =
            TRY_WRAP(getDeployDetail(list.deployIDs[i], booted.DataDeployID), "failed to get deploy detail: %w");
        // The printed index is the position in the status list, the same number showDeployDetail
        // takes as a selector.
        printOut("Deploy index %d detail:\n%v\n", i, d.String());
    }
    if (!list.expiredID.empty()) {
        deployDetail d = TRY_WRAP(getDeployDetail(list.expiredID, booted.DataDeployID),
                                  "failed to get expired deploy detail: %w");
        printOut("Expired deploy detail:\n%v\n", d.String());
    }
    return {};
}

// The fields are listed by hand, so a new field of deployConfig stays out of formatted output
// until it is added here.
FmtValue toFmt(const deployConfig& c) {
    return FmtRecordBuilder("deployConfig")
        .add("Upper", c.Upper)
        .add("Lower", c.Lower)
        .add("OptUpper", c.OptUpper)
        .add("OptLower", c.OptLower)
        .add("Replace", c.Replace)
        .add("OptSharedAcrossDeploys", c.OptSharedAcrossDeploys)
        .value();
}

Result<deployConfig> getBootedDeployConfig() {
    deployDetail d = TRY_WRAP(getBootedDeployDetail(RefsOnly::No), "failed to get booted deploy detail: %w");
    // Mixes live references with the saved Replace and sharing flag, which the mounts cannot tell.
    // The values are matched by position and most are strings, so a wrong order would compile
    // unnoticed.
    return deployConfig{d.Upper, d.Lower, d.OptUpper, d.OptLower, d.ReplaceDeployID, d.OptSharedAcrossDeploys};
}

// Gives the saved config with its four references replaced by the mounted ones: if "default" was
// saved and layer "abc" is mounted as upper, Upper comes back as "abc". Empty only when the config
// cannot be loaded.
std::optional<deploycfg::Config> loadBootedRealConfig(const std::string& bootedID) {
    auto cfg = deploycfg::Load(path::join(dataDirOf(bootedID), kConfigName));
    if (!cfg) {
        logger().warningf("failed to load booted deploy config: %v", cfg.error());
        return std::nullopt;
    }
    auto live = getBootedDeployDetail(RefsOnly::Yes);
    if (!live) {
        logger().warningf("failed to get booted deploy detail: %v", live.error());
        // Without readable mounts the saved references are the best knowledge left, so they are
        // returned unchanged after the warning.
        return *cfg;
    }
    cfg->Upper = live->Upper;
    cfg->Lower = live->Lower;
    cfg->OptUpper = live->OptUpper;
    cfg->OptLower = live->OptLower;
    logger().debugf("Booted real config: %+v", *cfg);
    return *cfg;
}

}  // namespace vt::admin
