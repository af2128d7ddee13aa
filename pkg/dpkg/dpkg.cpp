/*
 * Asks dpkg-query and dpkg for package facts and turns their plain text into vectors and maps.
 * Each database getter pairs a format string given to query() with a reader that splits exactly
 * that layout, so the two have to change together. A failing program becomes an error wrapped once
 * per layer; odd lines in good output are skipped instead.
 */
#include "pkg/dpkg/dpkg.h"

#include "pkg/base/strings.h"
#include "pkg/executil/executil.h"
#include "pkg/file/file.h"

namespace vt::dpkg {

namespace {

using strings::fields;
using strings::split;

std::string_view trim(std::string_view s) { return strings::trimSpace(s); }

// Takes no administration directory, so its answers are about the running system.
Result<std::string> runDpkg(const std::string& arg) {
    return executil::getOutput(executil::Cmd{.path = std::string(kDpkgProgram), .args = {arg}});
}

}  // namespace

Result<std::string> query(const std::string& adminDir, const std::vector<std::string>& args) {
    executil::Cmd cmd{.path = std::string(kDpkgQueryProgram)};
    // An empty adminDir leaves the choice of database to dpkg-query.
    if (!adminDir.empty()) cmd.args = {"--admindir", adminDir};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    return TRY_WRAP(executil::getOutput(cmd), "failed to execute dpkg-query command: %w");
}

std::vector<std::string> parseInstalledPackages(std::string_view out) {
    std::vector<std::string> names;
    for (auto line : split(out, '\n')) {
        // The blank is part of the test: an error flag takes its place in the third column, which
        // keeps a reinstall-required package out.
        if (!line.starts_with("ii ")) continue;
        auto f = fields(line);
        // "ii  good" gives the two fields "ii" and "good"; a line without a name, or with further
        // words, is dropped.
        if (f.size() == 2) names.emplace_back(f[1]);
    }
    return names;
}

std::map<std::string, std::string> parsePackagesInfo(std::string_view out) {
    std::map<std::string, std::string> info;
    for (auto line : split(out, '\n')) {
        if (line.empty()) continue;
        auto f = split(line, ';');
        // dpkg-query cannot print fewer fields with this format; such a line is not a package.
        if (f.size() < 3) continue;
        // "libtwo;i386;2.0" becomes "libtwo:i386" -> "2.0". Of two lines with the same key the
        // later wins, and fields past the third are ignored.
        info[std::string(f[0]) + ":" + std::string(f[1])] = std::string(f[2]);
    }
    return info;
}

std::vector<std::string> parseListFile(std::string_view content) {
    std::vector<std::string> lines;
    // Trimming first keeps the final newline from adding an empty line. Blank lines inside the
    // text stay, and empty text still gives one empty string, not an empty vector.
    for (auto line : split(trim(content), '\n')) lines.emplace_back(line);
    return lines;
}

Result<std::vector<std::string>> getSysInstalledPackages(const std::string& adminDir) {
    std::string out = TRY_WRAP(query(adminDir, {"-W", "-f", "${db:Status-Abbrev} ${binary:Package}\n"}),
                               "failed to get dpkg list: %w");
    return parseInstalledPackages(out);
}

Result<std::map<std::string, std::string>> getInstalledPackagesInfo(const std::string& adminDir) {
    // No status is asked for or filtered, so removed packages with configuration files left are
    // listed too.
    std::string out = TRY_WRAP(query(adminDir, {"-W", "--showformat=${Package};${Architecture};${Version}\n"}),
                               "failed to query installed packages: %w");
    return parsePackagesInfo(out);
}

Result<std::vector<std::string>> readListFile(const std::string& path) {
    std::string content = TRY_WRAP(file::readFile(path), "failed to read dpkg list file %s: %w", path);
    return parseListFile(content);
}

Result<std::vector<std::string>> getForeignArchs() {
    std::string out = TRY_WRAP(runDpkg("--print-foreign-architectures"), "failed to get foreign architectures: %w");
    std::vector<std::string> archs;
    for (auto line : split(out, '\n')) {
        // Skips the empty piece after the last newline; no foreign architecture at all is a valid,
        // empty result.
        if (!trim(line).empty()) archs.emplace_back(line);
    }
    return archs;
}

Result<std::string> getArch() {
    std::string out = TRY_WRAP(runDpkg("--print-architecture"), "failed to get native architectures: %w");
    for (auto line : split(out, '\n')) {
        // The first line with text is the answer; output of blanks alone is an error.
        if (!trim(line).empty()) return std::string(line);
    }
    return errorf("no native architectures found");
}

Result<std::vector<std::string>> queryPackageArchInfo(const std::string& name) {
    // One line comes back per installed architecture of the name. An unknown name makes dpkg-query
    // fail, so it gives an error and not an empty vector.
    std::string out =
        TRY_WRAP(query("", {"-W", "-f", "${Architecture}\n", name}), "failed to query %s package info: %w", name);
    std::vector<std::string> archs;
    for (auto line : split(out, '\n')) {
        auto t = trim(line);
        if (!t.empty()) archs.emplace_back(t);
    }
    return archs;
}

}  // namespace vt::dpkg
