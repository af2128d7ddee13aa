// Package trees in OSTree repositories: the package branch names (codename, name, version and
// architecture, each escaped, joined by "/"), the ref queries and batched ref operations that
// the conversion commands run, and the readers of Debian package data (a .deb's header fields,
// a control paragraph, version comparison).
//
//   std::string ref = debtree::MakePkgBranch("stable", "libstdc++6", "1:2.30-1", "amd64");
//   // "stable/libstdc_x2b_x2b6/1_x3a2.30-1/amd64"
//   auto info = TRY(debtree::GetDebBaseInfoFromRef(ref));
//   if (debtree::CompareVersions(cached, "<=", installed)) ...
//
// The virtual .deb archive is in debfile.h, the package filesystem in debtreefs.h.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/format.h"

namespace vt::debtree {

inline constexpr std::string_view kDpkgDebBin = "/usr/bin/dpkg-deb";
// Found through the search path, so that a system without dpkg answers every comparison false.
inline constexpr std::string_view kDpkgProgram = "dpkg";

// The escape scheme of branch fields: the characters that a ref name cannot carry, and "." or
// "-" in first position, become "_x" and their code point in lower-case hexadecimal.
std::string OstreeRefEscape(std::string_view text);
// Every "_x" with exactly two hexadecimal digits becomes that code point (UTF-8 encoded).
std::string OstreeRefUnescape(std::string_view text);

std::string MakePkgBranch(std::string_view codename, std::string_view name, std::string_view version,
                          std::string_view arch);

struct DebBaseInfo {
    std::string codename;
    std::string name;
    std::string version;
    std::string arch;
};
// "invalid ref: %s" unless the branch has exactly four "/"-separated parts.
Result<DebBaseInfo> GetDebBaseInfoFromRef(std::string_view branch);

// The package branches of a repository that match the fields given (an empty field matches
// anything); refs below the codename that are no package branch are kept as well.
Result<std::vector<std::string>> QueryRefsByDebInfo(const std::string& codename, const std::string& name,
                                                    const std::string& version, const std::string& arch,
                                                    const std::string& repo);
Result<bool> packageExisted(const std::string& codename, const std::string& name, const std::string& version,
                            const std::string& arch, const std::string& repo);

struct DebFileBaseInfo {
    std::string name;
    std::string version;
    std::string arch;
};
// The Package, Version and Architecture header fields of a .deb file, read by dpkg-deb.
Result<DebFileBaseInfo> GetDebFileBaseInfo(const std::string& debPath);
// The same for a .deb file the caller opened and checked: dpkg-deb reads it through the
// descriptor, so what is read is the very file that was checked.
Result<DebFileBaseInfo> GetDebFileBaseInfo(int debFd);
// The fields read from dpkg-deb's output (exposed for tests of the edge cases of that output).
Result<DebFileBaseInfo> parseDpkgDebFields(std::string_view output);

// Debian version comparison by `dpkg --compare-versions`; any failure answers false.
bool CompareVersions(const std::string& a, const std::string& relation, const std::string& b);

// One field of a control paragraph while it is parsed.
struct Attr {
    std::string Name;
    std::vector<std::string> Value;
};

struct PackageStatus {
    std::string package;
    std::string arch;
    std::string version;
    std::map<std::string, std::string> fields;  // every other field
};
// "invalid package status block" for a continuation line first or a line without ":".
Result<PackageStatus> ParsePackageStatusBlock(const std::vector<std::string>& lines);

// The source package name of a converted tree (its DEBIAN/control's Source, else Package).
Result<std::string> GetOstreeRefDebSource(const std::string& repo, const std::string& ref);

// Batched ref operations, `groupSize` refs per run of the program.
Result<void> DeleteRefsWithGroup(const std::string& repo, const std::string& remote,
                                 const std::vector<std::string>& refs, size_t groupSize);
// Deletes every ref of the remote ("remote:branch") in the repository.
Result<void> DeleteRemoteRefs(const std::string& repo, const std::string& remote);
// Pulls the refs from the source repository; they appear in the destination as remote refs.
Result<void> PullRefsWithGroup(const std::string& destRepo, const std::string& srcRepo, const std::string& remote,
                               const std::vector<std::string>& refs, size_t groupSize);

// The plain progress log of the conversion commands and of the package filesystem: one line on
// standard error behind the local date and time ("2006/01/02 15:04:05 ").
void plainLogLine(const std::string& text);
template <class... A>
void plainLogf(std::string_view fmt, const A&... a) {
    plainLogLine(sprintf(fmt, a...));
}

}  // namespace vt::debtree
