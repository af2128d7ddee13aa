/*
 * Pulls refs from an OSTree remote into a local repository in two passes through libostree. The
 * first pass fetches the commits alone and adds up, from the size list in each commit, the bytes
 * of file objects the repository still lacks; the second fetches the content and reports progress
 * against that sum. Puller::State carries the open repository, the refs, the headers and the
 * fetched summary from one pass to the other, so PullCommitOnly has to succeed before PullAll.
 * Progress goes through a single process-wide callback slot, which is why PullAll calls run one at
 * a time.
 */
#include "pkg/ostree/pull/pull.h"

#include <ostree.h>

#include <mutex>
#include <string_view>
#include <unordered_map>

#include "pkg/base/format.h"
#include "pkg/base/guard.h"
#include "pkg/log/log.h"
#include "pkg/ostree/glib.h"

namespace vt::ostree::pull {

namespace {

// Made at process start, shared with every other user of the name.
log::Logger& componentLogger = log::sharedLogger("vantrel/ostree");

log::Logger& logger() { return componentLogger; }

using glib::BytesPtr;
using glib::CharPtr;
using glib::GObjectPtr;
using glib::PtrArrayPtr;
using glib::sink;
using glib::takeGError;
using glib::VariantPtr;

// Counts in units of 1000, so 1500000 bytes read as 1.5 MB. GLib allocates the text; the string is
// copied out before CharPtr lets go of it.
std::string formatSize(uint64_t bytes) {
    CharPtr text(g_format_size(bytes));
    return text.get();
}

const char* boolText(bool b) { return b ? "TRUE" : "FALSE"; }

// Null bytes give an empty array, not a null variant. The variant holds its own copy of the data,
// so it may outlive the GBytes.
VariantPtr byteArray(GBytes* bytes) {
    gsize size = 0;
    const void* data = bytes ? g_bytes_get_data(bytes, &size) : nullptr;
    return sink(g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, data, size, 1));
}

// The fields of a library size entry, copied so that they outlive the library's array. The
// archived size is that of the compressed object.
struct SizeEntry {
    std::string checksum;
    OstreeObjectType objtype;
    uint64_t archived;
};

// Resolves the ref to a commit, loads it and reads its ostree.sizes metadata. The commit must
// already be in the local repository, so this works only after the commit-only pull. A ref that
// does not resolve is an error, since the library is told not to allow a missing one.
Result<std::vector<SizeEntry>> getRefObjectSizes(OstreeRepo* repo, const std::string& ref) {
    GError* err = nullptr;
    char* rawChecksum = nullptr;
    if (!ostree_repo_resolve_rev(repo, ref.c_str(), FALSE, &rawChecksum, &err)) return Unexpected(takeGError(err));
    CharPtr checksum(rawChecksum);

    GVariant* rawCommit = nullptr;
    if (!ostree_repo_load_commit(repo, checksum.get(), &rawCommit, nullptr, &err)) return Unexpected(takeGError(err));
    VariantPtr commit(rawCommit);

    GPtrArray* rawSizes = nullptr;
    if (!ostree_commit_get_object_sizes(commit.get(), &rawSizes, &err)) {
        // The library says "not found" in more than one domain; the code is what matters.
        if (err && err->code == 1) {
            Error e = takeGError(err);
            return errorf("Commit for ref %s does not contain ostree.sizes metadata. "
                          "Please recreate the commit with --generate-sizes: %w",
                          ref, e);
        }
        return Unexpected(takeGError(err));
    }
    PtrArrayPtr sizes(rawSizes);

    std::vector<SizeEntry> out;
    // No array at all counts as an empty list, not as a failure.
    if (!sizes) return out;
    printOut("Ref %s: %u content objects\n", ref, sizes->len);
    out.reserve(sizes->len);
    for (guint i = 0; i < sizes->len; i++) {
        auto* e = static_cast<OstreeCommitSizesEntry*>(g_ptr_array_index(sizes.get(), i));
        // A std::string must not be built from a null pointer, so a missing checksum becomes an
        // empty one, which the caller skips.
        out.push_back(SizeEntry{e->checksum ? e->checksum : "", e->objtype, e->archived});
    }
    return out;
}

// Adds the sizes of the objects the repository does not hold: with a=100, b=200 and c=300, and b
// present, the result is 400. An object whose check fails is logged and left out, so the sum can
// come out too low but the pull goes on.
uint64_t sumMissingObjectSizes(OstreeRepo* repo, const std::unordered_map<std::string, uint64_t>& sizes) {
    uint64_t total = 0;
    for (const auto& [checksum, size] : sizes) {
        gboolean has = FALSE;
        // Declared inside the loop so that each check starts with a null error, as GLib requires.
        GError* err = nullptr;
        if (!ostree_repo_has_object(repo, OSTREE_OBJECT_TYPE_FILE, checksum.c_str(), &has, nullptr, &err)) {
            Error e = takeGError(err);
            logger().warningf("Error checking object %s: %s", checksum, e.text());
            continue;
        }
        if (!has) total += size;
    }
    return total;
}

// The process-wide progress slot: the callback of the PullAll that is running, or nothing.
std::mutex& slotLock() {
    static std::mutex m;
    return m;
}
// Read or write the slot only with slotLock held. It does not own the callback: it points at the
// parameter of the running PullAll.
const ProgressCallback*& slot() {
    static const ProgressCallback* s = nullptr;
    return s;
}

// Held for the whole of a PullAll: the slot has room for one callback only.
std::mutex& pullLock() {
    // Has to be a mutex apart from slotLock: the progress handler takes slotLock while the pull
    // runs, and would block forever if PullAll held that same lock throughout.
    static std::mutex m;
    return m;
}

// The callback runs with slotLock held, so PullAll cannot empty the slot, and let the callback go,
// in the middle of a report. For the same reason a callback must not start a PullAll itself: it
// would wait for the one it is reporting on. The two tests cover an empty slot and an empty
// callback.
void handleProgressUpdate(const ProgressUpdateInfo& info) {
    std::lock_guard lk(slotLock());
    if (slot() && *slot()) (*slot())(info);
}

// Handler of the "changed" signal. userData must point at the uint64_t download total, which has
// to live as long as the handler is connected.
void onProgressChanged(OstreeAsyncProgress* progress, gpointer userData) {
    ProgressUpdateInfo info;
    if (CharPtr status{ostree_async_progress_get_status(progress)}) info.Status = status.get();

    // A key not set yet, or one of another type, reads as 0; the type is checked first because the
    // GVariant getter may only be used on its own type.
    auto readU32 = [&](const char* key) -> uint32_t {
        VariantPtr v(ostree_async_progress_get_variant(progress, key));
        return v && g_variant_is_of_type(v.get(), G_VARIANT_TYPE_UINT32) ? g_variant_get_uint32(v.get()) : 0;
    };
    auto readU64 = [&](const char* key) -> uint64_t {
        VariantPtr v(ostree_async_progress_get_variant(progress, key));
        return v && g_variant_is_of_type(v.get(), G_VARIANT_TYPE_UINT64) ? g_variant_get_uint64(v.get()) : 0;
    };
    info.Fetched = readU32("fetched");
    info.Requested = readU32("requested");
    info.BytesTransferred = readU64("bytes-transferred");
    uint64_t start = readU64("start-time");
    // Both times are monotonic microseconds, and the division drops the fraction: a start of
    // 5000000 and a present of 12900000 give 7 seconds. A start of 0 means it is not known yet,
    // and the elapsed time keeps its default.
    if (start != 0) info.ElapsedSeconds = (static_cast<uint64_t>(g_get_monotonic_time()) - start) / 1000000;
    info.NeedDownloadSize = *static_cast<const uint64_t*>(userData);
    handleProgressUpdate(info);
}

// The "http-headers" option value; null when there are none.
VariantPtr headersVariant(const HttpHeaders& headers) {
    // Null rather than an empty array, because the callers test the pointer to decide whether to
    // pass the option at all.
    if (headers.empty()) return nullptr;
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(ss)"));
    for (const auto& [name, value] : headers) g_variant_builder_add(&b, "(ss)", name.c_str(), value.c_str());
    return sink(g_variant_builder_end(&b));
}

}  // namespace

// What the first pass leaves for the second. summary and summarySig are set together or not at
// all, and totalDownloadSize stays 0 until the first pass has run to its end.
struct Puller::State {
    GObjectPtr<OstreeRepo> repo;
    std::string remoteName;
    VariantPtr refs;
    VariantPtr summary;
    VariantPtr summarySig;
    VariantPtr headers;  // a(ss), or null without headers
    uint64_t totalDownloadSize = 0;
};

namespace {

// Opens the repository, fetches the summary, pulls the commits and then computes the download
// size. Each step needs the one before it, and a failure returns at once with st filled only as
// far as it got.
Result<void> pullCommitOnly(Puller::State& st, const std::string& repoPath, const std::string& remoteName,
                            const std::vector<std::string>& refs, uint32_t maxRecvSpeed, const HttpHeaders& headers) {
    // Drops the repository, summary and total of an earlier call, so a failed repeat cannot leave
    // old values to be used with the new remote.
    st = Puller::State{};
    st.remoteName = remoteName;
    st.headers = headersVariant(headers);

    printOut("=== Step 1: Initialize and Pull Commits ===\n");
    printOut("Configuration:\n");
    printOut("   Repository path: %s\n", repoPath);
    printOut("   Remote name: %s\n", remoteName);
    printOut("   Refs to pull (%d total):\n", refs.size());
    for (size_t i = 0; i < refs.size(); i++) printOut("     %d. %s\n", i + 1, refs[i]);
    printOut("\n");

    printOut("Opening repository at: %s\n", repoPath);
    GObjectPtr<GFile> dir(g_file_new_for_path(repoPath.c_str()));
    st.repo.reset(ostree_repo_new(dir.get()));
    GError* err = nullptr;
    if (!ostree_repo_open(st.repo.get(), nullptr, &err)) {
        Error e = takeGError(err);
        printErr("Failed to open repository: %s\n", e.text());
        return Unexpected(e);
    }

    printOut("Fetching remote summary from '%s'...\n", remoteName);
    GBytes* rawSummary = nullptr;
    GBytes* rawSig = nullptr;
    VariantPtr fetchOptions;
    // The summary is a request of its own, so the headers must go with it as well as with both
    // pulls. Without headers the options stay null.
    if (st.headers) {
        GVariantBuilder fb;
        g_variant_builder_init(&fb, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&fb, "{sv}", "http-headers", st.headers.get());
        fetchOptions = sink(g_variant_builder_end(&fb));
    }
    if (!ostree_repo_remote_fetch_summary_with_options(st.repo.get(), remoteName.c_str(), fetchOptions.get(),
                                                       &rawSummary, &rawSig, nullptr, &err)) {
        Error e = takeGError(err);
        printErr("Failed to fetch summary: %s\n", e.text());
        return Unexpected(e);
    }
    // The call may succeed and still return null for either of these; both cases are handled
    // below.
    BytesPtr summary(rawSummary);
    BytesPtr sig(rawSig);
    if (summary) {
        printOut("Summary fetched successfully (size: %zu bytes)\n", g_bytes_get_size(summary.get()));
    } else {
        printOut("Warning: No summary data received\n");
    }
    if (sig) {
        printOut("Signatures fetched successfully (size: %zu bytes)\n", g_bytes_get_size(sig.get()));
    } else {
        printOut("Warning: No signatures data received\n");
    }

    printOut("Starting first pull (commits only)...\n");
    std::vector<const char*> refv;
    // These pointers borrow from refs, but the variant built from them copies the strings and can
    // be kept for the second pass.
    for (const auto& r : refs) refv.push_back(r.c_str());
    st.refs = sink(g_variant_new_strv(refv.data(), static_cast<gssize>(refv.size())));
    // Without a summary the library must find the refs on the remote by itself: an empty
    // summary would make it look for them there and fail.
    if (summary) {
        // A missing signature becomes an empty byte array here, so the summary can still be passed
        // as part of a pair.
        st.summary = byteArray(summary.get());
        st.summarySig = byteArray(sig.get());
    }

    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&b, "{sv}", "refs", st.refs.get());
    g_variant_builder_add(&b, "{sv}", "disable-static-deltas", g_variant_new_boolean(TRUE));
    // Mirror mode writes the refs under their plain names, without a remote prefix, which lets
    // getRefObjectSizes resolve them by the same names afterwards. The commit-only flag leaves
    // trees and files to the second pass.
    g_variant_builder_add(&b, "{sv}", "flags",
                          g_variant_new_int32(OSTREE_REPO_PULL_FLAGS_MIRROR | OSTREE_REPO_PULL_FLAGS_COMMIT_ONLY));
    if (st.summary) {
        // The library takes the summary only together with its signature bytes.
        g_variant_builder_add(&b, "{sv}", "summary-bytes", st.summary.get());
        g_variant_builder_add(&b, "{sv}", "summary-sig-bytes", st.summarySig.get());
    }
    // Zero means no limit: the option is left out.
    if (maxRecvSpeed != 0) g_variant_builder_add(&b, "{sv}", "max-recv-speed", g_variant_new_uint32(maxRecvSpeed));
    if (st.headers) g_variant_builder_add(&b, "{sv}", "http-headers", st.headers.get());
    VariantPtr options = sink(g_variant_builder_end(&b));

    if (!ostree_repo_pull_with_options(st.repo.get(), remoteName.c_str(), options.get(), nullptr, nullptr, &err)) {
        Error e = takeGError(err);
        printOut("First pull success: %s\n", boolText(false));
        printErr("First pull failed: %s\n", e.text());
        return Unexpected(e);
    }
    printOut("First pull success: %s\n", boolText(true));
    printOut("Calculating download requirements...\n");

    // Keyed by checksum, so an object shared by several refs is counted once: listed by two refs
    // at 100 bytes, it adds 100, not 200.
    std::unordered_map<std::string, uint64_t> sizes;
    printOut("Analyzing download requirements for %d refs...\n", refs.size());
    const std::string rule(60, '=');
    printOut("%s\n", rule);
    for (const auto& ref : refs) {
        auto entries = getRefObjectSizes(st.repo.get(), ref);
        if (!entries) {
            const std::string& msg = entries.error().text();
            printOut("✗ %s: %s\n", ref, msg.empty() ? "Unknown error" : msg);
            // A ref without size data does not fail the pull; its objects are just absent from the
            // total.
            continue;
        }
        // The first ref that lists an object decides its size.
        for (const auto& e : *entries) {
            // Only file objects count towards the total; commits and directory metadata are passed
            // over.
            if (e.checksum.empty() || e.objtype != OSTREE_OBJECT_TYPE_FILE) continue;
            sizes.try_emplace(e.checksum, e.archived);
        }
    }
    uint64_t total = sumMissingObjectSizes(st.repo.get(), sizes);

    printOut("%s\n", rule);
    printOut("Statistics:\n");
    printOut("  Total content objects (after deduplication): %u\n", sizes.size());
    printOut("  Actual download size needed: %s\n", formatSize(total));
    st.totalDownloadSize = total;
    printOut("Total download size: %s\n", formatSize(total));
    printOut("=== Step 1 Completed Successfully ===\n\n");
    return {};
}

// Relies on a completed pullCommitOnly for the repository, the remote's name and the refs. It
// passes on the summary bytes fetched then, so both passes work from the same view of the remote.
Result<void> pullAll(Puller::State& st, uint32_t maxRecvSpeed) {
    printOut("=== Step 2: Pull All Data ===\n");
    printOut("Total download size (from step 1): %s\n", formatSize(st.totalDownloadSize));

    GObjectPtr<OstreeAsyncProgress> progress(ostree_async_progress_new());
    uint64_t total = st.totalDownloadSize;
    // The guard below is declared after progress and total, so it disconnects the handler before
    // either is destroyed, on every way out.
    gulong handler = g_signal_connect_data(progress.get(), "changed", G_CALLBACK(onProgressChanged), &total,
                                           nullptr, GConnectFlags(0));
    // The handler points at `total` on this stack frame: no report may reach it after return.
    ScopeGuard disconnect([&] { g_signal_handler_disconnect(progress.get(), handler); });

    printOut("Starting second pull from remote '%s' (all data)...\n", st.remoteName);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&b, "{sv}", "refs", st.refs.get());
    // Without static deltas, content arrives as single objects, which is what the total from the
    // first pass counts.
    g_variant_builder_add(&b, "{sv}", "disable-static-deltas", g_variant_new_boolean(TRUE));
    g_variant_builder_add(&b, "{sv}", "flags", g_variant_new_int32(OSTREE_REPO_PULL_FLAGS_MIRROR));
    if (maxRecvSpeed != 0) g_variant_builder_add(&b, "{sv}", "max-recv-speed", g_variant_new_uint32(maxRecvSpeed));
    if (st.summary) {
        g_variant_builder_add(&b, "{sv}", "summary-bytes", st.summary.get());
        printOut("Using cached summary data from step 1\n");
    }
    if (st.summarySig) {
        g_variant_builder_add(&b, "{sv}", "summary-sig-bytes", st.summarySig.get());
        printOut("Using cached signature data from step 1\n");
    }
    if (st.headers) g_variant_builder_add(&b, "{sv}", "http-headers", st.headers.get());
    VariantPtr options = sink(g_variant_builder_end(&b));

    GError* err = nullptr;
    bool ok = ostree_repo_pull_with_options(st.repo.get(), st.remoteName.c_str(), options.get(), progress.get(),
                                            nullptr, &err);
    printOut("Second pull success: %s\n", boolText(ok));
    // Delivers reports still pending, so it has to come while the handler is connected and the
    // slot is filled. It runs after a failed pull too.
    ostree_async_progress_finish(progress.get());
    if (!ok) {
        // Noted before takeGError is given err. A failure without an error prints nothing here but
        // is still returned as one.
        bool hadError = err != nullptr;
        Error e = takeGError(err);
        if (hadError) printErr("\nError during second pull: %s\n", e.text());
        return Unexpected(e);
    }
    printOut("\n=== Step 2 Completed Successfully ===\n");
    printOut("Pull operation completed successfully!\n");
    return {};
}

}  // namespace

Puller::Puller() : ptr_(std::make_unique<State>()) {}
// Defaulted here and not in the class, because destroying the state needs the complete State type,
// which only this file defines.
Puller::~Puller() = default;
// The source is left without a state, a case the methods below check for.
Puller::Puller(Puller&&) noexcept = default;
Puller& Puller::operator=(Puller&&) noexcept = default;

Puller NewPuller() { return Puller(); }

// A call refused for a missing state or an empty list changes nothing; a pull that fails marks the
// puller as failed.
Result<void> Puller::PullCommitOnly(const std::string& repoPath, const std::string& remoteName,
                                    const std::vector<std::string>& refs, uint32_t maxRecvSpeed,
                                    const HttpHeaders& headers) {
    if (!ptr_) return errorf("puller is nil");
    if (refs.empty()) return errorf("refs is empty");
    remoteRefs_ = refs;
    auto r = pullCommitOnly(*ptr_, repoPath, remoteName, refs, maxRecvSpeed, headers);
    if (!r) {
        // Nothing in these methods clears the mark: PullAll refuses from here on, even if a later
        // PullCommitOnly succeeds.
        failed_ = true;
        return errorf("pull commit only failed: %w", r.error());
    }
    commitPulled_ = true;
    return {};
}

// Zero can mean that nothing is missing, but also that the first pass has not completed or that
// the state is gone.
uint64_t Puller::Size() const { return ptr_ ? ptr_->totalDownloadSize : 0; }

// The callback is taken by value so that it lives for the whole call, as the slot only points at
// it. It may be empty, in which case the pull runs without reports.
Result<void> Puller::PullAll(ProgressCallback callback, uint32_t maxRecvSpeed) {
    if (!ptr_) return errorf("puller is nil");
    if (failed_) return errorf("pull commit only failed");
    if (!commitPulled_) return errorf("must call PullCommitOnly before PullAll");

    std::lock_guard pulling(pullLock());
    {
        // Released at the end of this block, before the pull starts; held longer, it would block
        // the progress handler.
        std::lock_guard lk(slotLock());
        slot() = &callback;
    }
    // Declared after the pull lock is taken, so it runs before that lock is released: the slot is
    // emptied before another PullAll can fill it, and before this callback is destroyed.
    ScopeGuard emptySlot([] {
        std::lock_guard lk(slotLock());
        slot() = nullptr;
    });
    auto r = pullAll(*ptr_, maxRecvSpeed);
    if (!r) {
        failed_ = true;
        return errorf("pull all failed: %w", r.error());
    }
    return {};
}

// Lets go of the repository and the cached data. Afterwards both pull methods return an error and
// Size gives 0; calling it again does nothing.
void Puller::Destroy() { ptr_.reset(); }

}  // namespace vt::ostree::pull
