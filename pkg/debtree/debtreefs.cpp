#define FUSE_USE_VERSION FUSE_MAKE_VERSION(3, 12)
#include "pkg/debtree/debtreefs.h"

#include <dirent.h>
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <array>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pkg/base/path.h"
#include "pkg/debtree/debtree.h"
#include "pkg/file/file.h"

namespace vt::debtree {

// --- the pool ---

Result<void> DebFilePool::Sync(const std::string& sourceRoot) {
    std::vector<file::DirEntry> entries = TRY(file::readDir(sourceRoot));
    plainLogf("Sync: %s", sourceRoot);
    for (const auto& e : entries) {
        if (!e.isDir()) {
            plainLogf("Skip: %s", e.name);
            continue;
        }
        if (Pool.contains(e.name)) continue;
        std::string full = path::join(sourceRoot, e.name);
        auto deb = NewDebFile(full, {{std::string(kIntegrityXattr), "1"}});
        if (!deb) {
            plainLogf("NewDebFile: %s, err: %v", full, deb.error());
            continue;
        }
        Pool[e.name] = DebFileInfo{std::make_shared<const DebFile>(std::move(*deb)), nextIno_++};
    }
    for (auto it = Pool.begin(); it != Pool.end();) {
        std::string full = path::join(sourceRoot, it->first);
        struct stat st {};
        if (::stat(full.c_str(), &st) != 0) {
            plainLogf("Delete: %s", full);
            it = Pool.erase(it);
        } else {
            ++it;
        }
    }
    return {};
}

std::shared_ptr<DebTreeFS> NewDebTreeFS(const std::string& sourceRoot) {
    auto fs = std::make_shared<DebTreeFS>(sourceRoot);
    // A tree that cannot be listed now starts empty; the next sync fills it.
    if (auto r = fs->DebPathMap.Sync(sourceRoot); !r) plainLogf("Sync: %s, err: %v", sourceRoot, r.error());
    return fs;
}

struct stat debFileAttr(const DebFileInfo& info, const struct stat& dirStatus) {
    struct stat st {};
    st.st_mode = S_IFREG | 0644;
    st.st_size = info.debFile->Size();
    st.st_ino = info.Ino;
    st.st_atim = st.st_mtim = st.st_ctim = timespec{dirStatus.st_ctim.tv_sec, 0};
    return st;
}

namespace {

enum class NodeKind { Root, DebFile, Directory, RegularFile };

// The attributes of a virtual .deb are fixed for its node, so the kernel may keep them: else
// every read(2) of it would first wait for an attribute request (the kernel checks the size of a
// file whose data it caches on each read). Names still time out at once, so a lookup always
// reaches the filesystem.
constexpr double kDebAttrTimeout = 3600;
// The mount's readahead window.
constexpr unsigned kReadaheadKiB = 4096;
// Smaller reads are copied: below two pages the library would copy a spliced reply anyway.
constexpr size_t kSpliceReadMin = 2 * 4096;

struct Node {
    NodeKind kind;
    std::string path;  // the real path (pass-through nodes)
    struct stat attr {};  // virtual .deb only, fixed when the node is made
    std::shared_ptr<const DebFile> debFile;
    std::string key;
    uint64_t lookups = 0;
    uint64_t openHandles = 0;  // virtual .deb only: its open handles
};

// An open virtual .deb keeps the descriptors of its content files between reads. The kernel
// reads one handle from several threads at once (readahead), so it has a few sets, each used by
// one read at a time; a read that finds all of them busy opens its own.
struct DebFileHandle {
    explicit DebFileHandle(std::shared_ptr<const DebFile> deb) : debFile(std::move(deb)) {
        for (auto& r : readers) r.files.emplace(debFile->root());
    }
    std::shared_ptr<const DebFile> debFile;
    struct Reader {
        std::mutex mu;
        std::optional<ContentFiles> files;
    };
    std::array<Reader, 4> readers;
};

// The largest read request the kernel sends: a reply spliced through a pipe of the largest size
// an unprivileged process may give it (1 MiB, 256 slots) must fit there with the slots its
// pieces of content and the headers between them take, and then fit once more, behind the reply
// header, into the library's own pipe of that size.
constexpr size_t kMaxRead = 512 * 1024;
constexpr int kPipeSize = 1 << 20;
// Requests the kernel may have outstanding in the background, readahead among them: the
// requests of a few windows, so that a reader never reaches the point where the kernel stops
// reading ahead (three quarters of it) and waits for each request in turn.
constexpr unsigned kMaxBackground = 4 * kReadaheadKiB * 1024 / kMaxRead;

// The pipe a serving thread splices its replies through, made at its first read and closed when
// the thread ends (as the library's own pipe of each thread is); none where it cannot hold a
// whole reply.
struct SplicePipe {
    UniqueFd read, write;
    bool tried = false;

    static SplicePipe* ofThread() {
        thread_local SplicePipe p;
        if (!p.tried) {
            p.tried = true;
            int fds[2];
            if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
            UniqueFd rd(fds[0]), wr(fds[1]);
            if (::fcntl(wr.get(), F_SETPIPE_SZ, kPipeSize) < kPipeSize) return nullptr;
            p.read = std::move(rd);
            p.write = std::move(wr);
        }
        return p.write ? &p : nullptr;
    }

    // Empties the pipe of what a failed fill or reply left in it: the next reply must not carry it.
    void drain() {
        char sink[65536];
        for (;;) {
            ssize_t n = ::read(read.get(), sink, sizeof sink);
            if (n > 0 || (n < 0 && errno == EINTR)) continue;
            if (n < 0 && errno != EAGAIN) {
                // Unusable: later reads of this thread copy.
                read.reset();
                write.reset();
            }
            return;
        }
    }
};

struct RegularFileHandle {
    int fd = -1;
    int flags = 0;
};

struct DirHandle {
    struct Entry {
        std::string name;
        mode_t type;
        ino_t ino;
    };
    std::vector<Entry> entries;
};

// What the kernel is told of a node whose record leaves them 0.
void completeAttr(struct stat& st) {
    if (st.st_nlink == 0) st.st_nlink = 1;
    if (st.st_blksize == 0) {
        st.st_blksize = 4096;
        uint64_t pages = (static_cast<uint64_t>(st.st_size) + 4095) / 4096;
        st.st_blocks = static_cast<blkcnt_t>(pages * 4096 / 512);
    }
}

class Server final : public DebTreeMount {
public:
    Server(std::shared_ptr<DebTreeFS> fs, std::string mountPoint) : fs_(std::move(fs)), mountPoint_(std::move(mountPoint)) {
        auto root = std::make_shared<Node>();
        root->kind = NodeKind::Root;
        root->path = fs_->sourceRoot();
        nodes_[FUSE_ROOT_ID] = root;
    }
    ~Server() override {
        if (!session_) return;
        if (mounted_) {
            if (::geteuid() == 0) {
                ::umount2(mountPoint_.c_str(), MNT_DETACH);
            } else {
                fuse_session_unmount(session_);
            }
            mounted_ = false;
        }
        stop();
    }

    const std::string& mountPoint() const override { return mountPoint_; }

    Result<void> start();
    Result<void> Unmount() override;
    void raiseReadahead();

    // --- request handlers ---
    static Server& of(fuse_req_t req) { return *static_cast<Server*>(fuse_req_userdata(req)); }

    std::shared_ptr<Node> node(fuse_ino_t ino) {
        std::lock_guard lock(mu_);
        auto it = nodes_.find(ino);
        return it == nodes_.end() ? nullptr : it->second;
    }

    // Registers the node under its key, or finds the one already registered, and counts the
    // kernel's reference.
    // A virtual .deb found again keeps the attributes fixed when its node was made.
    fuse_ino_t registerNode(const std::shared_ptr<Node>& n, struct stat* attr = nullptr) {
        std::lock_guard lock(mu_);
        fuse_ino_t ino;
        auto it = byKey_.find(n->key);
        if (it != byKey_.end()) {
            ino = it->second;
        } else {
            ino = nextNodeId_++;
            nodes_[ino] = n;
            byKey_[n->key] = ino;
        }
        const auto& registered = nodes_[ino];
        registered->lookups++;
        if (attr && registered->kind == NodeKind::DebFile) *attr = registered->attr;
        return ino;
    }

    static fuse_entry_param entryFor(fuse_ino_t ino, const struct stat& attr, double attrTimeout = 0) {
        fuse_entry_param e{};
        e.ino = ino;
        e.attr = attr;
        completeAttr(e.attr);
        e.attr_timeout = attrTimeout;
        e.entry_timeout = 0;
        return e;
    }

    void replyEntry(fuse_req_t req, const std::shared_ptr<Node>& n, struct stat attr) {
        fuse_ino_t ino = registerNode(n, &attr);
        fuse_entry_param e = entryFor(ino, attr, n->kind == NodeKind::DebFile ? kDebAttrTimeout : 0);
        if (fuse_reply_entry(req, &e) != 0) forget(e.ino, 1);
    }

    void forget(fuse_ino_t ino, uint64_t n) {
        std::lock_guard lock(mu_);
        if (ino == FUSE_ROOT_ID) return;
        auto it = nodes_.find(ino);
        if (it == nodes_.end()) return;
        auto& node = it->second;
        node->lookups = node->lookups > n ? node->lookups - n : 0;
        if (node->lookups == 0) {
            auto k = byKey_.find(node->key);
            if (k != byKey_.end() && k->second == ino) byKey_.erase(k);
            nodes_.erase(it);
        }
    }

    static std::shared_ptr<Node> passThrough(const std::string& p, const struct stat& st) {
        auto n = std::make_shared<Node>();
        n->kind = S_ISDIR(st.st_mode) ? NodeKind::Directory : NodeKind::RegularFile;
        n->path = p;
        n->key = sprintf("p:%d:%d:%s", static_cast<uint64_t>(st.st_mode & S_IFMT), static_cast<uint64_t>(st.st_ino), p);
        return n;
    }

    void lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
        auto dir = node(parent);
        if (!dir || (dir->kind != NodeKind::Root && dir->kind != NodeKind::Directory)) {
            fuse_reply_err(req, ENOENT);
            return;
        }
        std::string p = path::join(dir->path, name);
        struct stat st {};
        if (dir->kind == NodeKind::Root) {
            auto it = fs_->DebPathMap.Pool.find(name);
            if (it != fs_->DebPathMap.Pool.end()) {
                if (::stat(p.c_str(), &st) != 0) {
                    fuse_reply_err(req, EIO);
                    return;
                }
                auto n = std::make_shared<Node>();
                n->kind = NodeKind::DebFile;
                n->path = p;
                n->attr = debFileAttr(it->second, st);
                n->debFile = it->second.debFile;
                n->key = "d:" + it->first;
                struct stat attr = n->attr;
                replyEntry(req, std::move(n), attr);
                return;
            }
        }
        if (::stat(p.c_str(), &st) != 0) {
            fuse_reply_err(req, ENOENT);
            return;
        }
        replyEntry(req, passThrough(p, st), st);
    }

    static struct stat rootAttr() {
        struct stat st {};
        st.st_mode = S_IFDIR | 0755;
        st.st_ino = FUSE_ROOT_ID;
        return st;
    }

    void getattr(fuse_req_t req, fuse_ino_t ino) {
        auto n = node(ino);
        if (!n) {
            fuse_reply_err(req, ENOENT);
            return;
        }
        struct stat st {};
        switch (n->kind) {
            case NodeKind::Root:
                st = rootAttr();
                break;
            case NodeKind::DebFile:
                st = n->attr;
                break;
            default:
                if (::stat(n->path.c_str(), &st) != 0) {
                    fuse_reply_err(req, EIO);
                    return;
                }
        }
        completeAttr(st);
        fuse_reply_attr(req, &st, n->kind == NodeKind::DebFile ? kDebAttrTimeout : 0);
    }

    // Times, mode and owner of a pass-through path, as far as requested.
    static int applyAttrs(const std::string& p, const struct stat* attr, int valid) {
        if (valid & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME)) {
            timespec ts[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
            if (valid & FUSE_SET_ATTR_ATIME) ts[0] = (valid & FUSE_SET_ATTR_ATIME_NOW) ? timespec{0, UTIME_NOW} : attr->st_atim;
            if (valid & FUSE_SET_ATTR_MTIME) ts[1] = (valid & FUSE_SET_ATTR_MTIME_NOW) ? timespec{0, UTIME_NOW} : attr->st_mtim;
            if (::utimensat(AT_FDCWD, p.c_str(), ts, 0) != 0) return EIO;
        }
        if ((valid & FUSE_SET_ATTR_MODE) && ::chmod(p.c_str(), attr->st_mode & 0777) != 0) return EIO;
        if (valid & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) {
            uid_t uid = (valid & FUSE_SET_ATTR_UID) ? attr->st_uid : static_cast<uid_t>(-1);
            gid_t gid = (valid & FUSE_SET_ATTR_GID) ? attr->st_gid : static_cast<gid_t>(-1);
            if (::chown(p.c_str(), uid, gid) != 0) return EIO;
        }
        return 0;
    }

    void setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int valid, fuse_file_info* fi) {
        auto n = node(ino);
        if (!n) {
            fuse_reply_err(req, ENOENT);
            return;
        }
        struct stat st {};
        switch (n->kind) {
            case NodeKind::DebFile:
                fuse_reply_err(req, EPERM);
                return;
            case NodeKind::Root:
                if ((valid & FUSE_SET_ATTR_MODE) && ::chmod(n->path.c_str(), attr->st_mode & 0777) != 0) {
                    fuse_reply_err(req, EIO);
                    return;
                }
                break;
            case NodeKind::RegularFile:
                if (valid & FUSE_SET_ATTR_SIZE) {
                    if (fi && fi->fh) {
                        auto* h = reinterpret_cast<RegularFileHandle*>(fi->fh);
                        if (::ftruncate(h->fd, attr->st_size) != 0) {
                            fuse_reply_err(req, EIO);
                            return;
                        }
                    } else {
                        int fd = ::open(n->path.c_str(), O_RDWR | O_CLOEXEC);
                        if (fd < 0) {
                            fuse_reply_err(req, EIO);
                            return;
                        }
                        int r = ::ftruncate(fd, attr->st_size);
                        int c = ::close(fd);
                        if (r != 0 || c != 0) {
                            fuse_reply_err(req, EIO);
                            return;
                        }
                    }
                }
                [[fallthrough]];
            case NodeKind::Directory:
                if (int err = applyAttrs(n->path, attr, valid)) {
                    fuse_reply_err(req, err);
                    return;
                }
                break;
        }
        if (::stat(n->path.c_str(), &st) != 0) {
            fuse_reply_err(req, EIO);
            return;
        }
        completeAttr(st);
        fuse_reply_attr(req, &st, 0);
    }

    void opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
        auto n = node(ino);
        if (!n || (n->kind != NodeKind::Root && n->kind != NodeKind::Directory)) {
            fuse_reply_err(req, ENOTDIR);
            return;
        }
        auto h = std::make_unique<DirHandle>();
        h->entries.push_back({".", S_IFDIR, 0});
        h->entries.push_back({"..", S_IFDIR, 0});
        if (n->kind == NodeKind::Root) {
            for (const auto& [name, info] : fs_->DebPathMap.Pool) h->entries.push_back({name, S_IFREG, info.Ino});
        }
        auto names = file::readDir(n->path);
        if (!names) {
            fuse_reply_err(req, EIO);
            return;
        }
        for (const auto& e : *names) {
            if (n->kind == NodeKind::Root && fs_->DebPathMap.Pool.contains(e.name)) continue;
            struct stat st {};
            if (::lstat(path::join(n->path, e.name).c_str(), &st) != 0) continue;
            h->entries.push_back({e.name, st.st_mode & S_IFMT, st.st_ino});
        }
        fi->fh = reinterpret_cast<uint64_t>(h.get());
        if (fuse_reply_open(req, fi) == 0) h.release();
    }

    static void readdir(fuse_req_t req, size_t size, off_t off, fuse_file_info* fi) {
        auto* h = reinterpret_cast<DirHandle*>(fi->fh);
        std::vector<char> buf(size);
        size_t used = 0;
        for (size_t i = static_cast<size_t>(off); i < h->entries.size(); ++i) {
            const auto& e = h->entries[i];
            struct stat st {};
            st.st_mode = e.type;
            st.st_ino = e.ino;
            size_t need = fuse_add_direntry(req, buf.data() + used, size - used, e.name.c_str(), &st,
                                            static_cast<off_t>(i + 1));
            if (need > size - used) break;
            used += need;
        }
        fuse_reply_buf(req, buf.data(), used);
    }

    static void releasedir(fuse_req_t req, fuse_file_info* fi) {
        delete reinterpret_cast<DirHandle*>(fi->fh);
        fuse_reply_err(req, 0);
    }

    // Handles of both kinds of file share fi->fh; the node tells which one it is.
    void open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
        auto n = node(ino);
        if (!n) {
            fuse_reply_err(req, ENOENT);
            return;
        }
        if (n->kind == NodeKind::DebFile) {
            auto h = std::make_unique<DebFileHandle>(n->debFile);
            fi->fh = reinterpret_cast<uint64_t>(h.get());
            fi->keep_cache = 0;
            fi->direct_io = 0;
            {
                std::lock_guard lock(mu_);
                debHandles_.insert(h.get());
                n->openHandles++;
            }
            if (fuse_reply_open(req, fi) == 0) {
                h.release();
            } else {
                std::lock_guard lock(mu_);
                debHandles_.erase(h.get());
                n->openHandles--;
            }
            return;
        }
        if (n->kind != NodeKind::RegularFile) {
            fuse_reply_err(req, EISDIR);
            return;
        }
        int fd = ::open(n->path.c_str(), fi->flags | O_CLOEXEC, 0644);
        if (fd < 0) {
            fuse_reply_err(req, EIO);
            return;
        }
        auto h = std::make_unique<RegularFileHandle>(RegularFileHandle{fd, fi->flags});
        fi->fh = reinterpret_cast<uint64_t>(h.get());
        if (fuse_reply_open(req, fi) == 0) {
            h.release();
        } else {
            ::close(fd);
        }
    }

    bool isDebNode(fuse_ino_t ino) {
        auto n = node(ino);
        return n && n->kind == NodeKind::DebFile;
    }

    void read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
        // Filled by the reads below, which clear only what no content filled. Each serving
        // thread keeps its buffer: a fresh one per request would fault in every page again.
        thread_local std::unique_ptr<char[]> threadBuf;
        thread_local size_t threadBufSize = 0;
        if (threadBufSize < size) {
            threadBuf = std::make_unique_for_overwrite<char[]>(size);
            threadBufSize = size;
        }
        char* const data = threadBuf.get();
        if (isDebNode(ino)) {
            auto* h = reinterpret_cast<DebFileHandle*>(fi->fh);
            // The reply is the last use of the handle: once the kernel has the last reply of a
            // file, it may release the handle, and another thread deletes it (its locks with
            // it). So the content is read or spliced into the pipe under the reader's lock, the
            // lock and every other hold on the handle end, and only then the reply goes out.
            SplicePipe* pipe = size >= kSpliceReadMin ? SplicePipe::ofThread() : nullptr;
            size_t len = 0;
            bool spliced = false;
            {
                ContentFiles* files = nullptr;
                std::unique_lock<std::mutex> lock;
                for (auto& r : h->readers) {
                    lock = std::unique_lock(r.mu, std::try_to_lock);
                    if (lock) {
                        files = &*r.files;
                        break;
                    }
                }
                std::optional<ContentFiles> own;
                if (!files) files = &own.emplace(h->debFile->root());
                // Spliced: the content goes from its files into the reply without a copy here.
                if (pipe) {
                    uint64_t at = static_cast<uint64_t>(off);
                    uint64_t end = std::min<uint64_t>(at + size, static_cast<uint64_t>(h->debFile->Size()));
                    len = at < end ? static_cast<size_t>(end - at) : 0;
                    spliced = h->debFile->SpliceInto(pipe->write.get(), at, len, *files);
                    if (!spliced) pipe->drain();
                }
                if (!spliced) len = h->debFile->ReadInto(data, static_cast<uint64_t>(off), size, files);
            }
            if (spliced) {
                fuse_bufvec bv = FUSE_BUFVEC_INIT(len);
                bv.buf[0].flags = FUSE_BUF_IS_FD;
                bv.buf[0].fd = pipe->read.get();
                int r = fuse_reply_data(req, &bv, static_cast<fuse_buf_copy_flags>(0));
                int left = 0;
                if (r != 0 || ::ioctl(pipe->read.get(), FIONREAD, &left) != 0 || left > 0) pipe->drain();
                return;
            }
            fuse_reply_buf(req, data, len);
            return;
        }
        auto* h = reinterpret_cast<RegularFileHandle*>(fi->fh);
        size_t done = 0;
        while (done < size) {
            ssize_t n = ::pread(h->fd, data + done, size - done, off + static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                fuse_reply_err(req, EIO);
                return;
            }
            if (n == 0) break;
            done += static_cast<size_t>(n);
        }
        fuse_reply_buf(req, data, done);
    }

    void write(fuse_req_t req, fuse_ino_t ino, const char* data, size_t size, off_t off, fuse_file_info* fi) {
        if (isDebNode(ino)) {
            fuse_reply_err(req, ENOTSUP);
            return;
        }
        auto* h = reinterpret_cast<RegularFileHandle*>(fi->fh);
        // pwrite(2) on an O_APPEND descriptor would append wherever the kernel asked to write.
        if (h->flags & O_APPEND) {
            fuse_reply_err(req, EIO);
            return;
        }
        size_t done = 0;
        while (done < size) {
            ssize_t n = ::pwrite(h->fd, data + done, size - done, off + static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                fuse_reply_err(req, EIO);
                return;
            }
            done += static_cast<size_t>(n);
        }
        fuse_reply_write(req, done);
    }

    void fsync(fuse_req_t req, fuse_ino_t ino, int datasync, fuse_file_info* fi) {
        if (isDebNode(ino)) {
            fuse_reply_err(req, 0);
            return;
        }
        auto* h = reinterpret_cast<RegularFileHandle*>(fi->fh);
        int r = datasync ? ::fdatasync(h->fd) : ::fsync(h->fd);
        fuse_reply_err(req, r == 0 ? 0 : EIO);
    }

    void release(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
        if (isDebNode(ino)) {
            auto* h = reinterpret_cast<DebFileHandle*>(fi->fh);
            bool last = false;
            {
                std::lock_guard lock(mu_);
                debHandles_.erase(h);
                auto it = nodes_.find(ino);
                if (it != nodes_.end() && it->second->openHandles > 0) last = --it->second->openHandles == 0;
            }
            // No read holds a reader any more (each lets go before its reply); taking every
            // reader's lock once orders its last use before the delete.
            for (auto& r : h->readers) std::lock_guard wait(r.mu);
            delete h;  // closes its content files
            fuse_reply_err(req, 0);
            // The pages the kernel cached for the last handle go now: every open drops them
            // anyway (the content files may change between opens), and a reader that opens the
            // file next would otherwise wait for their release. Best effort.
            if (last) (void)fuse_lowlevel_notify_inval_inode(session_, ino, 0, 0);
            return;
        }
        auto* h = reinterpret_cast<RegularFileHandle*>(fi->fh);
        int r = ::close(h->fd);
        delete h;
        fuse_reply_err(req, r == 0 ? 0 : EIO);
    }

    std::shared_ptr<Node> dirNode(fuse_req_t req, fuse_ino_t parent) {
        auto dir = node(parent);
        if (!dir || (dir->kind != NodeKind::Root && dir->kind != NodeKind::Directory)) {
            fuse_reply_err(req, ENOTDIR);
            return nullptr;
        }
        return dir;
    }

    void mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
        auto dir = dirNode(req, parent);
        if (!dir) return;
        std::string p = path::join(dir->path, name);
        struct stat st {};
        if (::mkdir(p.c_str(), mode & 0777) != 0 || ::stat(p.c_str(), &st) != 0) {
            fuse_reply_err(req, EIO);
            return;
        }
        replyEntry(req, passThrough(p, st), st);
    }

    void create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi) {
        auto dir = dirNode(req, parent);
        if (!dir) return;
        std::string p = path::join(dir->path, name);
        int fd = ::open(p.c_str(), fi->flags | O_CREAT | O_CLOEXEC, mode & 0777);
        if (fd < 0) {
            fuse_reply_err(req, EIO);
            return;
        }
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            ::close(fd);
            fuse_reply_err(req, EIO);
            return;
        }
        auto* h = new RegularFileHandle{fd, fi->flags};
        fi->fh = reinterpret_cast<uint64_t>(h);
        fuse_entry_param e = entryFor(registerNode(passThrough(p, st)), st);
        if (fuse_reply_create(req, &e, fi) != 0) {
            forget(e.ino, 1);
            ::close(fd);
            delete h;
        }
    }

    void unlink(fuse_req_t req, fuse_ino_t parent, const char* name, bool directory) {
        auto dir = dirNode(req, parent);
        if (!dir) return;
        std::string p = path::join(dir->path, name);
        int r = directory ? ::rmdir(p.c_str()) : ::unlink(p.c_str());
        fuse_reply_err(req, r == 0 ? 0 : EIO);
    }

    void getxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
        auto n = node(ino);
        if (!n || n->kind != NodeKind::DebFile) {
            fuse_reply_err(req, ENODATA);
            return;
        }
        auto it = n->debFile->Xattrs.find(name);
        if (it == n->debFile->Xattrs.end()) {
            fuse_reply_err(req, ENODATA);
            return;
        }
        const std::string& v = it->second;
        if (size == 0) {
            fuse_reply_xattr(req, v.size());
        } else if (size < v.size()) {
            fuse_reply_err(req, ERANGE);
        } else {
            fuse_reply_buf(req, v.data(), v.size());
        }
    }

    void listxattr(fuse_req_t req, fuse_ino_t ino, size_t size) {
        auto n = node(ino);
        std::string list;
        if (n && n->kind == NodeKind::DebFile) {
            for (const auto& [name, value] : n->debFile->Xattrs) {
                list += name;
                list.push_back('\0');
            }
        }
        if (size == 0) {
            fuse_reply_xattr(req, list.size());
        } else if (size < list.size()) {
            fuse_reply_err(req, ERANGE);
        } else {
            fuse_reply_buf(req, list.data(), list.size());
        }
    }

private:
    void stop() {
        fuse_session_exit(session_);
        if (loop_.joinable()) loop_.join();
        fuse_session_unmount(session_);
        fuse_session_destroy(session_);
        session_ = nullptr;
        // Handles the kernel never released (the mount went while files were open) close their
        // descriptors here; nothing serves requests any more.
        std::lock_guard lock(mu_);
        for (DebFileHandle* h : debHandles_) delete h;
        debHandles_.clear();
    }

    std::shared_ptr<DebTreeFS> fs_;
    std::string mountPoint_;
    std::mutex mu_;
    std::unordered_map<fuse_ino_t, std::shared_ptr<Node>> nodes_;
    std::unordered_map<std::string, fuse_ino_t> byKey_;
    std::unordered_set<DebFileHandle*> debHandles_;
    fuse_ino_t nextNodeId_ = FUSE_ROOT_ID + 1;
    fuse_session* session_ = nullptr;
    std::thread loop_;
    bool mounted_ = false;
};

const fuse_lowlevel_ops kOps = [] {
    fuse_lowlevel_ops ops{};
    ops.init = [](void*, fuse_conn_info* conn) {
        // The library checks that this repeats the mount's option.
        conn->max_read = kMaxRead;
        conn->max_background = kMaxBackground;
        conn->congestion_threshold = kMaxBackground * 3 / 4;
        if (conn->capable & FUSE_CAP_SPLICE_WRITE) conn->want |= FUSE_CAP_SPLICE_WRITE;
    };
    ops.lookup = [](fuse_req_t req, fuse_ino_t parent, const char* name) { Server::of(req).lookup(req, parent, name); };
    ops.forget = [](fuse_req_t req, fuse_ino_t ino, uint64_t n) {
        Server::of(req).forget(ino, n);
        fuse_reply_none(req);
    };
    ops.forget_multi = [](fuse_req_t req, size_t count, fuse_forget_data* list) {
        for (size_t i = 0; i < count; ++i) Server::of(req).forget(list[i].ino, list[i].nlookup);
        fuse_reply_none(req);
    };
    ops.getattr = [](fuse_req_t req, fuse_ino_t ino, fuse_file_info*) { Server::of(req).getattr(req, ino); };
    ops.setattr = [](fuse_req_t req, fuse_ino_t ino, struct stat* attr, int valid, fuse_file_info* fi) {
        Server::of(req).setattr(req, ino, attr, valid, fi);
    };
    ops.opendir = [](fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) { Server::of(req).opendir(req, ino, fi); };
    ops.readdir = [](fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
        Server::readdir(req, size, off, fi);
    };
    ops.releasedir = [](fuse_req_t req, fuse_ino_t, fuse_file_info* fi) { Server::releasedir(req, fi); };
    ops.open = [](fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) { Server::of(req).open(req, ino, fi); };
    ops.read = [](fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
        Server::of(req).read(req, ino, size, off, fi);
    };
    ops.write = [](fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t off, fuse_file_info* fi) {
        Server::of(req).write(req, ino, buf, size, off, fi);
    };
    ops.fsync = [](fuse_req_t req, fuse_ino_t ino, int datasync, fuse_file_info* fi) {
        Server::of(req).fsync(req, ino, datasync, fi);
    };
    ops.release = [](fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) { Server::of(req).release(req, ino, fi); };
    ops.mkdir = [](fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
        Server::of(req).mkdir(req, parent, name, mode);
    };
    ops.create = [](fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi) {
        Server::of(req).create(req, parent, name, mode, fi);
    };
    ops.unlink = [](fuse_req_t req, fuse_ino_t parent, const char* name) {
        Server::of(req).unlink(req, parent, name, false);
    };
    ops.rmdir = [](fuse_req_t req, fuse_ino_t parent, const char* name) {
        Server::of(req).unlink(req, parent, name, true);
    };
    ops.getxattr = [](fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
        Server::of(req).getxattr(req, ino, name, size);
    };
    ops.listxattr = [](fuse_req_t req, fuse_ino_t ino, size_t size) { Server::of(req).listxattr(req, ino, size); };
    // Answered here rather than left out: an ENOSYS would make the kernel stop asking for the
    // whole mount.
    ops.setxattr = [](fuse_req_t req, fuse_ino_t, const char*, const char*, size_t, int) {
        fuse_reply_err(req, ENOTSUP);
    };
    ops.removexattr = [](fuse_req_t req, fuse_ino_t, const char*) { fuse_reply_err(req, ENOTSUP); };
    ops.rename = [](fuse_req_t req, fuse_ino_t, const char*, fuse_ino_t, const char*, unsigned) {
        fuse_reply_err(req, ENOTSUP);
    };
    ops.link = [](fuse_req_t req, fuse_ino_t, fuse_ino_t, const char*) { fuse_reply_err(req, ENOTSUP); };
    ops.symlink = [](fuse_req_t req, const char*, fuse_ino_t, const char*) { fuse_reply_err(req, ENOTSUP); };
    ops.mknod = [](fuse_req_t req, fuse_ino_t, const char*, mode_t, dev_t) { fuse_reply_err(req, ENOTSUP); };
    return ops;
}();

Result<void> Server::start() {
    std::string fsname = "fsname=" + std::string(kFsName) + ",subtype=" + std::string(kFsName) +
                         ",max_read=" + std::to_string(kMaxRead);
    std::vector<std::string> argvText{std::string(kFsName), "-o", fsname};
    std::vector<char*> argv;
    for (auto& a : argvText) argv.push_back(a.data());
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
    session_ = fuse_session_new(&args, &kOps, sizeof kOps, this);
    fuse_opt_free_args(&args);
    if (!session_) return errorf("failed to create the FUSE session for %s", mountPoint_);
    if (fuse_session_mount(session_, mountPoint_.c_str()) != 0) {
        fuse_session_destroy(session_);
        session_ = nullptr;
        return errorf("failed to mount %s on %s", kFsName, mountPoint_);
    }
    mounted_ = true;
    fuse_session* se = session_;
    loop_ = std::thread([se] {
        fuse_loop_config* cfg = fuse_loop_cfg_create();
        fuse_loop_cfg_set_clone_fd(cfg, 0);
        fuse_loop_cfg_set_max_threads(cfg, 16);
        fuse_session_loop_mt(se, cfg);
        fuse_loop_cfg_destroy(cfg);
    });
    raiseReadahead();
    return {};
}

void Server::raiseReadahead() {
    // The kernel reads ahead in windows of the mount's readahead size, 128 KiB unless raised:
    // each window is a request and a round trip. Larger windows are split into requests of the
    // largest size the session takes, which the serving threads answer side by side. Best effort:
    // without sysfs the mount reads in the kernel's default windows.
    struct stat st {};
    if (::stat(mountPoint_.c_str(), &st) != 0) return;
    std::string knob = sprintf("/sys/class/bdi/%d:%d/read_ahead_kb", major(st.st_dev), minor(st.st_dev));
    auto fd = openFd(knob, O_WRONLY | O_NOFOLLOW);
    if (!fd) return;
    (void)writeAll(fd->get(), std::to_string(kReadaheadKiB), knob);
}

Result<void> Server::Unmount() {
    if (!session_) return {};
    if (mounted_) {
        if (::geteuid() == 0) {
            if (::umount2(mountPoint_.c_str(), 0) != 0) return sysErr("umount", mountPoint_);
        } else {
            // Only fusermount3 may unmount for an ordinary user.
            fuse_session_unmount(session_);
        }
        mounted_ = false;
    }
    stop();
    return {};
}

}  // namespace

Result<std::unique_ptr<DebTreeMount>> MountDebTreeFS(std::shared_ptr<DebTreeFS> fs, const std::string& mountPoint) {
    auto server = std::make_unique<Server>(std::move(fs), mountPoint);
    TRY(server->start());
    return std::unique_ptr<DebTreeMount>(std::move(server));
}

}  // namespace vt::debtree
