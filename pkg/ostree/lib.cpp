#include "pkg/ostree/lib.h"

#include <ostree.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "pkg/base/fd.h"
#include "pkg/file/file.h"
#include "pkg/ostree/glib.h"
#include "pkg/ostree/lib_internal.h"
#include "pkg/ostree/ostree.h"

namespace vt::ostree::lib {

Result<glib::GObjectPtr<OstreeRepo>> internal::openRepo(const std::string& path) {
    glib::GObjectPtr<GFile> file(g_file_new_for_path(path.c_str()));
    glib::GObjectPtr<OstreeRepo> repo(ostree_repo_new(file.get()));
    GError* err = nullptr;
    if (!ostree_repo_open(repo.get(), nullptr, &err)) return Unexpected(glib::takeGError(err));
    return repo;
}

namespace {

using glib::CharPtr;
using glib::GObjectPtr;
using glib::HashTablePtr;
using glib::takeGError;
using glib::VariantPtr;
using internal::openRepo;

Result<std::string> resolve(OstreeRepo* repo, const std::string& rev) {
    char* raw = nullptr;
    GError* err = nullptr;
    if (!ostree_repo_resolve_rev(repo, rev.c_str(), FALSE, &raw, &err)) return Unexpected(takeGError(err));
    CharPtr checksum(raw);
    if (!checksum) return errorf("ref %s not found", rev);
    return std::string(checksum.get());
}

// A refspec as the program splits it: "remote:ref" or a local "ref".
struct Refspec {
    CharPtr remote;
    CharPtr ref;
};

Result<Refspec> parseRefspec(const std::string& spec) {
    char* remote = nullptr;
    char* ref = nullptr;
    GError* err = nullptr;
    if (!ostree_parse_refspec(spec.c_str(), &remote, &ref, &err)) return Unexpected(takeGError(err));
    return Refspec{CharPtr(remote), CharPtr(ref)};
}

Result<std::vector<std::string>> listRefs(OstreeRepo* repo, const std::string& prefix) {
    GHashTable* raw = nullptr;
    GError* err = nullptr;
    if (!ostree_repo_list_refs_ext(repo, prefix.empty() ? nullptr : prefix.c_str(), &raw,
                                   OSTREE_REPO_LIST_REFS_EXT_NONE, nullptr, &err))
        return Unexpected(takeGError(err));
    HashTablePtr refs(raw);
    std::vector<std::string> names;
    GHashTableIter it;
    gpointer key = nullptr;
    g_hash_table_iter_init(&it, refs.get());
    while (g_hash_table_iter_next(&it, &key, nullptr)) names.emplace_back(static_cast<const char*>(key));
    std::sort(names.begin(), names.end());
    return names;
}

Result<void> setRef(OstreeRepo* repo, const std::string& spec, const char* checksum) {
    Refspec rs = TRY(parseRefspec(spec));
    GError* err = nullptr;
    if (!ostree_repo_set_ref_immediate(repo, rs.remote.get(), rs.ref.get(), checksum, nullptr, &err))
        return Unexpected(takeGError(err));
    return {};
}

// The hard-link checkouts of this process that no commit has taken yet, by repository and
// destination, each with a table of its own: the device and inode of every file it linked and
// the checksum of that file's object. A commit of such a destination with
// --link-checkout-speedup takes the checksums of the linked files from the table, where a stat
// of every object of the repository would find the same ones. An entry holds only while its
// object exists: another process's prune may remove it, and the inode may then go to a new
// file of the checkout. A prune of this process drops the repository's tables first, and a
// commit takes an entry only after checking it under its transaction (dropStaleLinks).
struct DevInoCacheUnref {
    void operator()(OstreeRepoDevInoCache* c) const { ostree_repo_devino_cache_unref(c); }
};
using DevInoCachePtr = std::unique_ptr<OstreeRepoDevInoCache, DevInoCacheUnref>;

// A repository as the tables know it: the device and inode of its directory, whatever path
// spells it (a trailing slash, a link, a relative path).
struct RepoId {
    dev_t dev;
    ino_t ino;
    auto operator<=>(const RepoId&) const = default;
};

std::optional<RepoId> repoId(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return RepoId{st.st_dev, st.st_ino};
}

std::optional<RepoId> repoId(OstreeRepo* repo) {
    struct stat st;
    if (::fstat(ostree_repo_get_dfd(repo), &st) != 0) return std::nullopt;
    return RepoId{st.st_dev, st.st_ino};
}

using LinkedKey = std::pair<RepoId, std::string>;  // repository, destination

std::mutex& linkedMutex() {
    static std::mutex mu;
    return mu;
}
std::map<LinkedKey, DevInoCachePtr>& linkedCheckouts() {
    static std::map<LinkedKey, DevInoCachePtr> table;
    return table;
}

void rememberLinked(RepoId repo, const std::string& dest, DevInoCachePtr cache) {
    std::lock_guard lock(linkedMutex());
    linkedCheckouts()[{repo, dest}] = std::move(cache);
}

// The table of the checkout at dest, taken out: a commit uses it once.
DevInoCachePtr takeLinked(RepoId repo, const std::string& dest) {
    std::lock_guard lock(linkedMutex());
    auto it = linkedCheckouts().find({repo, dest});
    if (it == linkedCheckouts().end()) return nullptr;
    DevInoCachePtr cache = std::move(it->second);
    linkedCheckouts().erase(it);
    return cache;
}

// What ostree keeps in a table of links: the first two fields are the key it hashes and
// compares. A lookup that this layout gets wrong only misses, and a miss costs the scan below.
// The table is a GHashTable whose keys are its values, freed with it.
struct LinkKey {
    dev_t dev;
    ino_t ino;
    char checksum[OSTREE_SHA256_STRING_LEN + 1];
};

int hexValue(char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; }

// Drops every entry of a checkout's table of links that is not its object's any more: the
// object's file (objects/XX/YYYY.file, no link followed) is gone, or is another inode. The
// file of the checkout that the entry named is then read like any other. The commit calls it
// after preparing its transaction: the transaction holds the repository's shared lock, which
// every prune (this program's and the library's, `ostree prune` too) takes exclusively, so
// what the check keeps holds until the commit ends. A large table is checked on several tasks:
// one status query an entry, the cost of the checkout that noted it.
void dropStaleLinks(OstreeRepo* repo, OstreeRepoDevInoCache* cache) {
    GHashTable* table = reinterpret_cast<GHashTable*>(cache);
    const size_t size = g_hash_table_size(table);
    if (size == 0) return;
    std::vector<const LinkKey*> entries;
    entries.reserve(size);
    GHashTableIter it;
    gpointer key = nullptr;
    g_hash_table_iter_init(&it, table);
    while (g_hash_table_iter_next(&it, &key, nullptr)) entries.push_back(static_cast<const LinkKey*>(key));

    // The object directories the entries name, each opened once.
    std::array<UniqueFd, 256> prefixes;
    std::vector<int> prefixOf(size, -1);
    UniqueFd objects(::openat(ostree_repo_get_dfd(repo), "objects", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (objects) {
        std::array<bool, 256> tried{};
        for (size_t i = 0; i < size; ++i) {
            const int hi = hexValue(entries[i]->checksum[0]), lo = hexValue(entries[i]->checksum[1]);
            if (hi < 0 || lo < 0) continue;
            const int p = hi * 16 + lo;
            if (!tried[p]) {
                tried[p] = true;
                const char name[3] = {entries[i]->checksum[0], entries[i]->checksum[1], '\0'};
                prefixes[p].reset(::openat(objects.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            }
            if (prefixes[p]) prefixOf[i] = p;
        }
    }
    std::vector<char> kept(size, 0);  // not a vector<bool>: tasks write neighbouring entries
    auto check = [&](size_t first, size_t last) {
        char name[OSTREE_SHA256_STRING_LEN - 2 + sizeof ".file"];
        for (size_t i = first; i < last; ++i) {
            if (prefixOf[i] < 0) continue;
            const LinkKey& e = *entries[i];
            std::memcpy(name, e.checksum + 2, OSTREE_SHA256_STRING_LEN - 2);
            std::memcpy(name + OSTREE_SHA256_STRING_LEN - 2, ".file", sizeof ".file");
            struct stat st;
            kept[i] = ::fstatat(prefixes[prefixOf[i]].get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                      st.st_dev == e.dev && st.st_ino == e.ino;
        }
    };
    constexpr size_t kTasks = 4, kWorthTasks = 4096;
    if (size < kWorthTasks) {
        check(0, size);
    } else {
        std::vector<std::jthread> tasks;
        for (size_t t = 1; t < kTasks; ++t) {
            const size_t first = size * t / kTasks, last = size * (t + 1) / kTasks;
            try {
                tasks.emplace_back(check, first, last);
            } catch (const std::system_error&) {
                check(first, last);  // the share of a task that cannot start, here
            }
        }
        check(0, size / kTasks);
    }
    // The table unchanged since, a second walk meets the entries in the same order.
    size_t i = 0;
    g_hash_table_iter_init(&it, table);
    while (g_hash_table_iter_next(&it, nullptr, nullptr))
        if (!kept[i++]) g_hash_table_iter_remove(&it);
}

// The files below dir that are hard links the table does not hold (of a tree merged into the
// checkout, say, that earlier commits took in as objects), and their bytes.
struct ForeignLinks {
    uint64_t files = 0;
    uint64_t bytes = 0;
};

ForeignLinks foreignLinks(const std::string& dir, OstreeRepoDevInoCache* linked) {
    ForeignLinks out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        struct stat st;
        if (::lstat(it->path().c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) || st.st_nlink < 2)
            continue;
        LinkKey key{};
        key.dev = st.st_dev;
        key.ino = st.st_ino;
        if (g_hash_table_contains(reinterpret_cast<GHashTable*>(linked), &key)) continue;
        ++out.files;
        out.bytes += static_cast<uint64_t>(st.st_size);
    }
    return out;
}

// The content objects of the repository, counted from its object directories' listings.
uint64_t contentObjects(const std::string& repo) {
    uint64_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(repo + "/objects", ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (it->path().native().ends_with(".file")) ++n;
    return n;
}

// Whether reading the foreign links costs more than a stat of every content object, which
// finds them: a stat and a table entry take about 2 µs an object, opening a file and hashing
// it about 10 µs and 1 ns a byte.
bool scanIsCheaper(const std::string& repo, const ForeignLinks& foreign) {
    if (foreign.files == 0) return false;
    const double read = static_cast<double>(foreign.files) * 10e-6 + static_cast<double>(foreign.bytes) * 1e-9;
    return static_cast<double>(contentObjects(repo)) * 2e-6 < read;
}

}  // namespace

void ForgetLinkedCheckouts(const std::string& repo) {
    // A path that names no directory has no objects of the tables left to remove; should a
    // repository come there again, a commit checks what it takes.
    auto id = repoId(repo);
    if (!id) return;
    std::lock_guard lock(linkedMutex());
    std::erase_if(linkedCheckouts(), [&](const auto& e) { return e.first.first == *id; });
}

bool HasLinkedCheckout(const std::string& repo, const std::string& dest) {
    auto id = repoId(repo);
    if (!id) return false;
    std::lock_guard lock(linkedMutex());
    return linkedCheckouts().contains({*id, dest});
}

bool CommitExists(const std::string& repoPath, const std::string& rev) {
    auto repo = openRepo(repoPath);
    if (!repo) return false;
    auto checksum = resolve(repo->get(), rev);
    if (!checksum) return false;
    GVariant* raw = nullptr;
    GError* err = nullptr;
    if (!ostree_repo_load_variant(repo->get(), OSTREE_OBJECT_TYPE_COMMIT, checksum->c_str(), &raw, &err)) {
        (void)takeGError(err);
        return false;
    }
    glib::sink(raw);
    return true;
}

bool RefExists(const std::string& repo, const std::string& ref) { return GetCommitFromRef(repo, ref).has_value(); }

Result<std::string> GetCommitFromRef(const std::string& repoPath, const std::string& ref) {
    auto repo = TRY_WRAP(openRepo(repoPath), "failed to open repo %s: %w", repoPath);
    return TRY_WRAP(resolve(repo.get(), ref), "failed to resolve %s: %w", ref);
}

Result<void> CreateRefForce(const std::string& repoPath, const std::string& existing, const std::string& newRef) {
    auto repo = TRY_WRAP(openRepo(repoPath), "failed to open repo %s: %w", repoPath);
    std::string checksum = TRY_WRAP(resolve(repo.get(), existing), "failed to resolve %s: %w", existing);
    TRY_WRAP(setRef(repo.get(), newRef, checksum.c_str()), "failed to create ref %s: %w", newRef);
    return {};
}

Result<void> DeleteRefs(const std::string& repoPath, const std::vector<std::string>& prefixes) {
    auto repo = TRY_WRAP(openRepo(repoPath), "failed to open repo %s: %w", repoPath);
    for (const std::string& prefix : prefixes) {
        std::vector<std::string> names = TRY_WRAP(listRefs(repo.get(), prefix), "failed to list refs %s: %w", prefix);
        for (const std::string& name : names)
            TRY_WRAP(setRef(repo.get(), name, nullptr), "failed to delete ref %s: %w", name);
    }
    return {};
}

Result<void> CheckOutWithOptions(const std::string& repoPath, const std::string& rev, const std::string& subpath,
                                 const std::string& dest, const std::vector<std::string>& options, NoteLinks note) {
    OstreeRepoCheckoutAtOptions opts = {};
    for (const std::string& o : options) {
        if (o == "-H" || o == "--require-hardlinks") {
            opts.no_copy_fallback = TRUE;
        } else if (o == "-C" || o == "--force-copy") {
            opts.force_copy = TRUE;
        } else if (o == "--process-passthrough-whiteouts") {
            opts.process_passthrough_whiteouts = TRUE;
        } else {
            return ostree::CheckOutWithOptions(repoPath, rev, subpath, dest, options);
        }
    }
    // The program's own refusal of the pair is its text to give.
    if (opts.no_copy_fallback && opts.force_copy) return ostree::CheckOutWithOptions(repoPath, rev, subpath, dest, options);
    if (!subpath.empty()) opts.subpath = subpath.c_str();
    auto repo = TRY_WRAP(openRepo(repoPath), "failed to checkout %s: failed to open repo %s: %w", rev, repoPath);
    std::string checksum = TRY_WRAP(resolve(repo.get(), rev), "failed to checkout %s: %w", rev);
    // A whole tree linked file by file is what a commit with --link-checkout-speedup can take
    // up again: its links are noted as they are made.
    const auto id = repoId(repo.get());
    if (id) (void)takeLinked(*id, dest);
    DevInoCachePtr linked(id && opts.no_copy_fallback && subpath.empty() && note == NoteLinks::Yes
                              ? ostree_repo_devino_cache_new()
                              : nullptr);
    opts.devino_to_csum_cache = linked.get();
    GError* err = nullptr;
    if (!ostree_repo_checkout_at(repo.get(), &opts, AT_FDCWD, dest.c_str(), checksum.c_str(), nullptr, &err))
        return errorf("failed to checkout %s to %s: %w", rev, dest, takeGError(err));
    if (linked) rememberLinked(*id, dest, std::move(linked));
    return {};
}

Result<std::vector<std::string>> ListRefs(const std::string& repoPath, const std::string& prefix) {
    auto repo = TRY_WRAP(openRepo(repoPath), "failed to open repo %s: %w", repoPath);
    return TRY_WRAP(listRefs(repo.get(), prefix), "failed to list refs %s: %w", prefix);
}

Result<std::string> Commit(const std::string& repoPath, const std::string& branch, const std::string& dir,
                           const std::vector<std::string>& options) {
    std::optional<std::string> subject;
    bool consume = false, speedup = false, noParent = branch.empty();
    std::vector<std::pair<std::string, std::string>> metadata;
    for (const std::string& o : options) {
        if (o.starts_with("--subject=")) {
            subject = o.substr(10);
        } else if (o == "--parent=none") {
            noParent = true;
        } else if (o == "--consume") {
            consume = true;
        } else if (o == "--link-checkout-speedup") {
            speedup = true;
        } else if (o.starts_with("--add-metadata-string=") && o.find('=', 22) != std::string::npos) {
            size_t eq = o.find('=', 22);
            metadata.emplace_back(o.substr(22, eq - 22), o.substr(eq + 1));
        } else {
            return ostree::Commit(repoPath, branch, dir, options);
        }
    }
    // Without a subject the program asks an editor for one; a branch's commit becomes the
    // parent unless told otherwise.
    if (!subject || !noParent) return ostree::Commit(repoPath, branch, dir, options);
    auto wrap = [](Error e) { return Unexpected(newError("failed to execute ostree commit command: %w", e)); };
    auto opened = openRepo(repoPath);
    if (!opened) return wrap(opened.error());
    OstreeRepo* repo = opened->get();
    // A collection's binding and the permissions of a user-only repository are the program's.
    if (ostree_repo_get_collection_id(repo) != nullptr || ostree_repo_get_mode(repo) == OSTREE_REPO_MODE_BARE_USER_ONLY)
        return ostree::Commit(repoPath, branch, dir, options);
    GError* err = nullptr;
    if (!ostree_repo_prepare_transaction(repo, nullptr, nullptr, &err)) return wrap(takeGError(err));
    // A failure below takes the transaction back; its staged objects go with it.
    bool committed = false;
    struct Abort {
        OstreeRepo* repo;
        bool& committed;
        ~Abort() {
            if (!committed) (void)ostree_repo_abort_transaction(repo, nullptr, nullptr);
        }
    } abort{repo, committed};
    auto flags = consume ? OSTREE_REPO_COMMIT_MODIFIER_FLAGS_CONSUME : OSTREE_REPO_COMMIT_MODIFIER_FLAGS_NONE;
    std::unique_ptr<OstreeRepoCommitModifier, decltype(&ostree_repo_commit_modifier_unref)> modifier(
        ostree_repo_commit_modifier_new(flags, nullptr, nullptr, nullptr), ostree_repo_commit_modifier_unref);
    // The links of this process's own checkout of the tree are known, those whose objects are
    // still there under this transaction; any other tree's are found by a stat of every object
    // of the repository. Links that the checkout did not make are found by that stat too, or
    // read as files, whichever costs less.
    const auto id = speedup ? repoId(repo) : std::nullopt;
    DevInoCachePtr linked = id ? takeLinked(*id, dir) : nullptr;
    if (linked) {
        dropStaleLinks(repo, linked.get());
        ostree_repo_commit_modifier_set_devino_cache(modifier.get(), linked.get());
    }
    const bool scan = speedup && (!linked || scanIsCheaper(repoPath, foreignLinks(dir, linked.get())));
    if (scan && !ostree_repo_scan_hardlinks(repo, nullptr, &err)) return wrap(takeGError(err));
    GObjectPtr<OstreeMutableTree> mtree(ostree_mutable_tree_new());
    if (!ostree_repo_write_dfd_to_mtree(repo, AT_FDCWD, dir.c_str(), mtree.get(), modifier.get(), nullptr, &err))
        return wrap(takeGError(err));
    if (ostree_mutable_tree_get_metadata_checksum(mtree.get()) == nullptr)
        return wrap(newError("Can't commit an empty tree"));
    GFile* rootRaw = nullptr;
    if (!ostree_repo_write_mtree(repo, mtree.get(), &rootRaw, nullptr, &err)) return wrap(takeGError(err));
    GObjectPtr<GFile> root(rootRaw);

    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    for (const auto& [k, v] : metadata) g_variant_builder_add(&builder, "{sv}", k.c_str(), g_variant_new_string(v.c_str()));
    // The program binds every commit, an orphan to no ref.
    const char* refs[] = {branch.empty() ? nullptr : branch.c_str(), nullptr};
    g_variant_builder_add(&builder, "{s@v}", "ostree.ref-binding", g_variant_new_variant(g_variant_new_strv(refs, -1)));
    VariantPtr meta(g_variant_ref_sink(g_variant_builder_end(&builder)));

    char* checksumRaw = nullptr;
    if (!ostree_repo_write_commit(repo, nullptr, subject->c_str(), nullptr, meta.get(),
                                  OSTREE_REPO_FILE(root.get()), &checksumRaw, nullptr, &err))
        return wrap(takeGError(err));
    CharPtr checksum(checksumRaw);
    if (!branch.empty()) ostree_repo_transaction_set_ref(repo, nullptr, branch.c_str(), checksum.get());
    if (!ostree_repo_commit_transaction(repo, nullptr, nullptr, &err)) return wrap(takeGError(err));
    committed = true;
    return std::string(checksum.get());
}

Result<bool> FinishInterruptedTransaction(const std::string& repoPath) {
    const std::string tmp = repoPath + "/tmp";
    auto entries = file::readDir(tmp);
    if (!entries) {
        if (isErrno(entries.error(), ENOENT)) return false;
        return errorf("failed to read %s: %w", tmp, entries.error());
    }
    // A staging directory is named by the boot that made it, its lock file beside it.
    constexpr std::string_view kStaging = "staging-";
    std::vector<std::string> staged;
    for (const auto& e : *entries)
        if (e.isDir() && e.name.starts_with(kStaging)) staged.push_back(e.name);
    if (staged.empty()) return false;
    std::string bootID = TRY_WRAP(file::readFile("/proc/sys/kernel/random/boot_id", 64), "failed to read the boot ID: %w");
    while (!bootID.empty() && (bootID.back() == '\n' || bootID.back() == ' ')) bootID.pop_back();
    const std::string thisBoot = std::string(kStaging) + bootID + "-";
    bool earlierBoot = false;
    for (const auto& name : staged) earlierBoot |= !name.starts_with(thisBoot);

    auto repo = TRY_WRAP(openRepo(repoPath), "failed to open repo %s: %w", repoPath);
    GError* err = nullptr;
    if (!ostree_repo_prepare_transaction(repo.get(), nullptr, nullptr, &err))
        return errorf("failed to resume the transaction of repo %s: %w", repoPath, takeGError(err));
    if (!ostree_repo_commit_transaction(repo.get(), nullptr, nullptr, &err)) {
        (void)ostree_repo_abort_transaction(repo.get(), nullptr, nullptr);
        return errorf("failed to finish the transaction of repo %s: %w", repoPath, takeGError(err));
    }
    if (earlierBoot) TRY(PruneRefsOnly(repoPath));
    return true;
}

}  // namespace vt::ostree::lib
