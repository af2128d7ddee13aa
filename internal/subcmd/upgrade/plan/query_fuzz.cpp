// The query program's answer on any text: it is read or refused cleanly; what is read, written
// again as an answer, reads back the same; and the names made from its fields (the file name of
// the downloaded package, the package branch) keep to their form: apt's quoting reads back, a
// branch splits into the four parts it was made of.
//
// The input: the answer, NUL, a text quoted as apt quotes file names, NUL, the bytes quoted
// besides the fixed ones.
#include <nlohmann/json.hpp>

#include "internal/subcmd/upgrade/base/naming.h"
#include "internal/subcmd/upgrade/plan/plan.h"
#include "pkg/base/json.h"
#include "tests/fuzz/fuzz.h"

using namespace vt;
using namespace vt::upgrade;

namespace {

Json toJson(const UpgradePackageInfo& p) {
    Json j = Json::object();
    j["name"] = p.Name;
    j["installed_version"] = p.InstalledVersion;
    j["candidate_version"] = p.CandidateVersion;
    j["architecture"] = p.Architecture;
    j["codename"] = p.Codename;
    j["component"] = p.Component;
    j["site"] = p.Site;
    j["filename"] = p.Filename;
    j["size"] = p.Size;
    j["installed_size"] = p.InstalledSize;
    j["hash"] = p.Hash;
    j["uri"] = p.URI;
    return j;
}

bool same(const UpgradePackageInfo& a, const UpgradePackageInfo& b) {
    return a.Name == b.Name && a.InstalledVersion == b.InstalledVersion && a.CandidateVersion == b.CandidateVersion &&
           a.Architecture == b.Architecture && a.Codename == b.Codename && a.Component == b.Component &&
           a.Site == b.Site && a.Filename == b.Filename && a.Size == b.Size && a.InstalledSize == b.InstalledSize &&
           a.Hash == b.Hash && a.URI == b.URI;
}

std::string beforeColon(const std::string& s) { return s.substr(0, s.find(':')); }

void checkNames(const UpgradePackageInfo& p) {
    std::string deb = GetDebFileName(p.Name, p.CandidateVersion, p.Architecture);
    fuzz::check(deb.ends_with(".deb"), "a package file name ends in .deb", deb);
    // The quoted parts keep no "/" of their own: the name of a downloaded package is a plain
    // name unless the parts are empty or dots.
    if (isPlainFileName(deb)) fuzz::check(deb.find('/') == std::string::npos, "a plain name has no slash", deb);
    std::string branch = makePkgBrName(p.Codename, p.Name, p.CandidateVersion, p.Architecture);
    PkgBrParts parts = parsePkgBrName(branch);
    fuzz::check(parts.codename == p.Codename && parts.name == beforeColon(p.Name) &&
                    parts.version == p.CandidateVersion && parts.arch == p.Architecture,
                "a package branch splits into its parts", branch);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto in = fuzz::parts(fuzz::text(data, size), 3);
    if (auto packages = parseUpgradePackageInfo(in[0])) {
        Json all = Json::array();
        for (const auto& p : *packages) {
            all.push_back(toJson(p));
            checkNames(p);
        }
        std::string again = jsonEncode(all);
        auto back = parseUpgradePackageInfo(again);
        fuzz::check(back.has_value(), "a written answer reads", again);
        fuzz::check(back->size() == packages->size(), "a written answer keeps its packages", again);
        for (size_t i = 0; i < back->size(); ++i)
            fuzz::check(same((*back)[i], (*packages)[i]), "a written answer reads back the same", again);
    }
    std::string quoted = APTQuoteString(in[1], in[2]);
    for (unsigned char c : quoted)
        fuzz::check(c > 0x20 && c < 0x7f, "a quoted name holds only visible ASCII", quoted);
    auto unquoted = APTUnquoteString(quoted);
    fuzz::check(unquoted.has_value() && *unquoted == in[1], "apt's quoting reads back", quoted);
    (void)APTUnquoteString(in[1]);
    return 0;
}
