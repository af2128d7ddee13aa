// Read-only questions to the Debian package database of the running system or, through an
// administration directory, of another tree: installed packages, their versions and
// architectures, a package's file list and the architectures dpkg knows.
//
//   auto installed = TRY(dpkg::getSysInstalledPackages(root + "/var/lib/dpkg"));
//   auto versions = TRY(dpkg::getInstalledPackagesInfo(""));   // "name:arch" -> version
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace vt::dpkg {

inline constexpr std::string_view kDpkgQueryProgram = "/usr/bin/dpkg-query";
inline constexpr std::string_view kDpkgProgram = "/usr/bin/dpkg";

// dpkg-query with "--admindir <dir>" right after the program when adminDir is not empty.
// Error: "failed to execute dpkg-query command: %w".
Result<std::string> query(const std::string& adminDir, const std::vector<std::string>& args);

// The packages that are wanted, installed and without an error flag ("ii "), as dpkg prints
// their names (with ":arch" where they carry one).
Result<std::vector<std::string>> getSysInstalledPackages(const std::string& adminDir);

// Every package dpkg-query shows, "name:arch" to version.
Result<std::map<std::string, std::string>> getInstalledPackagesInfo(const std::string& adminDir);

// The lines of a package's file list (info/<package>.list).
Result<std::vector<std::string>> readListFile(const std::string& path);

Result<std::vector<std::string>> getForeignArchs();
Result<std::string> getArch();

// The architectures for which a package is installed, in the running system's database.
Result<std::vector<std::string>> queryPackageArchInfo(const std::string& name);

// --- the readers of the programs' output and of list files, exposed for tests and fuzzing ---

// The names of the "ii " lines of "${db:Status-Abbrev} ${binary:Package}" lines.
std::vector<std::string> parseInstalledPackages(std::string_view out);
// "${Package};${Architecture};${Version}" lines, "name:arch" to version.
std::map<std::string, std::string> parsePackagesInfo(std::string_view out);
// The lines of a list file's text, blanks around the whole text trimmed.
std::vector<std::string> parseListFile(std::string_view content);

}  // namespace vt::dpkg
