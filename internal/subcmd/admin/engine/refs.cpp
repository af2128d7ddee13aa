/*
 * Creates and deletes the ostree refs that hold the commits of listed deployments in the data and
 * the system repository. A status-list update takes the lowest free major number, writes a ref for
 * each deployment under it with createDeployRefs, and afterwards drops the other majors with
 * cleanDeployRefs. Errors while creating refs go back to the caller, who can undo a half-written
 * generation with deleteDeployRefs. A ref that cannot be deleted only causes a warning, so the
 * rest of the cleanup goes on.
 */
#include "internal/subcmd/admin/engine/refs.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include <re2/re2.h>

#include "internal/subcmd/admin/engine/logger.h"
#include "internal/subcmd/admin/engine/paths.h"
#include "pkg/base/path.h"
#include "pkg/base/strings.h"
#include "pkg/file/file.h"
#include "pkg/ostree/lib.h"
#include "pkg/ostree/ostree.h"
#include "pkg/booted/booted.h"
#include "pkg/deployid/deployid.h"

namespace vt::admin {

namespace {

constexpr std::string_view kDeployRefPrefix = "deployment";
// The base-name file is written by the installer; a few hundred bytes at most.
constexpr size_t kBaseNameCap = 4096;

// The string is built once and lives as long as the program, so deleteDeployRefs may keep pointers
// to it in its loop.
const std::string& dataRepo() {
    static const std::string r(kDataRepo);
    return r;
}
const std::string& systemRepo() {
    static const std::string r(kSystemRepo);
    return r;
}

// Major 3 gives "deployment/3", which serves both as the stem of new ref names and as the prefix
// under which a whole generation is deleted.
std::string majorRef(int major) { return sprintf("%s/%d", kDeployRefPrefix, major); }

Result<void> createRef(const std::string& repo, const std::string& commit, const std::string& ref) {
    if (auto r = ostree::lib::CreateRefForce(repo, commit, ref); !r)
        return errorf("failed to create ref %s in repo %s: %w", ref, repo, r.error());
    return ok();
}

// The system commit of the checkout at `checkout`.
Result<void> createSystemRefFromCheckout(const std::string& checkout, const std::string& ref) {
    // The checkout records the system deploy ID it was built on; only the commit part of that ID
    // goes into the ref.
    std::string sysID =
        TRY_WRAP(deployid::ReadOstreeParentFile(checkout), "failed to get system deploy ID from %s: %w", checkout);
    auto parts = TRY_WRAP(deployid::SplitDeployID(sysID), "failed to split system deploy ID %s: %w", sysID);
    return createRef(systemRepo(), parts.commitID, ref);
}

void deleteRef(const std::string& repo, const std::string& ref) {
    logger().debugf("Deleting ref %s in repo %s", ref, repo);
    if (auto r = ostree::lib::DeleteRefs(repo, {ref}); !r)
        logger().warningf("Failed to delete ref %s in repo %s: %v", ref, repo, r.error());
}

Result<std::string> readBaseName() {
    struct stat st;
    std::string p(kBaseNameFile);
    if (::stat(p.c_str(), &st) != 0) return sysErr("stat", p);
    // Type and size are checked before the read, so a directory or an oversized file is refused
    // without loading it; exactly 4096 bytes still pass.
    if (!S_ISREG(st.st_mode)) return errorf("%s is not a regular file", p);
    if (static_cast<size_t>(st.st_size) > kBaseNameCap) return errorf("%s is larger than %d bytes", p, kBaseNameCap);
    return TRY(file::readFile(p));
}

}  // namespace

// Walks the ascending numbers while they match the next expected one and stops at the first gap:
// {0, 2} gives 1, {1} gives 0, {0, 1} gives 2 and an empty list gives 0. Numbers below the
// expected one, such as duplicates, are skipped. Unsorted input would give a wrong gap.
int nextDeployRefMajorAux(const std::vector<int>& sorted) {
    int want = 0;
    for (int n : sorted) {
        if (n < want) continue;
        if (n > want) return want;
        ++want;
    }
    return want;
}

Result<std::vector<int>> listDeployMajorNumbers(const std::string& repo) {
    auto refs = TRY_WRAP(ostree::lib::ListRefs(repo, std::string(kDeployRefPrefix)),
                         "failed to list refs: %w");
    std::set<int> majors;
    for (const auto& name : refs) {
        auto parts = strings::split(name, '/');
        // A name needs something after the number: "deployment/7" has two parts and does not
        // count.
        if (parts.size() < 3) continue;
        std::string_view num = parts[1];
        // At most nine digits, so the largest value, 999999999, fits an int and std::stoi cannot
        // throw.
        if (num.empty() || num.size() > 9 || !std::all_of(num.begin(), num.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        majors.insert(std::stoi(std::string(num)));
    }
    // The set has merged refs of one generation ("deployment/1/0" and "deployment/1/expired" give
    // a single 1) and put the numbers in the ascending order that nextDeployRefMajorAux needs.
    return std::vector<int>(majors.begin(), majors.end());
}

Result<int> nextDeployRefMajor(const std::string& repo) {
    auto majors = TRY_WRAP(listDeployMajorNumbers(repo), "failed to list deploy major numbers: %w");
    logger().debugf("Deploy major numbers: %v", majors);
    return nextDeployRefMajorAux(majors);
}

Result<void> createRefPair(const std::string& id, const std::string& ref) {
    auto parts = TRY_WRAP(deployid::SplitDeployID(id), "failed to split data deploy ID %s: %w", id);
    // The data ref is written first and stays if the system ref then fails; removing it is left to
    // the caller.
    TRY(createRef(dataRepo(), parts.commitID, ref));
    return createSystemRefFromCheckout(path::join(kDataDir, id, kCheckoutName), ref);
}

Result<void> createDeployRefs(const std::string& pendingPath, int major) {
    std::string content = TRY_WRAP(file::readFile(pendingPath), "failed to read temp status list: %w");
    deployid::StatusList list = TRY_WRAP(deployid::ParseStatusList(content), "failed to parse status list: %w");
    std::string base = majorRef(major);
    // The last part of the name is the position in the list, so the first deployment of major 3
    // gets "deployment/3/0".
    for (size_t i = 0; i < list.deployIDs.size(); ++i) {
        std::string ref = sprintf("%s/%d", base, i);
        TRY_WRAP(createRefPair(list.deployIDs[i], ref), "failed to create ref pair %s for %s: %w", ref, list.deployIDs[i]);
    }
    if (!list.expiredID.empty()) {
        std::string ref = sprintf("%s/expired", base);
        TRY_WRAP(createRefPair(list.expiredID, ref), "failed to create ref pair %s for %s: %w", ref, list.expiredID);
    }
    std::string booted = TRY_WRAP(booted::GetBootedDataDeployID(), "failed to get booted data deploy ID: %w");
    // Only deployIDs is searched, so a booted deployment that is the expired one gets a booted ref
    // as well.
    for (size_t j = 0; j < list.deployIDs.size(); ++j) {
        if (list.deployIDs[j] == booted) {
            logger().debugf("Booted deploy %s is already protected by ref %s/%d, skip creating booted ref", booted, base, j);
            return ok();
        }
    }
    std::string ref = sprintf("%s/booted", base);
    auto parts = TRY_WRAP(deployid::SplitDeployID(booted), "failed to split booted data deploy ID %s: %w", booted);
    TRY(createRef(dataRepo(), parts.commitID, ref));
    std::string dir = TRY_WRAP(booted::GetBootedDataCheckoutDir(), "failed to get booted root upper dir: %w");
    // The booted path may carry the boot environment prefix with the chroot prefix behind it; they
    // are removed in that order, each at most once, before the path is looked up.
    if (dir.starts_with(kBootEnvRootPrefix)) dir.erase(0, kBootEnvRootPrefix.size());
    if (dir.starts_with(kChrootTargetPrefix)) dir.erase(0, kChrootTargetPrefix.size());
    logger().debug(std::source_location::current(), "Booted data checkout dir:", dir);
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) {
        logger().warningf("Booted data checkout dir %s does not exist", dir);
        // Falls back to the usual checkout place of the booted ID, so that the system commit can
        // still be read.
        dir = path::join(kDataDir, booted, kCheckoutName);
    }
    return createSystemRefFromCheckout(dir, ref);
}

void deleteDeployRefs(int major) {
    std::string ref = majorRef(major);
    for (const std::string* repo : {&dataRepo(), &systemRepo()}) {
        if (auto r = ostree::lib::DeleteRefs(*repo, {ref}); !r)
            logger().warningf("Failed to delete ref %s in repo %s: %v", ref, *repo, r.error());
    }
}

void cleanDeployRefs(int major) {
    if (auto r = cleanRepoDeployRefs(dataRepo(), major, RepoKind::Data); !r)
        logger().warningf("Failed to remove other data deploy refs: %v", r.error());
    if (auto r = cleanRepoDeployRefs(systemRepo(), major, RepoKind::System); !r)
        logger().warningf("Failed to remove other system deploy refs: %v", r.error());
}

Result<void> cleanRepoDeployRefs(const std::string& repo, int keepMajor, RepoKind kind) {
    // If listing fails, the function returns here and the deprecated refs are not touched either.
    auto majors = TRY_WRAP(listDeployMajorNumbers(repo), "failed to list deploy major numbers: %w");
    for (int n : majors)
        if (n != keepMajor) deleteRef(repo, majorRef(n));
    cleanDeprecatedRefs(repo, kind);
    return ok();
}

void cleanDeprecatedRefs(const std::string& repo, RepoKind kind) {
    // Matches names of exactly three numbers: "ostree/1/2/3" goes, while "ostree/1/2/x" and
    // "ostree/keep" stay.
    static const RE2 deprecated(R"(^ostree\/\d+\/\d+\/\d+$)");
    if (auto refs = ostree::lib::ListRefs(repo, "ostree"); !refs) {
        logger().warningf("Failed to get refs with prefix ostree: %v", refs.error());
    } else {
        for (const auto& name : *refs)
            if (RE2::FullMatch(name, deprecated)) deleteRef(repo, name);
    }
    // The base name concerns the system repository alone, so the data repository is finished here.
    if (kind == RepoKind::Data) {
        for (const char* name : {"deb-ostree/main", "deb-ostree/pkg", "deb-ostree/last-applied"}) deleteRef(repo, name);
        return;
    }
    auto text = readBaseName();
    if (!text) {
        logger().warningf("Failed to read base-name file: %v", text.error());
        return;
    }
    std::string baseName(strings::trimSpace(*text));
    logger().debugf("Base name: %s", baseName);
    auto segments = strings::split(baseName, '/');
    // Empty leading segments would make the prefix name every ref of the repository, and a
    // leading "-" would reach the ostree program as an option.
    if (segments.size() != 4 || segments[0].empty() || segments[1].empty() || segments[0].starts_with('-')) {
        logger().warningf("Base name %s is invalid, expected 4 segments", baseName);
        return;
    }
    std::string prefix = std::string(segments[0]) + "/" + std::string(segments[1]);
    // Base name "a/b/c/d" gives the prefix "a/b", looked up among the local refs and as
    // "default:a/b" among those of the remote "default". A failed lookup of one does not stop the
    // other.
    for (const std::string& p : {prefix, "default:" + prefix}) {
        auto refs = ostree::lib::ListRefs(repo, p);
        if (!refs) {
            logger().warningf("Failed to get refs with prefix %s: %v", p, refs.error());
            continue;
        }
        for (const auto& name : *refs) deleteRef(repo, name);
    }
}

}  // namespace vt::admin
