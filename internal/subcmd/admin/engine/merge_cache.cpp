/*
 * Turns the merge-cache record into JSON and back, and checks a loaded record against the two
 * repositories. Loading reads the file under a size cap, parses it and decodes it field by field;
 * encoding writes the same keys, so that a loaded record survives the round trip. The two checks
 * at the end are separate questions: one asks whether the recorded commits exist, the other
 * whether the refs still point at them. Both answer with a plain bool and log the reason for a no.
 */
#include "internal/subcmd/admin/engine/merge_cache.h"

#include "internal/subcmd/admin/engine/logger.h"
#include "internal/subcmd/admin/engine/paths.h"
#include "pkg/base/fd.h"
#include "pkg/base/json.h"
#include "pkg/ostree/lib.h"
#include "pkg/ostree/ostree.h"

namespace vt::admin {

namespace {

// The file is a few hundred bytes; a larger one is not ours.
constexpr size_t kMergeCacheCap = size_t{1} << 20;

// Follows the wording of Go's encoding/json errors; a number under "Lower" reads "json: cannot
// unmarshal number into Go struct field mergeCache.Lower of type string".
Unexpected typeError(const Json& j, const std::string& field, const char* want) {
    return errorf("json: cannot unmarshal %s into Go struct field mergeCache.%s of type %s", std::string(j.type_name()),
                  field, want);
}

// A JSON null leaves the target as it was, which is the empty string for a fresh record.
vt::Result<void> decodeString(const Json& j, const std::string& field, std::string& out) {
    if (j.is_null()) return ok();
    if (!j.is_string()) return typeError(j, field, "string");
    out = j.get<std::string>();
    return ok();
}

// Keeps null apart from []: null becomes nullopt, while [] becomes an empty list. The entries are
// gathered in a local list first, so a bad entry, such as the 1 in ["a", 1], fails without
// touching the target.
vt::Result<void> decodeList(const Json& j, const std::string& field, std::optional<std::vector<std::string>>& out) {
    if (j.is_null()) {
        out.reset();
        return ok();
    }
    if (!j.is_array()) return typeError(j, field, "[]string");
    std::vector<std::string> list;
    for (const auto& e : j) {
        if (!e.is_string()) return typeError(e, field, "string");
        list.push_back(e.get<std::string>());
    }
    out = std::move(list);
    return ok();
}

// The inverse of decodeList: nullopt is written as null, an empty list as [].
Json listJson(const std::optional<std::vector<std::string>>& list) {
    if (!list) return nullptr;
    Json a = Json::array();
    for (const auto& s : *list) a.push_back(s);
    return a;
}

}  // namespace

vt::Result<mergeCache> loadMergeCache(const std::string& p) {
    // Only a regular file, never through a link: a link or anything else in its place is
    // unreadable, which the callers treat as no cache.
    std::string text = TRY_WRAP(readRegularFile(p, kMergeCacheCap), "failed to read cache file: %w");
    // Decoding sits in a lambda so that every early return inside it passes through the single
    // wrap at the end and gets the same prefix.
    auto decode = [&]() -> vt::Result<mergeCache> {
        Json j = TRY(jsonParse(text));
        mergeCache c;
        // A file holding just null loads as an empty record, not as an error.
        if (j.is_null()) return c;
        if (!j.is_object()) return typeError(j, "(root)", "admin.mergeCache");
        // Keys are matched exactly, letter case included. Unknown keys are skipped and absent ones
        // keep their defaults, so {} loads successfully too.
        for (auto it = j.begin(); it != j.end(); ++it) {
            const std::string& k = it.key();
            if (k == "DataCommitID") TRY(decodeString(*it, k, c.DataCommitID));
            else if (k == "Lower") TRY(decodeString(*it, k, c.Lower));
            else if (k == "SkipDirs") TRY(decodeList(*it, k, c.SkipDirs));
            else if (k == "PruneCheckoutDirs") TRY(decodeList(*it, k, c.PruneCheckoutDirs));
            else if (k == "OptLowerDir") TRY(decodeString(*it, k, c.OptLowerDir));
            else if (k == "Result") {
                auto s = TRY(interfaces::osVersionStateFromJson(*it));
                // Copies just the two commits; a DataIncrementCommit in the file is dropped, so
                // encoding a loaded record does not bring it back.
                c.Result = interfaces::OSVersionState{};
                c.Result.SysCommit = s.SysCommit;
                c.Result.DataCommit = s.DataCommit;
            }
        }
        return c;
    };
    return TRY_WRAP(decode(), "failed to unmarshal cache file: %w");
}

std::string encodeMergeCache(const mergeCache& c) {
    Json result = Json::object();
    result["SysCommit"] = c.Result.SysCommit;
    result["DataCommit"] = c.Result.DataCommit;
    result["DataIncrementCommit"] = c.Result.DataIncrementCommit;
    Json j = Json::object();
    j["DataCommitID"] = c.DataCommitID;
    j["Lower"] = c.Lower;
    j["SkipDirs"] = listJson(c.SkipDirs);
    j["PruneCheckoutDirs"] = listJson(c.PruneCheckoutDirs);
    j["OptLowerDir"] = c.OptLowerDir;
    j["Result"] = result;
    return jsonEncode(j);
}

// Both lookups run before the results are combined, so that two missing commits give two warnings.
bool mergeCacheCommitsExist(const mergeCache& c) {
    bool sys = ostree::lib::CommitExists(std::string(kSystemRepo), c.Result.SysCommit);
    if (!sys) logger().warningf("system merge cache commit %s does not exist", c.Result.SysCommit);
    bool data = ostree::lib::CommitExists(std::string(kDataRepo), c.Result.DataCommit);
    if (!data) logger().warningf("data merge cache commit %s does not exist", c.Result.DataCommit);
    return sys && data;
}

// Stops at the first mismatch, system before data, so a single warning is logged even when both
// refs have moved. A ref that cannot be resolved counts as a mismatch.
bool mergeCacheRefsMatch(const mergeCache& c) {
    const std::string ref(kMergeCacheRef);
    auto sys = ostree::lib::GetCommitFromRef(std::string(kSystemRepo), ref);
    if (!sys) {
        logger().warningf("failed to resolve system merge cache ref: %v", sys.error());
        return false;
    }
    if (*sys != c.Result.SysCommit) {
        logger().warningf("system merge cache ref points to %s, cache expects %s", *sys, c.Result.SysCommit);
        return false;
    }
    auto data = ostree::lib::GetCommitFromRef(std::string(kDataRepo), ref);
    if (!data) {
        logger().warningf("failed to resolve data merge cache ref: %v", data.error());
        return false;
    }
    if (*data != c.Result.DataCommit) {
        logger().warningf("data merge cache ref points to %s, cache expects %s", *data, c.Result.DataCommit);
        return false;
    }
    return true;
}

}  // namespace vt::admin
