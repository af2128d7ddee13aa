#include "pkg/ostree/summary/summary.h"

#include <ostree.h>

#include <memory>

#include "pkg/base/format.h"
#include "pkg/ostree/glib.h"

namespace vt::ostree::summary {

namespace {

using glib::BytesPtr;
using glib::GlibError;
using glib::GObjectPtr;
using glib::takeGError;
using glib::VariantPtr;

int codeOf(const Error& err) {
    auto* c = as<GlibError>(err);
    return c ? c->code : 0;
}

// Writes through a temporary file that takes the old file's place only once all bytes are in.
Result<void> saveBytesToFile(GBytes* bytes, const std::string& fileName) {
    GObjectPtr<GFile> file(g_file_new_for_path(fileName.c_str()));
    GError* err = nullptr;
    GObjectPtr<GFileOutputStream> stream(g_file_replace(file.get(), nullptr, FALSE, G_FILE_CREATE_NONE, nullptr, &err));
    if (!stream) {
        Error e = takeGError(err);
        printErr("Failed to create file: %s\n", e.text());
        return Unexpected(e);
    }
    auto* out = G_OUTPUT_STREAM(stream.get());
    gsize size = 0;
    const void* data = g_bytes_get_data(bytes, &size);
    gsize written = 0;
    if (!g_output_stream_write_all(out, data, size, &written, nullptr, &err)) {
        Error e = takeGError(err);
        printErr("Failed to write to file: %s\n", e.text());
        // A plain close would move the truncated file over the old one; a cancelled close
        // drops it and leaves the old file as it was.
        GObjectPtr<GCancellable> cancel(g_cancellable_new());
        g_cancellable_cancel(cancel.get());
        g_output_stream_close(out, cancel.get(), nullptr);
        return Unexpected(e);
    }
    if (!g_output_stream_close(out, nullptr, &err)) {
        Error e = takeGError(err);
        printErr("Failed to write to file: %s\n", e.text());
        return Unexpected(e);
    }
    printOut("Successfully saved %zu bytes to %s\n", written, fileName);
    return {};
}

Result<void> fetchSummary(const std::string& repoPath, const std::string& remoteName, const std::string& fileName) {
    printOut("Fetching summary from remote '%s'...\n", remoteName);
    GObjectPtr<GFile> dir(g_file_new_for_path(repoPath.c_str()));
    GObjectPtr<OstreeRepo> repo(ostree_repo_new(dir.get()));
    GError* err = nullptr;
    if (!ostree_repo_open(repo.get(), nullptr, &err)) {
        Error e = takeGError(err);
        printErr("Failed to open repository: %s\n", e.text());
        return Unexpected(e);
    }

    GBytes* rawSummary = nullptr;
    GBytes* rawSig = nullptr;
    if (!ostree_repo_remote_fetch_summary_with_options(repo.get(), remoteName.c_str(), nullptr, &rawSummary, &rawSig,
                                                       nullptr, &err)) {
        Error e = takeGError(err);
        printErr("Failed to fetch summary: %s\n", e.text());
        return Unexpected(e);
    }
    BytesPtr summary(rawSummary);
    BytesPtr sig(rawSig);
    if (!summary) {
        printErr("Remote server has no summary file\n");
        return errorf("Remote server has no summary file");
    }

    printOut("Summary fetched successfully (size: %zu bytes)\n", g_bytes_get_size(summary.get()));
    if (auto r = saveBytesToFile(summary.get(), fileName); !r) {
        printErr("Failed to save summary: %s\n", r.error().text());
        return r;
    }

    // Without signatures an earlier fetch's signature file stays as it is.
    if (!sig) return {};
    printOut("Signatures fetched successfully (size: %zu bytes)\n", g_bytes_get_size(sig.get()));
    std::string sigName = sprintf("%s.sig", fileName);
    if (auto r = saveBytesToFile(sig.get(), sigName); !r) {
        printErr("Failed to save signatures: %s\n", r.error().text());
        return r;
    }
    printOut("Successfully saved signatures to: %s\n", sigName);
    return {};
}

Result<BytesPtr> readFile(const std::string& path) {
    GObjectPtr<GFile> file(g_file_new_for_path(path.c_str()));
    GError* err = nullptr;
    GObjectPtr<GFileInputStream> stream(g_file_read(file.get(), nullptr, &err));
    if (!stream) return Unexpected(takeGError(err));
    GObjectPtr<GFileInfo> info(g_file_query_info(file.get(), G_FILE_ATTRIBUTE_STANDARD_SIZE, G_FILE_QUERY_INFO_NONE,
                                                 nullptr, &err));
    if (!info) return Unexpected(takeGError(err));
    auto size = static_cast<gsize>(g_file_info_get_size(info.get()));
    std::unique_ptr<char, decltype(&g_free)> buf(static_cast<char*>(g_malloc(size + 1)), g_free);
    gsize nread = 0;
    if (!g_input_stream_read_all(G_INPUT_STREAM(stream.get()), buf.get(), size, &nread, nullptr, &err)) {
        return Unexpected(takeGError(err));
    }
    buf.get()[nread] = '\0';
    return BytesPtr(g_bytes_new_take(buf.release(), nread));
}

Result<std::vector<RemoteRef>> listRefs(const std::string& path) {
    BytesPtr data = TRY(readFile(path));
    // The file came from a remote: the variant is taken as untrusted data.
    VariantPtr summary(g_variant_ref_sink(
        g_variant_new_from_bytes(G_VARIANT_TYPE(OSTREE_SUMMARY_GVARIANT_STRING), data.get(), FALSE)));
    VariantPtr refs(g_variant_get_child_value(summary.get(), 0));

    std::vector<RemoteRef> out;
    gsize n = g_variant_n_children(refs.get());
    out.reserve(n);
    for (gsize i = 0; i < n; i++) {
        VariantPtr entry(g_variant_get_child_value(refs.get(), i));
        VariantPtr name(g_variant_get_child_value(entry.get(), 0));
        VariantPtr commit(g_variant_get_child_value(entry.get(), 1));
        VariantPtr csum(g_variant_get_child_value(commit.get(), 1));
        GError* err = nullptr;
        const guchar* bytes = ostree_checksum_bytes_peek_validate(csum.get(), &err);
        if (!bytes) return Unexpected(takeGError(err));
        char hex[OSTREE_SHA256_STRING_LEN + 1];
        ostree_checksum_inplace_from_bytes(bytes, hex);
        out.push_back(RemoteRef{g_variant_get_string(name.get(), nullptr), hex});
    }
    return out;
}

}  // namespace

Result<void> FetchSummary(const std::string& repoPath, const std::string& remoteName, const std::string& fileName) {
    if (repoPath.empty()) return errorf("repository path cannot be empty");
    if (remoteName.empty()) return errorf("remote name cannot be empty");
    if (fileName.empty()) return errorf("file name cannot be empty");
    if (auto r = fetchSummary(repoPath, remoteName, fileName); !r) {
        // The reason is already on standard error; it stays in the chain for callers that look.
        return Unexpected(
            Error::wrap(sprintf("failed to fetch summary from remote '%s' to file '%s'", remoteName, fileName), r.error()));
    }
    return {};
}

Result<std::vector<RemoteRef>> ListRefsBySummaryFile(const std::string& summaryFile) {
    if (summaryFile.empty()) return errorf("summary file path cannot be empty");
    auto refs = listRefs(summaryFile);
    if (!refs) return errorf("remote list error: %s (code: %d)", refs.error().text(), codeOf(refs.error()));
    return refs;
}

}  // namespace vt::ostree::summary
