// Times the merger against the plain tools that do the same work on the same tree: hard-link
// mode against `cp -al`, copy mode against `cp -a`, move mode against renaming every entry of
// a tree into freshly made directories.
//
//   merge_bench [work directory] [entries]
//
// As root without a work directory it runs in a private mount namespace on a tmpfs of its own;
// otherwise it works below the given directory (default: a new one in /var/tmp). It prints one
// line per mode with the best of three runs and the ratio to its counterpart.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "internal/overlay/overlay.h"
#include "pkg/executil/executil.h"
#include "pkg/file/file.h"

using namespace vt;

namespace {

void die(const std::string& what) {
    std::fprintf(stderr, "merge_bench: %s\n", what.c_str());
    std::exit(1);
}

void check(const Result<void>& r, const std::string& what) {
    if (!r) die(what + ": " + r.error().text());
}

void writeFile(const std::string& p, size_t size, std::mt19937& rng) {
    std::string data(size, '\0');
    for (auto& c : data) c = static_cast<char>('a' + rng() % 26);
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) die("open " + p);
    if (::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) die("write " + p);
    ::close(fd);
}

// About `entries` entries: mostly small files in directories of ~100, a few directories with
// thousands of entries, some symbolic links and nested directories.
size_t generate(const std::string& root, size_t entries) {
    std::mt19937 rng(42);
    ::mkdir(root.c_str(), 0755);
    size_t made = 0;
    const size_t wide = entries / 10;  // three wide directories share a tenth of the entries
    for (int w = 0; w < 3; ++w) {
        std::string d = root + "/wide" + std::to_string(w);
        ::mkdir(d.c_str(), 0755);
        ++made;
        for (size_t i = 0; i < wide / 3; ++i, ++made) writeFile(d + "/f" + std::to_string(i), rng() % 2048, rng);
    }
    for (int top = 0; made < entries; ++top) {
        std::string t = root + "/t" + std::to_string(top);
        ::mkdir(t.c_str(), 0755);
        ++made;
        for (int sub = 0; sub < 10 && made < entries; ++sub) {
            std::string d = t + "/d" + std::to_string(sub);
            ::mkdir(d.c_str(), 0750);
            ++made;
            for (int i = 0; i < 100 && made < entries; ++i, ++made) {
                std::string f = d + "/file" + std::to_string(i);
                if (i % 25 == 24) {
                    if (::symlink(("file" + std::to_string(i - 1)).c_str(), f.c_str()) != 0) die("symlink " + f);
                } else {
                    writeFile(f, rng() % 4096, rng);
                }
            }
        }
    }
    return made;
}

double seconds(const std::function<void()>& fn) {
    auto start = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void runCmd(const std::string& prog, const std::vector<std::string>& args) {
    executil::Cmd cmd{.path = prog, .args = args};
    check(executil::run(cmd), prog);
}

void renameTree(const std::string& src, const std::string& dst) {
    struct stat st;
    if (::lstat(src.c_str(), &st) != 0) die("lstat " + src);
    if (::mkdir(dst.c_str(), st.st_mode & 07777) != 0 && errno != EEXIST) die("mkdir " + dst);
    auto entries = file::readDir(src);
    if (!entries) die(entries.error().text());
    for (const auto& e : *entries) {
        std::string s = src + "/" + e.name, d = dst + "/" + e.name;
        if (e.isDir()) {
            renameTree(s, d);
        } else if (::rename(s.c_str(), d.c_str()) != 0) {
            die("rename " + s);
        }
    }
}

void merge(const std::string& b, const std::string& c, overlay::MergeMode mode) {
    auto m = overlay::Merger::NewMerger("", b, c, mode);
    if (!m) die(m.error().text());
    check(m->Merge(), "merge");
}

void clear(const std::string& p) { check(file::removeAll(p), "remove " + p); }

}  // namespace

int main(int argc, char** argv) {
    std::string work = argc > 1 ? argv[1] : "";
    size_t entries = argc > 2 ? std::stoul(argv[2]) : 100000;
    if (work.empty()) {
        char tmpl[] = "/var/tmp/merge-bench-XXXXXX";
        if (!::mkdtemp(tmpl)) die("mkdtemp");
        work = tmpl;
        if (geteuid() == 0) {
            if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount("tmpfs", work.c_str(), "tmpfs", 0, "mode=0755") != 0)
                die("private tmpfs");
        }
    }
    std::string master = work + "/master", c = work + "/C", b = work + "/B";
    size_t made = generate(master, entries);
    std::printf("tree: %zu entries in %s\n", made, work.c_str());

    struct Row {
        const char* name;
        std::function<void()> prepare;  // untimed
        std::function<void()> ours;
        std::function<void()> theirs;
        const char* theirsName;
    };
    auto fresh = [&] {
        clear(b);
        clear(c);
        ::mkdir(b.c_str(), 0755);
    };
    // Move mode consumes its C: each run gets a hard-linked copy of the master tree.
    auto freshMove = [&] {
        fresh();
        ::rmdir(c.c_str());
        runCmd("cp", {"-al", master, c});
    };
    std::vector<Row> rows = {
        {"HardLink", fresh, [&] { merge(b, master, overlay::MergeMode::HardLink); },
         [&] { runCmd("cp", {"-al", master + "/.", b}); }, "cp -al"},
        {"Copy", fresh, [&] { merge(b, master, overlay::MergeMode::Copy); },
         [&] { runCmd("cp", {"-a", master + "/.", b}); }, "cp -a"},
        {"Move", freshMove, [&] { merge(b, c, overlay::MergeMode::Move); }, [&] { renameTree(c, b); }, "renames"},
    };
    for (const auto& row : rows) {
        double best = 1e9, bestTheirs = 1e9;
        for (int i = 0; i < 3; ++i) {
            row.prepare();
            best = std::min(best, seconds(row.ours));
            row.prepare();
            bestTheirs = std::min(bestTheirs, seconds(row.theirs));
        }
        std::printf("%-9s merger %.3f s   %-8s %.3f s   ratio %.2f\n", row.name, best, row.theirsName, bestTheirs,
                    best / bestTheirs);
    }
    clear(master);
    clear(b);
    clear(c);
    ::umount(work.c_str());
    ::rmdir(work.c_str());
    return 0;
}
