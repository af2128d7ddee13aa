#include "pkg/ostree/summary/summary.h"

#include <fcntl.h>
#include <ostree.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "pkg/base/fd.h"
#include "pkg/base/format.h"
#include "pkg/base/path.h"
#include "pkg/file/file.h"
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
    // GIO writes by the path: the directory must still be reached without a link.
    if (auto r = fileName.starts_with('/') ? file::checkFixedDir(path::dir(fileName)) : Result<void>{}; !r) {
        printErr("Failed to create file: %s\n", r.error().text());
        return Unexpected(r.error());
    }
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

Result<void> fetchSummary(const std::string& repoPath, const std::string& remoteName, const std::string& fileName,
                          const HttpHeaders& headers) {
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
    VariantPtr options;
    if (!headers.empty()) {
        GVariantBuilder hb;
        g_variant_builder_init(&hb, G_VARIANT_TYPE("a(ss)"));
        for (const auto& [name, value] : headers) g_variant_builder_add(&hb, "(ss)", name.c_str(), value.c_str());
        GVariantBuilder ob;
        g_variant_builder_init(&ob, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&ob, "{sv}", "http-headers", g_variant_builder_end(&hb));
        options.reset(g_variant_ref_sink(g_variant_builder_end(&ob)));
    }
    if (!ostree_repo_remote_fetch_summary_with_options(repo.get(), remoteName.c_str(), options.get(), &rawSummary,
                                                       &rawSig, nullptr, &err)) {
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

// A summary lists every ref of a repository; large repositories have summaries of some
// megabytes, never of this size.
constexpr size_t kSummaryCap = size_t{256} << 20;

Error gioError(int code, const std::string& message) {
    return takeGError(g_error_new_literal(G_IO_ERROR, code, message.c_str()));
}

// Opened without blocking (a FIFO or a device would hang the read or never end it); errors in
// GIO's words and codes, as callers know them.
Result<BytesPtr> readFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        return Unexpected(gioError(g_io_error_from_errno(e), sprintf("Error opening file %s: %s", path, g_strerror(e))));
    }
    UniqueFd owner(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return Unexpected(gioError(G_IO_ERROR_NOT_REGULAR_FILE, sprintf("Error reading file %s: not a regular file", path)));
    auto text = readRegularFd(fd, path, kSummaryCap);
    if (!text) return Unexpected(gioError(G_IO_ERROR_FAILED, sprintf("Error reading file %s: %s", path, text.error().text())));
    auto* keep = new std::string(std::move(*text));
    return BytesPtr(g_bytes_new_with_free_func(keep->data(), keep->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, keep));
}

Result<std::vector<RemoteRef>> listRefs(const std::string& path) {
    BytesPtr data = TRY(readFile(path));
    // The file came from a remote: the variant is taken as untrusted data.
    VariantPtr summary(g_variant_ref_sink(
        g_variant_new_from_bytes(G_VARIANT_TYPE(OSTREE_SUMMARY_GVARIANT_STRING), data.get(), FALSE)));
    // Bytes that are no summary (cut short, random) would read as a default value: no refs.
    // An empty file, which GLib takes for the default value, is a summary cut short as well.
    if (g_bytes_get_size(data.get()) == 0 ||
        !g_variant_is_of_type(summary.get(), G_VARIANT_TYPE(OSTREE_SUMMARY_GVARIANT_STRING)) ||
        !g_variant_is_normal_form(summary.get()))
        return Unexpected(gioError(G_IO_ERROR_INVALID_DATA, sprintf("%s is not a valid summary file", path)));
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

Result<void> FetchSummary(const std::string& repoPath, const std::string& remoteName, const std::string& fileName,
                          const HttpHeaders& headers) {
    if (repoPath.empty()) return errorf("repository path cannot be empty");
    if (remoteName.empty()) return errorf("remote name cannot be empty");
    if (fileName.empty()) return errorf("file name cannot be empty");
    if (auto r = fetchSummary(repoPath, remoteName, fileName, headers); !r) {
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
