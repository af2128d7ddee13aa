// The prune of lib.h, in this process: a walk of what the refs reach, the removal of the
// unreachable commits, a pass over the objects that removes the unreachable file and directory
// objects, then the library's sweep for what belonged to the commits. Where the walk or the pass
// meets what it does not know, the library's own walk and sweep decide, so that what goes is what
// the library's prune takes.
#include "pkg/ostree/lib.h"

#include <ostree.h>

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "pkg/base/fd.h"
#include "pkg/file/file.h"
#include "pkg/ostree/glib.h"
#include "pkg/ostree/lib_internal.h"

namespace vt::ostree::lib {

namespace {

using glib::CharPtr;
using glib::HashTablePtr;
using glib::takeGError;
using glib::VariantPtr;
using internal::openRepo;

struct AutoLockCleanup {
    void operator()(OstreeRepoAutoLock* l) const { ostree_repo_auto_lock_cleanup(l); }
};
using AutoLockPtr = std::unique_ptr<OstreeRepoAutoLock, AutoLockCleanup>;

// An object's name as a key of the reachable objects: its checksum's 32 bytes, then its type.
using ObjectKey = std::array<unsigned char, 33>;

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The key of the object named by 64 lowercase hexadecimal digits, or nullopt.
std::optional<ObjectKey> objectKey(std::string_view prefix, std::string_view rest, OstreeObjectType type) {
    char checksum[OSTREE_SHA256_STRING_LEN + 1];
    if (prefix.size() + rest.size() != OSTREE_SHA256_STRING_LEN) return std::nullopt;
    std::memcpy(checksum, prefix.data(), prefix.size());
    std::memcpy(checksum + prefix.size(), rest.data(), rest.size());
    checksum[OSTREE_SHA256_STRING_LEN] = '\0';
    if (!std::all_of(checksum, checksum + OSTREE_SHA256_STRING_LEN, isLowerHex)) return std::nullopt;
    ObjectKey k{};
    ostree_checksum_inplace_to_bytes(checksum, k.data());
    k[32] = static_cast<unsigned char>(type);
    return k;
}

// The key of an object name as the library's walk holds it: a (checksum, type) pair.
std::optional<ObjectKey> objectKey(GVariant* name) {
    VariantPtr checksum(g_variant_get_child_value(name, 0)), type(g_variant_get_child_value(name, 1));
    return objectKey("", g_variant_get_string(checksum.get(), nullptr),
                     static_cast<OstreeObjectType>(g_variant_get_uint32(type.get())));
}

// The commits that the refs name: local refs, remote refs and collection refs.
Result<std::vector<std::string>> refCommits(OstreeRepo* repo) {
    GError* err = nullptr;
    GHashTable* rawRefs = nullptr;
    if (!ostree_repo_list_refs(repo, nullptr, &rawRefs, nullptr, &err)) return Unexpected(takeGError(err));
    HashTablePtr refs(rawRefs);
    GHashTable* rawCollection = nullptr;
    if (!ostree_repo_list_collection_refs(repo, nullptr, &rawCollection, OSTREE_REPO_LIST_REFS_EXT_NONE, nullptr, &err))
        return Unexpected(takeGError(err));
    HashTablePtr collection(rawCollection);
    std::vector<std::string> commits;
    for (GHashTable* table : {refs.get(), collection.get()}) {
        GHashTableIter it;
        gpointer checksum = nullptr;
        g_hash_table_iter_init(&it, table);
        while (g_hash_table_iter_next(&it, nullptr, &checksum)) commits.emplace_back(static_cast<const char*>(checksum));
    }
    return commits;
}

// What the library's prune with only refs counts as reachable: every object of every commit that
// a ref names, with all of their parents.
Result<void> addReachableFromRefs(OstreeRepo* repo, GHashTable* reachable) {
    auto commits = TRY(refCommits(repo));
    GError* err = nullptr;
    for (const std::string& c : commits)
        if (!ostree_repo_traverse_commit_union(repo, c.c_str(), -1, reachable, nullptr, &err))
            return Unexpected(takeGError(err));
    return {};
}

struct ObjectKeyHash {
    size_t operator()(const ObjectKey& k) const {
        size_t h;
        std::memcpy(&h, k.data(), sizeof h);  // a checksum's bytes are already well spread
        return h ^ k[32];
    }
};

// The 32 bytes of a checksum held as a byte array, or false.
bool checksumBytes(GVariant* bytes, ObjectKey& key, OstreeObjectType type) {
    gsize len = 0;
    const void* data = g_variant_get_fixed_array(bytes, &len, 1);
    if (len != 32) return false;
    std::memcpy(key.data(), data, 32);
    key[32] = static_cast<unsigned char>(type);
    return true;
}

bool validEntryName(const char* name) {
    return *name && std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0 && !std::strchr(name, '/');
}

// What every ref of the repository reaches, as the library's walk finds it in a repository whose
// reachable commits are whole, without its table of object names: the keys of the reachable
// objects (sorted) and the checksums of the reachable commits. run() is false where the walk
// meets anything else (a ref to a missing commit, a partial commit, an object that does not load
// or holds a bad entry): the library's walk then decides, with its own results and errors.
class ReachableWalk {
public:
    explicit ReachableWalk(OstreeRepo* repo) : repo_(repo) {}

    bool run() {
        auto commits = refCommits(repo_);
        if (!commits) return false;
        for (const std::string& c : *commits)
            if (!commitChain(c)) return false;
        keys_.insert(keys_.end(), seen_.begin(), seen_.end());
        std::sort(keys_.begin(), keys_.end());
        keys_.erase(std::unique(keys_.begin(), keys_.end()), keys_.end());
        return true;
    }

    std::vector<ObjectKey> takeKeys() { return std::move(keys_); }
    const std::vector<std::string>& commits() const { return commits_; }

private:
    static bool failed(GError* err) {
        glib::GErrorPtr e(err);
        return false;
    }

    // A ref's commit and its parents, up to the first parent that is not here (a repository
    // need not hold the whole history) or already walked.
    bool commitChain(std::string checksum) {
        for (bool head = true;; head = false) {
            auto key = objectKey("", checksum, OSTREE_OBJECT_TYPE_COMMIT);
            if (!key) return false;
            if (seen_.contains(*key)) return true;
            GError* err = nullptr;
            GVariant* raw = nullptr;
            if (!ostree_repo_load_variant_if_exists(repo_, OSTREE_OBJECT_TYPE_COMMIT, checksum.c_str(), &raw, &err))
                return failed(err);
            if (!raw) return !head;
            VariantPtr commit(raw);
            OstreeRepoCommitState state{};
            if (!ostree_repo_load_commit(repo_, checksum.c_str(), nullptr, &state, &err)) return failed(err);
            if (state != OSTREE_REPO_COMMIT_STATE_NORMAL) return false;
            seen_.insert(*key);
            commits_.push_back(checksum);
            VariantPtr root(g_variant_get_child_value(commit.get(), 6)), meta(g_variant_get_child_value(commit.get(), 7));
            if (!dir(root.get(), meta.get()) || !trees()) return false;
            CharPtr parent(ostree_commit_get_parent(commit.get()));
            if (!parent) return true;
            checksum = parent.get();
        }
    }

    // A directory entry: its metadata, and its tree when not walked yet.
    bool dir(GVariant* tree, GVariant* meta) {
        ObjectKey key;
        if (!checksumBytes(meta, key, OSTREE_OBJECT_TYPE_DIR_META)) return false;
        keys_.push_back(key);
        if (!checksumBytes(tree, key, OSTREE_OBJECT_TYPE_DIR_TREE)) return false;
        if (seen_.insert(key).second) pending_.push_back(key);
        return true;
    }

    // The trees found and not walked yet, with every tree below them.
    bool trees() {
        while (!pending_.empty()) {
            ObjectKey key = pending_.back();
            pending_.pop_back();
            char checksum[OSTREE_SHA256_STRING_LEN + 1];
            ostree_checksum_inplace_from_bytes(key.data(), checksum);
            GError* err = nullptr;
            GVariant* raw = nullptr;
            if (!ostree_repo_load_variant(repo_, OSTREE_OBJECT_TYPE_DIR_TREE, checksum, &raw, &err)) return failed(err);
            VariantPtr tree(raw);
            VariantPtr files(g_variant_get_child_value(tree.get(), 0)), dirs(g_variant_get_child_value(tree.get(), 1));
            for (gsize i = 0, n = g_variant_n_children(files.get()); i < n; ++i) {
                VariantPtr entry(g_variant_get_child_value(files.get(), i));
                VariantPtr name(g_variant_get_child_value(entry.get(), 0)), content(g_variant_get_child_value(entry.get(), 1));
                ObjectKey file;
                if (!validEntryName(g_variant_get_string(name.get(), nullptr)) ||
                    !checksumBytes(content.get(), file, OSTREE_OBJECT_TYPE_FILE))
                    return false;
                keys_.push_back(file);
            }
            for (gsize i = 0, n = g_variant_n_children(dirs.get()); i < n; ++i) {
                VariantPtr entry(g_variant_get_child_value(dirs.get(), i));
                VariantPtr name(g_variant_get_child_value(entry.get(), 0)), sub(g_variant_get_child_value(entry.get(), 1)),
                    meta(g_variant_get_child_value(entry.get(), 2));
                if (!validEntryName(g_variant_get_string(name.get(), nullptr)) || !dir(sub.get(), meta.get())) return false;
            }
        }
        return true;
    }

    OstreeRepo* repo_;
    std::unordered_set<ObjectKey, ObjectKeyHash> seen_;  // commits and trees
    std::vector<ObjectKey> keys_;                         // the rest, then all
    std::vector<ObjectKey> pending_;
    std::vector<std::string> commits_;
};

// The keys of the reachable objects, sorted. A large table is read on several tasks, each taking
// every n-th name: read one by one, the names cost as much as the pass over the objects.
std::vector<ObjectKey> reachableKeys(GHashTable* reachable) {
    const size_t size = g_hash_table_size(reachable);
    constexpr size_t kTasks = 4, kWorthTasks = 4096;
    const size_t n = size < kWorthTasks ? 1 : kTasks;
    std::vector<std::vector<ObjectKey>> parts(n);
    auto take = [&](size_t part) {
        parts[part].reserve(size / n + 1);
        GHashTableIter it;
        gpointer name = nullptr;
        size_t i = 0;
        g_hash_table_iter_init(&it, reachable);
        while (g_hash_table_iter_next(&it, &name, nullptr))
            if (i++ % n == part)
                if (auto k = objectKey(static_cast<GVariant*>(name))) parts[part].push_back(*k);
    };
    {
        std::vector<std::jthread> tasks;
        for (size_t part = 1; part < n; ++part) {
            try {
                tasks.emplace_back(take, part);
            } catch (const std::system_error&) {
                take(part);  // the share of a task that cannot start, here
            }
        }
        take(0);
    }
    std::vector<ObjectKey> out;
    out.reserve(size);
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    std::sort(out.begin(), out.end());
    return out;
}

// One pass over objects/ ahead of the library's sweep. The file, directory-tree and
// directory-metadata objects that no ref reaches are removed here, on several tasks; the sweep
// then needs to look only at the commits. Where the pass sees another kind of object (a
// tombstone, a payload link) or a removal fails, the sweep looks at every object, as the
// library's own prune does.
class ContentPass {
public:
    ContentPass(const std::string& repoPath, OstreeRepo* repo, std::vector<ObjectKey> reachable)
        : repoPath_(repoPath), repo_(repo), reachable_(std::move(reachable)),
          fileKind_(ostree_repo_get_mode(repo) == OSTREE_REPO_MODE_ARCHIVE ? "filez" : "file") {}

    // Whether the sweep may look at the commits alone.
    bool run() {
        int objects = ::openat(ostree_repo_get_dfd(repo_), "objects", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (objects < 0) return false;
        objects_.reset(objects);
        auto entries = file::readDirFd(objects_.get(), "objects");
        if (!entries) return false;
        for (const auto& e : *entries)
            if (e.isDir() && e.name.size() == 2 && isLowerHex(e.name[0]) && isLowerHex(e.name[1]))
                prefixes_.push_back(e.name);
        // A small repository is done on this task, with the repository as it is open.
        constexpr size_t kTasks = 4, kWorthTasks = 4096;
        if (reachable_.size() < kWorthTasks) {
            share(repo_, 0, 1);
            return complete();
        }
        std::vector<std::jthread> tasks;
        for (size_t t = 0; t < kTasks; ++t) {
            try {
                tasks.emplace_back([this, t] {
                    auto own = openRepo(repoPath_);
                    if (!own) {
                        full_ = true;
                        return;
                    }
                    share(own->get(), t, kTasks);
                });
            } catch (const std::system_error&) {
                full_ = true;  // a share nobody took
                break;
            }
        }
        tasks.clear();
        return complete();
    }

private:
    bool complete() const { return !full_; }

    void share(OstreeRepo* repo, size_t first, size_t step) {
        for (size_t i = first; i < prefixes_.size(); i += step) prefix(repo, prefixes_[i]);
    }

    void prefix(OstreeRepo* repo, const std::string& name) {
        int raw = ::openat(objects_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (raw < 0) {
            full_ = true;
            return;
        }
        UniqueFd dir(raw);
        auto names = file::readDirFd(dir.get(), name);
        if (!names) {
            full_ = true;
            return;
        }
        for (const auto& e : *names) {
            std::string_view n = e.name;
            size_t dot = n.find('.');
            if (dot == std::string_view::npos) continue;
            std::string_view rest = n.substr(0, dot), kind = n.substr(dot + 1);
            OstreeObjectType type;
            if (kind == fileKind_) type = OSTREE_OBJECT_TYPE_FILE;
            else if (kind == "dirtree") type = OSTREE_OBJECT_TYPE_DIR_TREE;
            else if (kind == "dirmeta") type = OSTREE_OBJECT_TYPE_DIR_META;
            else if (kind == "commit") type = OSTREE_OBJECT_TYPE_COMMIT;
            else if (kind == "commitmeta") type = OSTREE_OBJECT_TYPE_COMMIT_META;
            else {
                full_ = true;
                continue;
            }
            auto key = objectKey(name, rest, type);
            if (!key) {
                full_ = true;
                continue;
            }
            // Commits and their detached metadata are the sweep's.
            if (type == OSTREE_OBJECT_TYPE_COMMIT || type == OSTREE_OBJECT_TYPE_COMMIT_META) continue;
            if (std::binary_search(reachable_.begin(), reachable_.end(), *key)) continue;
            std::string checksum = name + std::string(rest);
            GError* err = nullptr;
            if (!ostree_repo_delete_object(repo, type, checksum.c_str(), nullptr, &err)) {
                glib::GErrorPtr failed(err);
                full_ = true;  // the sweep tries again and reports it
            }
        }
    }

    const std::string& repoPath_;
    OstreeRepo* repo_;
    const std::vector<ObjectKey> reachable_;  // sorted
    const std::string_view fileKind_;
    UniqueFd objects_;
    std::vector<std::string> prefixes_;
    std::atomic<bool> full_ = false;
};

// Removes the commits that no ref reaches (`reachable` names every reachable commit) before any
// object they name goes, and each commit object before its partial-commit mark: at every moment
// of a prune, a kill included, every commit left is whole or marked partial. The library's sweep
// alone takes the objects in the order of its table, a commit's trees and its mark before the
// commit itself. The library removes a commit's detached metadata before the commit, and leaves
// the tombstone the repository may keep.
Result<void> removeUnreachableCommits(OstreeRepo* repo, GHashTable* reachable) {
    GHashTable* raw = nullptr;
    GError* err = nullptr;
    if (!ostree_repo_list_commit_objects_starting_with(repo, "", &raw, nullptr, &err)) return Unexpected(takeGError(err));
    HashTablePtr commits(raw);
    std::vector<std::string> unreachable;
    GHashTableIter it;
    gpointer name = nullptr;
    g_hash_table_iter_init(&it, commits.get());
    while (g_hash_table_iter_next(&it, &name, nullptr)) {
        if (g_hash_table_contains(reachable, name)) continue;
        const char* checksum = nullptr;
        OstreeObjectType type;
        ostree_object_name_deserialize(static_cast<GVariant*>(name), &checksum, &type);
        if (type == OSTREE_OBJECT_TYPE_COMMIT) unreachable.emplace_back(checksum);
    }
    for (const std::string& checksum : unreachable) {
        if (!ostree_repo_delete_object(repo, OSTREE_OBJECT_TYPE_COMMIT, checksum.c_str(), nullptr, &err) ||
            !ostree_repo_mark_commit_partial(repo, checksum.c_str(), FALSE, &err))
            return Unexpected(takeGError(err));
    }
    return {};
}

}  // namespace

Result<void> PruneRefsOnly(const std::string& repoPath) {
    ForgetLinkedCheckouts(repoPath);
    auto repo = TRY_WRAP(openRepo(repoPath), "failed to open repo %s: %w", repoPath);
    GError* err = nullptr;
    // Under the repository's exclusive lock from the walk to the last removal, as the library's
    // own prune holds it.
    AutoLockPtr lock(ostree_repo_auto_lock_push(repo.get(), OSTREE_REPO_LOCK_EXCLUSIVE, nullptr, &err));
    if (!lock) return errorf("failed to prune repo %s: %w", repoPath, takeGError(err));
    // The unreachable commits go first, with their detached metadata and partial-commit marks
    // (removeUnreachableCommits); then the pass over the content removes the other objects no
    // ref reaches, and the library's sweep what belonged to the commits (deltas, cached
    // summaries) and, unless the pass did it all, every other unreachable object.
    OstreeRepoPruneOptions opts = {};
    opts.flags = OSTREE_REPO_PRUNE_FLAGS_REFS_ONLY;
    HashTablePtr reachable(ostree_repo_traverse_new_reachable());
    bool everyObject = false;  // whether the table names every reachable object
    bool commitsOnly = false;
    const OstreeRepoMode mode = ostree_repo_get_mode(repo.get());
    const bool contentPass = mode == OSTREE_REPO_MODE_BARE || mode == OSTREE_REPO_MODE_BARE_USER ||
                             mode == OSTREE_REPO_MODE_BARE_USER_ONLY || mode == OSTREE_REPO_MODE_ARCHIVE;
    std::vector<ObjectKey> keys;
    ReachableWalk walk(repo.get());
    if (contentPass && walk.run()) {
        keys = walk.takeKeys();
        // A sweep of the commits alone asks the table about commits alone.
        for (const std::string& c : walk.commits())
            g_hash_table_add(reachable.get(),
                             g_variant_take_ref(ostree_object_name_serialize(c.c_str(), OSTREE_OBJECT_TYPE_COMMIT)));
    } else {
        if (auto r = addReachableFromRefs(repo.get(), reachable.get()); !r)
            return errorf("failed to prune repo %s: %w", repoPath, r.error());
        everyObject = true;
        if (contentPass) keys = reachableKeys(reachable.get());
    }
    if (auto r = removeUnreachableCommits(repo.get(), reachable.get()); !r)
        return errorf("failed to prune repo %s: %w", repoPath, r.error());
    if (contentPass) commitsOnly = ContentPass(repoPath, repo.get(), std::move(keys)).run();
    if (commitsOnly) {
        opts.flags = static_cast<OstreeRepoPruneFlags>(opts.flags | OSTREE_REPO_PRUNE_FLAGS_COMMIT_ONLY);
    } else if (!everyObject) {
        // The full sweep asks the table about every object: the library's walk fills it.
        reachable.reset(ostree_repo_traverse_new_reachable());
        if (auto r = addReachableFromRefs(repo.get(), reachable.get()); !r)
            return errorf("failed to prune repo %s: %w", repoPath, r.error());
    }
    opts.reachable = reachable.get();
    gint total = 0, pruned = 0;
    guint64 freed = 0;
    if (!ostree_repo_prune_from_reachable(repo.get(), &opts, &total, &pruned, &freed, nullptr, &err))
        return errorf("failed to prune repo %s: %w", repoPath, takeGError(err));
    return {};
}

}  // namespace vt::ostree::lib
