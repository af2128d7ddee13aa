#include "pkg/ostree/lib.h"

#include <ostree.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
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
#include <unordered_set>
#include <utility>

#include "pkg/base/fd.h"
#include "pkg/file/file.h"
#include "pkg/ostree/glib.h"
#include "pkg/ostree/ostree.h"

namespace vt::ostree::lib {

namespace {

using glib::CharPtr;
using glib::GObjectPtr;
using glib::HashTablePtr;
using glib::takeGError;
using glib::VariantPtr;

Result<GObjectPtr<OstreeRepo>> openRepo(const std::string& path) {
    GObjectPtr<GFile> file(g_file_new_for_path(path.c_str()));
    GObjectPtr<OstreeRepo> repo(ostree_repo_new(file.get()));
    GError* err = nullptr;
    if (!ostree_repo_open(repo.get(), nullptr, &err)) return Unexpected(takeGError(err));
    return repo;
}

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

// ---- prune ----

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

Result<void> PruneRefsOnly(const std::string& repoPath) {
    ForgetLinkedCheckouts(repoPath);
    auto repo = TRY_WRAP(openRepo(repoPath), "failed to open repo %s: %w", repoPath);
    GError* err = nullptr;
    // Under the repository's exclusive lock from the walk to the last removal, as the library's
    // own prune holds it.
    AutoLockPtr lock(ostree_repo_auto_lock_push(repo.get(), OSTREE_REPO_LOCK_EXCLUSIVE, nullptr, &err));
    if (!lock) return errorf("failed to prune repo %s: %w", repoPath, takeGError(err));
    // The library's sweep removes the unreachable commits with what belongs to them (detached
    // metadata, partial-commit marks, deltas, cached summaries) and, unless the pass over the
    // content did it, every other unreachable object.
    OstreeRepoPruneOptions opts = {};
    opts.flags = OSTREE_REPO_PRUNE_FLAGS_REFS_ONLY;
    HashTablePtr reachable(ostree_repo_traverse_new_reachable());
    bool everyObject = false;  // whether the table names every reachable object
    bool commitsOnly = false;
    const OstreeRepoMode mode = ostree_repo_get_mode(repo.get());
    if (mode == OSTREE_REPO_MODE_BARE || mode == OSTREE_REPO_MODE_BARE_USER || mode == OSTREE_REPO_MODE_BARE_USER_ONLY ||
        mode == OSTREE_REPO_MODE_ARCHIVE) {
        ReachableWalk walk(repo.get());
        std::vector<ObjectKey> keys;
        if (walk.run()) {
            keys = walk.takeKeys();
            // A sweep of the commits alone asks the table about commits alone.
            for (const std::string& c : walk.commits())
                g_hash_table_add(reachable.get(),
                                 g_variant_take_ref(ostree_object_name_serialize(c.c_str(), OSTREE_OBJECT_TYPE_COMMIT)));
        } else {
            if (auto r = addReachableFromRefs(repo.get(), reachable.get()); !r)
                return errorf("failed to prune repo %s: %w", repoPath, r.error());
            everyObject = true;
            keys = reachableKeys(reachable.get());
        }
        commitsOnly = ContentPass(repoPath, repo.get(), std::move(keys)).run();
    }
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
