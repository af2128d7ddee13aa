// Times the merger against the plain tools that do the same work on the same tree, each run a
// whole process: hard-link mode against `cp -al`, copy mode against `cp -a`, move mode into a B
// that lacks C's top-level directories against `mv` of those directories, and move mode into a
// B that has every directory (the walk that moves entry by entry) against `cp -al` into the same
// directories, as a reference. Two trees: many small entries, and a few large files.
//
//   merge_bench [--runs N] [--dir DIR] [--entries N] [--large-files N] [--large-mb N] [--cases LIST]
//
// It runs in a private mount namespace on a tmpfs of its own, or below DIR (a fresh directory
// there, removed at the end; DIR stays). Each row gives the median times and the median ratio
// with its spread over N alternating runs. --cases takes a comma-separated list of row names.
// The merger runs as vt_overlay_merge_step, the program built beside this one.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "pkg/file/file.h"
#include "tests/bench/bench.h"

using namespace vt;

namespace {

constexpr const char* kUsage =
    "usage: merge_bench [--runs N] [--dir DIR] [--entries N] [--large-files N] [--large-mb N] [--cases LIST]\n"
    "rows: many/HardLink many/Copy many/Move-new many/Move-existing large/HardLink large/Copy large/Move-new\n";

// About `entries` entries: mostly small files in directories of ~100, three directories with
// thousands of entries, some symbolic links and nested directories.
size_t generateMany(const std::string& root, size_t entries) {
    std::mt19937 rng(42);
    bench::makeDir(root);
    size_t made = 0;
    const size_t wide = entries / 10;  // three wide directories share a tenth of the entries
    for (int w = 0; w < 3; ++w) {
        std::string d = root + "/wide" + std::to_string(w);
        bench::makeDir(d);
        ++made;
        for (size_t i = 0; i < wide / 3; ++i, ++made) bench::writeRandomFile(d + "/f" + std::to_string(i), rng() % 2048, rng());
    }
    for (int top = 0; made < entries; ++top) {
        std::string t = root + "/t" + std::to_string(top);
        bench::makeDir(t);
        ++made;
        for (int sub = 0; sub < 10 && made < entries; ++sub) {
            std::string d = t + "/d" + std::to_string(sub);
            bench::makeDir(d, 0750);
            ++made;
            for (int i = 0; i < 100 && made < entries; ++i, ++made) {
                std::string f = d + "/file" + std::to_string(i);
                if (i % 25 == 24) {
                    if (::symlink(("file" + std::to_string(i - 1)).c_str(), f.c_str()) != 0) bench::die("symlink " + f);
                } else {
                    bench::writeRandomFile(f, rng() % 4096, rng());
                }
            }
        }
    }
    return made;
}

// A few large files in two directories.
size_t generateLarge(const std::string& root, size_t files, size_t mb) {
    bench::makeDir(root);
    for (int d = 0; d < 2; ++d) bench::makeDir(root + "/big" + std::to_string(d));
    for (size_t i = 0; i < files; ++i)
        bench::writeRandomFile(root + "/big" + std::to_string(i % 2) + "/f" + std::to_string(i), mb << 20, static_cast<unsigned>(i));
    return files + 2;
}

// The directories of `src` again below `dst`, without their files.
void skeleton(const std::string& src, const std::string& dst) {
    struct stat st;
    if (::lstat(src.c_str(), &st) != 0) bench::die("lstat " + src);
    bench::makeDir(dst, st.st_mode & 07777);
    auto entries = file::readDir(src);
    if (!entries) bench::die(entries.error().text());
    for (const auto& e : *entries) {
        if (e.isDir()) skeleton(src + "/" + e.name, dst + "/" + e.name);
    }
}

std::vector<std::string> topLevel(const std::string& dir) {
    auto entries = file::readDir(dir);
    if (!entries) bench::die(entries.error().text());
    std::vector<std::string> out;
    for (const auto& e : *entries) out.push_back(dir + "/" + e.name);
    return out;
}

// The merge program, built beside the benchmark.
std::string stepProgram() {
    std::string self = bench::selfExe();
    std::string p = self.substr(0, self.rfind('/') + 1) + "vt_overlay_merge_step";
    if (::access(p.c_str(), X_OK) != 0) bench::die("no merge program " + p);
    return p;
}

// User and system time of the waited-for children so far.
double childCpu() {
    rusage u;
    ::getrusage(RUSAGE_CHILDREN, &u);
    auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return secs(u.ru_utime) + secs(u.ru_stime);
}

bool wanted(const std::string& cases, const std::string& name) {
    if (cases.empty()) return true;
    std::string list = "," + cases + ",";
    return list.find("," + name + ",") != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
    bench::Options opts = bench::parseOptions(argc, argv, {"entries", "large-files", "large-mb", "cases"}, kUsage);
    size_t entries = static_cast<size_t>(opts.getInt("entries", 100000));
    size_t largeFiles = static_cast<size_t>(opts.getInt("large-files", 4));
    size_t largeMb = static_cast<size_t>(opts.getInt("large-mb", 64));
    std::string cases = opts.get("cases", "");

    bench::Work work = bench::enterWork(opts.dir);
    std::string stepExe = stepProgram();
    std::string b = work.dir + "/B", c = work.dir + "/C";

    struct Tree {
        std::string name;
        std::string master;
        size_t made;
    };
    std::vector<Tree> trees;
    bool needMany = false, needLarge = false;
    for (const char* r : {"many/HardLink", "many/Copy", "many/Move-new", "many/Move-existing"}) needMany |= wanted(cases, r);
    for (const char* r : {"large/HardLink", "large/Copy", "large/Move-new"}) needLarge |= wanted(cases, r);
    if (needMany) trees.push_back({"many", work.dir + "/many", generateMany(work.dir + "/many", entries)});
    if (needLarge) trees.push_back({"large", work.dir + "/large", generateLarge(work.dir + "/large", largeFiles, largeMb)});
    std::printf("work directory %s, %d runs per row\n", work.dir.c_str(), opts.runs);
    for (const auto& t : trees) std::printf("tree %s: %zu entries\n", t.name.c_str(), t.made);

    auto clear = [&] {
        bench::removeTree(b);
        bench::removeTree(c);
    };
    for (const auto& t : trees) {
        auto fresh = [&] {
            clear();
            bench::makeDir(b);
        };
        // Move mode consumes its C: each run gets a hard-linked copy of the master tree.
        auto freshMove = [&] {
            clear();
            bench::makeDir(b);
            bench::run({"cp", "-al", t.master, c});
        };
        auto freshMoveExisting = [&] {
            clear();
            skeleton(t.master, b);
            bench::run({"cp", "-al", t.master, c});
        };
        auto merge = [&](const std::string& mode, const std::string& from) {
            return bench::Command{"merger", [=] { return std::vector<std::string>{stepExe, mode, b, from}; }};
        };
        bench::Command cpal{"cp -al", [&] { return std::vector<std::string>{"cp", "-al", t.master + "/.", b}; }};
        bench::Command cpa{"cp -a", [&] { return std::vector<std::string>{"cp", "-a", t.master + "/.", b}; }};
        bench::Command mv{"mv", [&] {
                              std::vector<std::string> argv{"mv", "-t", b, "--"};
                              for (auto& e : topLevel(c)) argv.push_back(e);
                              return argv;
                          }};
        struct Case {
            std::string name;
            bench::Command ours, theirs;
            std::function<void()> prepare;
        };
        std::vector<Case> rows = {
            {t.name + "/HardLink", merge("HardLink", t.master), cpal, fresh},
            {t.name + "/Copy", merge("Copy", t.master), cpa, fresh},
            {t.name + "/Move-new", merge("Move", c), mv, freshMove},
        };
        if (t.name == "many") rows.push_back({t.name + "/Move-existing", merge("Move", c), cpal, freshMoveExisting});
        for (auto& row : rows) {
            if (!wanted(cases, row.name)) continue;
            bench::Row r = bench::compare(row.ours, row.theirs, row.prepare, opts.runs);
            bench::print(row.name, row.ours, row.theirs, r);
            // Processor time, which the load of a shared machine changes less than wall-clock
            // time (the merger's worker threads included).
            double cpu[2] = {0, 0};
            for (int i = 0; i < opts.runs; ++i) {
                for (int k = 0; k < 2; ++k) {
                    row.prepare();
                    double before = childCpu();
                    (void)bench::timeProcess((k == 0 ? row.ours : row.theirs).argv());
                    cpu[k] += childCpu() - before;
                }
            }
            std::printf("%-24s processor time: %s %.4f s   %s %.4f s   ratio %.2f (means of %d)\n", row.name.c_str(),
                        row.ours.name.c_str(), cpu[0] / opts.runs, row.theirs.name.c_str(), cpu[1] / opts.runs,
                        cpu[1] > 0 ? cpu[0] / cpu[1] : 0.0, opts.runs);
        }
    }
    clear();
    for (const auto& t : trees) bench::removeTree(t.master);
    bench::leaveWork(work);
    return 0;
}
