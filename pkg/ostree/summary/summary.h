// A remote's summary without pulling anything: FetchSummary saves the summary of a configured
// remote of a local OSTree repository (and its signatures, beside it with ".sig") into files of
// the caller's choosing; ListRefsBySummaryFile reads the refs and commit checksums of such a file.
//
//   TRY(vt::ostree::summary::FetchSummary(repo, "origin", "/var/lib/vantrel/lists/origin"));
//   auto refs = TRY(vt::ostree::summary::ListRefsBySummaryFile("/var/lib/vantrel/lists/origin"));
//
// Calls share nothing: remotes can be fetched in parallel, each into its own file.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "pkg/base/error.h"

namespace vt::ostree::summary {

// One ref offered by a summary.
struct RemoteRef {
    std::string Name;
    std::string Checksum;  // the commit checksum, 64 lower-case hexadecimal digits
};

// Extra HTTP request headers (name, value) of a fetch. A remote's credentials travel here (an
// Authorization header), never in its URL.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Prints a running account on standard output and the reason of a failure on standard error;
// the returned error only names the remote and the file. The files are written by their paths
// (through GIO); right before each is written, the directory that holds an absolute one is checked to be
// reached without following a link (file::checkFixedDir), so a link swapped in during the
// download fails the fetch.
Result<void> FetchSummary(const std::string& repoPath, const std::string& remoteName, const std::string& fileName,
                          const HttpHeaders& headers = {});

// The refs in the order in which the summary lists them.
Result<std::vector<RemoteRef>> ListRefsBySummaryFile(const std::string& summaryFile);

}  // namespace vt::ostree::summary
