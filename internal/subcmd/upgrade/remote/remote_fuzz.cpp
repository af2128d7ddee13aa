// The remote files on any text: a remote file loads or fails cleanly; what a remote file holds,
// and any remote the add operation accepts, is written so that it loads back the same; and the
// repository's remote section made from it reads back as OSTree reads it, without credentials.
//
// The input: the remote's name, NUL, the remote file, NUL, the options of an added remote
// separated by 0x1f bytes.
#include <glib.h>

#include <memory>

#include "internal/subcmd/upgrade/base/url.h"
#include "internal/subcmd/upgrade/remote/remote.h"
#include "pkg/base/strings.h"
#include "tests/fuzz/fuzz.h"

using namespace vt;
using namespace vt::upgrade;

namespace {

struct KeyFileFree {
    void operator()(GKeyFile* k) const { g_key_file_free(k); }
};

// The name of a remote file the directory can hold and the add operation accepts.
std::string remoteName(std::string_view candidate) {
    if (candidate.empty() || candidate.size() > 200 || candidate.find('\0') != std::string_view::npos ||
        !checkRemoteName(candidate))
        return "main";
    return std::string(candidate);
}

std::string describe(const Settings& s) {
    std::string out;
    for (const auto& [k, v] : s) out += k + "=" + v + "\n";
    return out;
}

// The remote's section of a repository whose config holds only the core section.
void checkRepositorySection(const std::string& name, Settings settings) {
    settings.erase(std::string(kGpgImportKey));  // imported by a program, not written
    std::string config = fuzz::writeScratchFile("config", "[core]\nrepo_version=1\nmode=bare\n");
    auto added = ostreeAddRemote(fuzz::scratchDir(), name, settings);
    if (!added) return;
    std::unique_ptr<GKeyFile, KeyFileFree> kf(g_key_file_new());
    fuzz::check(g_key_file_load_from_file(kf.get(), config.c_str(), G_KEY_FILE_NONE, nullptr),
                "the repository's config stays a key file", describe(settings));
    std::string group = remoteSectionName(name);
    for (const auto& [k, v] : settings) {
        std::string want = v;
        if (k == kUrlKey || k == kContentUrlKey) {
            auto u = parseUrl(v);
            if (k == kUrlKey || (u && (u->hasUser || u->hasPassword))) {
                auto stripped = withoutUserInfo(v);
                fuzz::check(stripped.has_value(), "a URL that was stored parses", v);
                want = *stripped;
                auto stored = parseUrl(want);
                fuzz::check(stored && !stored->hasUser && !stored->hasPassword,
                            "a stored URL carries no credentials", want);
            }
        }
        gchar* raw = g_key_file_get_value(kf.get(), group.c_str(), k.c_str(), nullptr);
        std::string got = raw ? raw : "<missing>";
        g_free(raw);
        fuzz::check(got == want, "a remote setting reads back as OSTree reads it", k + "=" + want + " read " + got);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto in = fuzz::parts(fuzz::text(data, size), 3);
    std::string name = remoteName(in[0]);
    std::string fileName = name + ".conf";

    auto loaded = getConfigMap(fuzz::writeScratchFile(fileName, in[1]));
    if (loaded) {
        for (const auto& [k, v] : *loaded) fuzz::check(!k.empty(), "a loaded key is not empty", describe(*loaded));
    }

    // As the add operation writes it: the options, then the URL.
    std::vector<std::string> options;
    std::string url = "https://h/repo";
    if (loaded) {
        for (const auto& [k, v] : *loaded) {
            if (k == kUrlKey) url = v;
            else options.push_back(k + "=" + v);
        }
    }
    if (!in[2].empty())
        for (auto o : strings::split(in[2], '\x1f')) options.emplace_back(o);
    auto text = remoteFileText(name, url, options, "");
    if (!text) return 0;
    Settings want;
    for (const auto& o : options) want[o.substr(0, o.find('='))] = o.substr(o.find('=') + 1);
    want[std::string(kUrlKey)] = url;
    auto back = getConfigMap(fuzz::writeScratchFile(fileName, *text));
    fuzz::check(back.has_value(), "a written remote file loads", *text);
    fuzz::check(*back == want, "a written remote file loads as written", *text);

    checkRepositorySection(name, want);
    return 0;
}
