// The configuration of a new deployment when its /opt layers are shared with other
// deployments: the factories that the deploy step calls once the new deployment's trees and
// refs exist, and the preparation of the /opt layer directories they name.
//
//   CfgFactory f = TRY(buildPushFrontOptAwareCfgFactory(bootedID));
//   deploycfg::Config cfg = TRY(f(newID, newLayerID, now));
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "internal/deploycfg/deploycfg.h"
#include "pkg/base/error.h"

namespace vt::admin {

// Called by the deploy step with the new data deploy ID, a fresh layer ID for the new upper
// layer and the deploy time in Unix seconds. An empty function: the default configuration.
using CfgFactory =
    std::function<Result<deploycfg::Config>(const std::string& newDeployID, const std::string& newLayerID, int64_t time)>;

// A new first deployment made from `sourceID`: keeps sharing its /opt layers, or, when it does
// not share /opt yet, the transition factory.
Result<CfgFactory> buildPushFrontOptAwareCfgFactory(const std::string& sourceID);
// Puts the source's whole /opt (checkout with its /opt lower and upper layers applied) into
// the new deployment's own "opt-upper".
Result<CfgFactory> buildPushFrontTransitionCfgFactory(const std::string& sourceID, const deploycfg::Config& sourceCfg);
// A refresh with shared /opt; `lowerRef` is the new deployment's lower layer. When the booted
// data commit has /opt, its content becomes a new /opt lower layer now.
Result<CfgFactory> buildOptAwareConfigFactory(const std::string& bootedID, const std::string& lowerRef);
// A deploy at the second place from the booted deployment that shares /opt: the new one keeps
// naming the booted /opt layers.
CfgFactory buildInsertSecondCfgFactory(const deploycfg::Config& bootedCfg, const std::string& bootedID);
// The body of the snapshot-rollback factory.
Result<deploycfg::Config> prepareSnapshotRollbackOptLayers(const std::string& newDeployID, const std::string& newLayerID,
                                                           int64_t time);

// Copies /persistent/ostree/data/<ID>/checkout/opt into `dest` (identical files hard-linked).
Result<void> checkoutOptFromDeploy(const std::string& deployID, const std::string& dest);
// Whether the deployment's data commit has a top-level /opt, falling back to its checkout.
Result<bool> hasOptInDeployCheckout(const std::string& deployID);
Result<bool> hasOptInDataCommit(const std::string& commit);
// Applies `optLowerModDir` onto `checkoutOptDir`, installs the result as `optLowerModDir` and
// leaves `checkoutOptDir` empty.
Result<void> mergeIntoOptLowerModDirFromCheckout(const std::string& optLowerModDir, const std::string& checkoutOptDir);

}  // namespace vt::admin
