// Support of the benchmark programs, which are run by hand and never by the tests: a private
// mount namespace with a work directory of its own, whole processes timed from their start to
// their exit, two commands timed in alternation, and the median ratio with its spread.
//
//   bench::Work work = bench::enterWork(opts.dir);   // a tmpfs, or a fresh directory below --dir
//   auto row = bench::compare({"merger", ours}, {"cp -al", theirs}, prepare, opts.runs);
//   bench::print("HardLink", row);
//
// Nothing outside the work directory changes: without --dir the tmpfs covers /tmp of the
// benchmark's own mount namespace (or, when the program or the working directory lies below
// /tmp, the next of /mnt, /srv, /media, /opt that holds neither), so not even a mount point is
// made on the host. With VT_BENCH_ROWS set, print also writes each row as a tab-separated line
// starting with "ROW", for scripts/bench.sh.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vt::bench {

[[noreturn]] void die(const std::string& what);

// The options every benchmark takes: --dir DIR, --runs N, and its own ones (name -> value).
struct Options {
    std::string dir;
    int runs = 7;
    std::vector<std::pair<std::string, std::string>> extra;
    std::string get(const std::string& name, const std::string& fallback) const;
    long getInt(const std::string& name, long fallback) const;
};
// Parses "--name value" pairs; `known` lists the benchmark's own option names.
Options parseOptions(int argc, char** argv, const std::vector<std::string>& known, const std::string& usage);

struct Work {
    std::string dir;  // the directory to work in, empty when the benchmark starts
};
// Enters a private mount namespace (as root) and makes the work directory: a tmpfs of that
// namespace (see above), or with `given` a fresh directory below it, removed by leaveWork.
Work enterWork(const std::string& given);
void leaveWork(const Work& work);

// One command: a program run as a whole process (argv[0] is looked up on PATH), standard input
// and output /dev/null.
struct Command {
    std::string name;
    std::function<std::vector<std::string>()> argv;  // built after the preparation of each run
};

// Wall-clock seconds of one run of argv; a failing run ends the benchmark.
double timeProcess(const std::vector<std::string>& argv);

struct Row {
    std::vector<double> ours, theirs, ratios;
};
// Runs `prepare` (untimed) before every timed run, and times `ours` and `theirs` `runs` times
// each, alternating which goes first.
Row compare(const Command& ours, const Command& theirs, const std::function<void()>& prepare, int runs);
// "NAME  ours-name 0.123 s  theirs-name 0.100 s  ratio 1.23 (min 1.10, max 1.40, IQR 1.15-1.30, n 7)",
// the times being medians.
void print(const std::string& name, const Command& ours, const Command& theirs, const Row& row);

// Helpers to build trees.
void writeRandomFile(const std::string& path, size_t size, unsigned seed);
void makeDir(const std::string& path, unsigned mode = 0755);
void removeTree(const std::string& path);
// Runs a program to its end (for preparation steps); a failure ends the benchmark.
void run(const std::vector<std::string>& argv);
// The running program itself, for running one of its own steps as a process.
std::string selfExe();

}  // namespace vt::bench
