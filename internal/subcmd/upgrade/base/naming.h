// Names that tie apt's files to package branches: the file name apt gives a downloaded
// package, apt's quoting of such names, and package branch names.
//
//   GetDebFileName("libstdc++6", "1:2.30-1", "amd64")    // "libstdc++6_1%3a2.30-1_amd64.deb"
//   makePkgBrName("bookworm", "libc6:i386", "2.36-9", "i386")   // "bookworm/libc6/2.36-9/i386"
//   auto [codename, name, version, arch] = parsePkgBrName(ref);  // all empty unless 4 parts
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace vt::upgrade {

// Every byte that is one of `extra`, 0x20 or below, 0x7F or above, or "%" becomes "%" and two
// lower-case hexadecimal digits.
std::string APTQuoteString(std::string_view text, std::string_view extra);
// "invalid percent encoding at position %d: incomplete sequence" or
// "invalid percent encoding at position %d: %v" (the byte offset of the "%").
Result<std::string> APTUnquoteString(std::string_view text);

// The name before its first ":", version and architecture, quoted, joined by "_", ".deb".
std::string GetDebFileName(std::string_view name, std::string_view version, std::string_view arch);

// A name that stays one entry of its directory: not empty, not "." or "..", without "/". Names
// made from outside input (a query answer, apt's output, a remote's refs) are checked with it
// before they become paths.
bool isPlainFileName(std::string_view name);

std::string ostreeRefEscape(std::string_view text);
std::string ostreeRefUnescape(std::string_view text);

// The package branch of the name cut at its first ":".
std::string makePkgBrName(std::string_view codename, std::string_view name, std::string_view version,
                          std::string_view arch);

struct PkgBrParts {
    std::string codename;
    std::string name;
    std::string version;
    std::string arch;
};
// The four parts unescaped, or four empty texts when the branch has not exactly four parts.
PkgBrParts parsePkgBrName(std::string_view branch);

}  // namespace vt::upgrade
