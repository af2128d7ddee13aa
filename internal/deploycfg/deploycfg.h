// The configuration file of one data deployment (/persistent/ostree/data/<data deploy ID>/config):
// the modification layers stacked over its checkouts when it boots, the deployment it replaced,
// its creation time, the system version shown for it and whether its /opt layers are shared.
// Also the layer references that the file holds and the directories they stand for.
//
//   deploycfg::Config cfg = TRY(deploycfg::Load(dataDir + "/config"));
//   auto opt = TRY(deploycfg::ResolveOptRefs(deployID, {}, cfg));   // opt.Upper.Dir, opt.Lower.Dir
//   cfg.Replace = oldFront;
//   TRY(deploycfg::Write(dataDir + "/config", cfg));                   // replaced atomically
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/paths/paths.h"
#include "pkg/base/base.h"

namespace vt::deploycfg {


// Layer references.
inline constexpr std::string_view kRefDefault = "default";
inline constexpr std::string_view kRefDefaultPrefix = "default:";
inline constexpr std::string_view kRefNone = "none";
inline constexpr size_t kLayerIDLength = 16;

struct Config {
    std::string Upper;     // "upper"
    std::string Lower;     // "lower"; "none" for no lower layer
    std::string OptUpper;  // "opt_upper"; empty: /opt follows Upper
    std::string OptLower;  // "opt_lower"; empty: /opt follows Lower
    std::string Replace;   // "replace": the data deploy ID this deployment replaced
    int64_t Time = 0;      // "time": Unix seconds, 0 when not recorded
    std::string SystemVersion;          // "system_version"
    bool OptSharedAcrossDeploys = false;  // "opt_shared_across_deploys"

    // OptUpper when set, else Upper; OptLower when set, else Lower.
    std::string OptUpperRef() const { return OptUpper.empty() ? Upper : OptUpper; }
    std::string OptLowerRef() const { return OptLower.empty() ? Lower : OptLower; }

    bool operator==(const Config&) const = default;
};

// The debug form of the record ("%+v" in the logs).
FmtValue toFmt(const Config& c);

struct OptRefResolution {
    std::string RawRef;    // the reference after an empty one took its default
    std::string Ref;       // "none", "default" (also for "default:<ID>") or the layer ID
    std::string DeployID;  // the named ID of "default:<ID>", else the deployment resolved for
    std::string Dir;       // empty for "none"
    bool operator==(const OptRefResolution&) const = default;
};

struct OptRefsResolution {
    OptRefResolution Upper;
    OptRefResolution Lower;
};

struct ResolveOptions {
    std::string OverlayDataDir;  // default paths::kOverlayDataDir
    std::string OstreeDataDir;   // default paths::kOstreeDataDir; takes part in no resolution
    ResolveOptions withDefaults() const;
};

// A missing file is an empty configuration: Upper "default", Lower "none". A layer reference
// that isValidLayerRef refuses fails the load.
Result<Config> Load(const std::string& path);
// Writes every key in its fixed order; the file is replaced atomically (temporary file in the
// same directory, flushed, renamed over the old one, directory flushed).
Result<void> Write(const std::string& path, const Config& cfg);
// The text Write puts into the file.
std::string Format(const Config& cfg);

Result<OptRefsResolution> ResolveOptRefs(const std::string& deployID, const ResolveOptions& opts, const Config& cfg);

// The creation time of the deployment whose checkout is `checkoutDir`: its configuration's
// time when recorded, else the modification time of its overlay data directory, else that of
// the checkout.
Result<Time> GetDeployTime(const std::string& checkoutDir, const std::string& overlayDataDir);

// --- internal steps, exposed for their callers' tests ---
Result<OptRefResolution> resolveOptRef(const std::string& deployID, const std::string& ref, bool isUpper,
                                       const std::string& overlayDataDir);
// A layer ID: 16 hexadecimal digits, as generateNewLayerID draws them.
bool isSafeLayerID(std::string_view id);
// "default", "none", "default:" and a data deploy ID, or a layer ID: the references that
// name a layer below the overlay data directory (or none). Load refuses every other one.
bool isValidLayerRef(std::string_view ref);
Result<void> ensureDirWithinRoot(const std::string& root, const std::string& dir);

// --- layer references and layer directories ---

// "etc", "opt", "usr", in this order.
const std::vector<std::string>& sysOverlayDirs();

// "etc", "opt", "usr" to the absolute directory of that part of a layer.
using ModifyDirMap = std::map<std::string, std::string>;

// "default": the own layer of deployID; "default:<ID>": the own layer of ID; anything else a
// layer ID. Nothing is validated: callers filter "none" and the empty text first.
ModifyDirMap getModifyDirMap(const std::string& ref, const std::string& deployID);
ModifyDirMap getDefaultModifyDirMap(const std::string& deployID);
ModifyDirMap getModifyDirMapWithID(const std::string& layerID);

// A reference copied from deployment `sourceDeployID` into another deployment's
// configuration: "default" becomes "default:<sourceDeployID>", others stay.
std::string qualifyDefaultRef(const std::string& ref, const std::string& sourceDeployID);

// 16 random lowercase hexadecimal digits whose layer directory does not exist yet.
Result<std::string> generateNewLayerID();
// The same below another overlay data directory.
Result<std::string> generateNewLayerID(const std::string& overlayDataDir);

}  // namespace vt::deploycfg
