/*
 * Prints two views of the overlay directories. The per-deployment view turns upper and lower refs
 * into directory tables, corrects their opt entries and prints them; the booted deployment comes
 * first, with its live refs, because its ID is needed to load the details of the others. The
 * grouped view joins the reference tables of collectOverlayDirRefs with a listing of the overlay
 * data directory, so directories on disk without a user show up too. Failing to load a listed
 * deployment ends the report, while a failure on opt refs or on the expired deployment's detail
 * only logs a warning.
 */
#include "internal/subcmd/admin/gc/modified.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "pkg/paths/paths.h"
#include "internal/subcmd/admin/engine/engine.h"
#include "internal/subcmd/admin/engine/logger.h"
#include "internal/subcmd/admin/gc/cascade.h"
#include "pkg/base/base.h"
#include "pkg/deployid/deployid.h"
#include "pkg/executil/executil.h"
#include "pkg/file/file.h"

namespace vt::admin {

namespace {

// Follows links, so a link whose target is gone counts as not existing, as does a path on which
// stat fails for another reason.
bool exists(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

constexpr std::string_view kDuProgram = "du";

// The work directories are included so that the scan does not report them as unrecognized.
const std::vector<std::string> kKnownDeploySubDirs = {"usr-upper", "etc-upper", "opt-upper", "var-upper",
                                                      "usr-work",  "etc-work",  "opt-work",  "var-work"};
const std::vector<std::string> kKnownLayerSubDirs = {"etc", "opt", "usr"};

bool known(const std::vector<std::string>& names, const std::string& n) {
    return std::find(names.begin(), names.end(), n) != names.end();
}

}  // namespace

// du -sh prints the size and then the path, so the first field is the answer: `12M /x` gives
// `12M`. du can exit with an error, for instance over a subdirectory it may not read, and still
// print a total; output left in `out` by a failed run is therefore used, marked as `≈12M`. An
// empty path or no output gives 0.
std::string getDirSize(const std::string& p) {
    if (p.empty()) return "0";
    std::string out;
    executil::Cmd cmd{.path = std::string(kDuProgram), .args = {"-sh", path::operand(p)}};
    auto r = executil::getOutput(cmd, out);
    if (r) out = *r;
    auto f = strings::fields(out);
    if (f.empty()) return "0";
    return (r ? "" : "≈") + std::string(f.front());
}

void printModifiedDirMap(const ModifyDirTable& table) {
    if (!table || table->empty()) {
        printOut("  (none)\n");
        return;
    }
    // Walking the fixed name list rather than the table gives each report the same order and a
    // `(none)` line for a name the table lacks. An entry under a name outside that list is not
    // printed.
    for (const auto& name : deploycfg::sysOverlayDirs()) {
        auto it = table->find(name);
        if (it == table->end()) {
            printOut("  - %s: (none)\n", name);
        } else if (!exists(it->second)) {
            printOut("  - %s: %s %s\n", name, it->second, "(not exist)");
        } else {
            printOut("  - %s: %s (size: %s)\n", name, it->second, getDirSize(it->second));
        }
    }
}

ModifiedDirTables getDeployModifiedDirs(const std::string& deployID, const std::string& upper,
                                        const std::string& lower) {
    ModifiedDirTables t;
    t.upper = deploycfg::getModifyDirMap(upper, deployID);
    // Without a lower ref the table stays unset rather than empty, so callers must test it before
    // use.
    if (lower != deploycfg::kRefNone) t.lower = deploycfg::getModifyDirMap(lower, deployID);
    return t;
}

// /opt can have refs of its own, so the opt entry in each plain table is replaced by the resolved
// directory, or erased when there is none.
Result<ModifiedDirTables> getOptAwareModifiedDirs(const std::string& deployID, const deploycfg::Config& refs) {
    ModifiedDirTables t = getDeployModifiedDirs(deployID, refs.Upper, refs.Lower);
    // Just these four refs are passed on, which keeps other settings in `refs` from influencing
    // the resolution.
    deploycfg::Config only;
    only.Upper = refs.Upper;
    only.Lower = refs.Lower;
    only.OptUpper = refs.OptUpper;
    only.OptLower = refs.OptLower;
    auto res = TRY_WRAP(deploycfg::ResolveOptRefs(deployID, {}, only), "failed to resolve opt refs: %w");
    if (t.upper) {
        if (res.Upper.Dir.empty()) t.upper->erase("opt");
        else (*t.upper)["opt"] = res.Upper.Dir;
    }
    if (res.Lower.Ref == deploycfg::kRefNone || res.Lower.Dir.empty()) {
        if (t.lower) t.lower->erase("opt");
    } else {
        // An opt lower layer can exist without a general one: with Lower set to none and an opt
        // lower directory resolved, the table is created here and holds opt alone.
        if (!t.lower) t.lower.emplace();
        (*t.lower)["opt"] = res.Lower.Dir;
    }
    return t;
}

void showDeployModifiedDirs(const deployDetail& d, const std::string& label, LiveRefs live) {
    deploycfg::Config refs;
    if (live == LiveRefs::Yes) {
        refs.Upper = d.Upper;
        refs.Lower = d.Lower;
        refs.OptUpper = d.OptUpper;
        refs.OptLower = d.OptLower;
    } else {
        refs.Upper = d.CfgUpper;
        refs.Lower = d.CfgLower;
        refs.OptUpper = d.CfgOptUpper;
        refs.OptLower = d.CfgOptLower;
    }
    // When the lookup fails both tables stay unset and print as `(none)`; the warning is what
    // tells this from a deployment that has no layers.
    ModifiedDirTables t;
    if (auto r = getOptAwareModifiedDirs(d.DataDeployID, refs)) t = *r;
    else logger().warningf("failed to get opt-aware modify dirs for %s: %v", label, r.error());
    printOut("upper modify dirs:\n");
    printModifiedDirMap(t.upper);
    printOut("lower modify dirs:\n");
    printModifiedDirMap(t.lower);
    printOut("\n");
}

void printOverlayDirLine(const std::string& p, size_t users) {
    if (!exists(p)) printOut("  - %s (not exist, refs: %d)\n", p, users);
    else printOut("  - %s (size: %s, refs: %d)\n", p, getDirSize(p), users);
}

// Inverts the reference tables into a directory list per user, classifies what is on disk, then
// prints. A directory used by two deployments is recorded for both and shows `refs: 2` each time.
Result<void> showModifiedDirsByGroup(const std::vector<interfaces::DeployInfo>& list, const std::string& expiredID) {
    overlayDirRefs refs = TRY_WRAP(collectOverlayDirRefs(), "failed to collect overlay dir refs: %w");
    const std::string dataDir(paths::kOverlayDataDir);
    std::map<std::string, size_t> users;                     // directory -> number of users
    std::map<std::string, std::vector<std::string>> byUser;  // user -> directories
    auto record = [&](const std::string& p, const std::set<std::string>& who) {
        users[p] = who.size();
        for (const auto& u : who) byUser[u].push_back(p);
    };
    // Work directories are overlayfs scratch space, so used ones are left out of the groups. An
    // unreferenced one still appears as unused through the scan below.
    for (const auto& [owner, subs] : refs.deploys.table())
        for (const auto& [sub, who] : subs)
            if (!sub.ends_with("-work") && !who.empty()) record(path::join(dataDir, owner, sub), who);
    for (const auto& [layer, subs] : refs.layers.table())
        for (const auto& [sub, who] : subs)
            if (!who.empty()) record(path::join(dataDir, "layer-" + layer, sub), who);

    auto entries = TRY_WRAP(file::readDir(dataDir), "failed to read overlay data dir: %w");
    std::vector<std::string> unused, unrecognized;
    // `ownerName` is the key in the reference table, which for a layer differs from the directory
    // name. An owner that cannot be read adds no lines, and neither do plain files in it.
    auto classifySubs = [&](const std::string& owner, const std::string& ownerName,
                            const std::vector<std::string>& knownNames, const subDirRefs& table) {
        auto subs = file::readDir(owner);
        if (!subs) return;
        for (const auto& s : *subs) {
            if (!s.isDir()) continue;
            std::string p = path::join(owner, s.name);
            // Suffixes are tested before names: `usr-upper.trash` is unused whatever the tables
            // say, and `usr-upper.bak` goes in neither list.
            if (s.name.ends_with(".trash")) unused.push_back(p);
            else if (s.name.ends_with(".bak")) continue;
            else if (known(knownNames, s.name)) {
                if (table.refs(ownerName, s.name).empty()) unused.push_back(p);
            } else {
                unrecognized.push_back(p);
            }
        }
    };
    // A `.trash` or `.bak` entry is settled here without looking inside. The prefix `layer-` has
    // six characters, so `layer-abc` is looked up as `abc`. Any other directory that is not a
    // deploy ID counts as unused; the unrecognized list is for subdirectories only.
    for (const auto& e : entries) {
        if (!e.isDir()) continue;
        std::string p = path::join(dataDir, e.name);
        if (e.name.ends_with(".trash")) unused.push_back(p);
        else if (e.name.ends_with(".bak")) continue;
        else if (deployid::isValidDeployID(e.name)) classifySubs(p, e.name, kKnownDeploySubDirs, refs.deploys);
        else if (e.name.starts_with("layer-")) classifySubs(p, e.name.substr(6), kKnownLayerSubDirs, refs.layers);
        else unused.push_back(p);
    }

    auto printDirs = [&](const std::string& user) {
        auto dirs = byUser[user];
        std::sort(dirs.begin(), dirs.end());
        for (const auto& d : dirs) printOverlayDirLine(d, users[d]);
    };
    printOut("Overlay data directories by deploy:\n");
    for (size_t i = 0; i < list.size(); ++i) {
        const auto& d = list[i];
        auto it = byUser.find(d.DataDeployID);
        // A deployment that uses no recorded directory gets no heading at all.
        if (it == byUser.end() || it->second.empty()) continue;
        if (i != 0) printOut("\n");
        printOut("%sDeploy %d %s%s:\n", d.IsBooted ? " * " : "   ", d.Index, d.DataDeployID, d.Hidden ? " (hidden)" : "");
        printDirs(d.DataDeployID);
    }
    if (!expiredID.empty()) {
        auto it = byUser.find(expiredID);
        if (it != byUser.end() && !it->second.empty()) {
            printOut("\nExpired deploy %s:\n", expiredID);
            printDirs(expiredID);
        }
    }
    printOut("\n");
    std::sort(unused.begin(), unused.end());
    std::sort(unrecognized.begin(), unrecognized.end());
    if (!unused.empty()) {
        printOut("Unused directories:\n");
        for (const auto& p : unused) printOverlayDirLine(p, 0);
        printOut("\n");
    }
    if (!unrecognized.empty()) {
        printOut("Unrecognized directories:\n");
        for (const auto& p : unrecognized) printOverlayDirLine(p, 0);
        printOut("\n");
    }
    return {};
}

Result<void> showModifiedDirsInfo() {
    deployDetail booted = TRY_WRAP(getBootedDeployDetail(RefsOnly::No), "failed to get booted deploy detail: %w");
    printOut("Booted deploy %s:\n", booted.DataDeployID);
    showDeployModifiedDirs(booted, "booted deploy " + booted.DataDeployID, LiveRefs::Yes);
    AdminStatus st =
        TRY_WRAP(getAdminStatus(std::string(kPersistentRoot), AddHiddenBooted::Yes), "failed to read admin status: %w");
    // The booted deployment can appear again in this loop, now with its configured refs, so the
    // two blocks can differ when the configuration no longer matches what is mounted.
    for (const auto& info : st.deploys) {
        deployDetail d = TRY_WRAP(getDeployDetail(info.DataDeployID, booted.DataDeployID),
                                  "failed to get deploy detail: %w");
        printOut("%s Deploy %d %s%s:\n", info.IsBooted ? " *" : "  ", info.Index, info.DataDeployID,
                 info.Hidden ? " (hidden)" : "");
        showDeployModifiedDirs(d, info.DataDeployID, LiveRefs::No);
    }
    if (!st.expiredID.empty()) {
        auto d = getDeployDetail(st.expiredID, booted.DataDeployID);
        if (!d) {
            logger().warningf("failed to get expired deploy %s detail: %v", st.expiredID, d.error());
        } else {
            printOut("Expired deploy %s:\n", st.expiredID);
            showDeployModifiedDirs(*d, "expired deploy " + st.expiredID, LiveRefs::No);
        }
    }
    return showModifiedDirsByGroup(st.deploys, st.expiredID);
}

}  // namespace vt::admin
