/*
 * Times two commands against each other as whole processes and prints medians and spread. A
 * benchmark parses its options, enters a work directory in its own mount namespace, has compare
 * fill a Row through timeProcess, prints it and leaves the directory. Failures end in die, which
 * exits with status 1, so callers get no error to handle. enterWork must come before anything is
 * built, since its tmpfs hides what the chosen directory held.
 */
#include "tests/bench/bench.h"

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "pkg/file/file.h"

extern char** environ;

namespace vt::bench {

void die(const std::string& what) {
    std::fprintf(stderr, "bench: %s\n", what.c_str());
    std::exit(1);
}

// The first match wins: given "--size 1 --size 2", a known option "size" reads as 1.
std::string Options::get(const std::string& name, const std::string& fallback) const {
    for (const auto& [k, v] : extra) {
        if (k == name) return v;
    }
    return fallback;
}

// An empty value counts as absent. Trailing text such as "12k" leaves `end` on the "k" and is
// refused, as is a negative number; the fallback itself is not checked.
long Options::getInt(const std::string& name, long fallback) const {
    std::string v = get(name, "");
    if (v.empty()) return fallback;
    char* end = nullptr;
    long n = std::strtol(v.c_str(), &end, 10);
    if (*end || n < 0) die("--" + name + " wants a number, not " + v);
    return n;
}

Options parseOptions(int argc, char** argv, const std::vector<std::string>& known, const std::string& usage) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            std::printf("%s", usage.c_str());
            std::exit(0);
        }
        // An option needs a value after it, so a trailing "--runs" is refused here, and argv[++i]
        // below stays inside the array.
        if (!a.starts_with("--") || i + 1 >= argc) die("bad argument " + a + "\n" + usage);
        std::string name = a.substr(2), value = argv[++i];
        if (name == "dir") {
            o.dir = value;
        } else if (name == "runs") {
            // atoi gives 0 for text without a leading number, which the check below then refuses.
            o.runs = std::atoi(value.c_str());
            if (o.runs < 1) die("--runs wants a positive number");
        } else if (std::find(known.begin(), known.end(), name) != known.end()) {
            o.extra.emplace_back(name, value);
        } else {
            die("unknown option " + a + "\n" + usage);
        }
    }
    return o;
}

namespace {

// The added slash keeps "/tmpfoo" from counting as below "/tmp".
bool below(const std::string& dir, const std::string& p) { return p == dir || p.starts_with(dir + "/"); }

// Where the work tmpfs goes: an existing directory (so that no mount point is made on the host)
// that holds neither the running program, nor the programs beside it, nor the working
// directory, which a tmpfs over them would hide. /tmp comes first; a build tree below /tmp moves
// it to the next.
std::string tmpfsPlace() {
    char cwd[4096];
    std::string here = ::getcwd(cwd, sizeof cwd) ? cwd : "/";
    std::string self = selfExe();
    for (const char* at : {"/tmp", "/mnt", "/srv", "/media", "/opt"}) {
        struct stat st{};
        // lstat passes over a candidate that is a symbolic link. The program and working directory
        // paths come resolved from the kernel, so comparing them as text with a link's name would
        // miss a match.
        if (::lstat(at, &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        if (below(at, self) || below(at, here)) continue;
        return at;
    }
    die("no directory to hold the work tmpfs: the program and the working directory lie below every candidate");
}

}  // namespace

Work enterWork(const std::string& given) {
    if (::geteuid() != 0) die("needs root for a private mount namespace");
    if (::unshare(CLONE_NEWNS) != 0) die("unshare: " + std::string(std::strerror(errno)));
    // Must precede the tmpfs mount: where "/" is shared, a new namespace still passes its mounts
    // on to the host until propagation is made private.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) die("make / private");
    Work w;
    if (given.empty()) {
        std::string at = tmpfsPlace();
        if (::mount("tmpfs", at.c_str(), "tmpfs", 0, "mode=0755") != 0) die("mount tmpfs on " + at);
        // A directory inside the tmpfs, not its root, because leaveWork removes the work directory
        // and a mount point cannot be removed.
        w.dir = at + "/bench";
        makeDir(w.dir);
        return w;
    }
    // mkdtemp replaces the X's in this very string, so the name is taken from it only after the
    // call.
    std::string tmpl = given + "/bench-XXXXXX";
    if (!::mkdtemp(tmpl.data())) die("mkdtemp in " + given + ": " + std::strerror(errno));
    w.dir = tmpl;
    return w;
}

void leaveWork(const Work& w) {
    // The tmpfs goes with the namespace; a directory below --dir is removed, --dir itself stays.
    removeTree(w.dir);
}

double timeProcess(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    // The pointers refer to the strings in argv, which must stay unchanged until the spawn
    // returns.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Standard error is not redirected, so a failing command can still say why.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // Started after the arguments and file actions are ready, so that only the spawn, the run and
    // the wait are timed.
    auto start = std::chrono::steady_clock::now();
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // posix_spawnp returns the error number instead of setting errno.
    if (rc != 0) die("spawn " + argv[0] + ": " + std::strerror(rc));
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0) {
        if (errno != EINTR) die("waitpid");
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The message shows the raw wait status: an exit code of 1 appears as 256.
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
        std::string all;
        for (const auto& a : argv) all += (all.empty() ? "" : " ") + a;
        die(all.substr(0, 300) + " failed with status " + std::to_string(st));
    }
    return secs;
}

Row compare(const Command& ours, const Command& theirs, const std::function<void()>& prepare, int runs) {
    Row row;
    auto one = [&](const Command& c) {
        // Goes before c.argv(), which may depend on what the preparation made.
        prepare();
        return timeProcess(c.argv());
    };
    for (int i = 0; i < runs; ++i) {
        double a = 0, b = 0;
        // Swapping the order spreads drift and warm caches over both sides. With 7 runs ours goes
        // first in 4 and theirs in 3.
        if (i % 2 == 0) {
            a = one(ours);
            b = one(theirs);
        } else {
            b = one(theirs);
            a = one(ours);
        }
        row.ours.push_back(a);
        row.theirs.push_back(b);
        // Each ratio pairs two neighbouring runs; above 1 means ours was slower.
        row.ratios.push_back(a / b);
    }
    return row;
}

namespace {

// The value at quantile q of sorted values, interpolated.
double quantile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    // Needs at least one value, as size() - 1 would wrap on none. For 7 values and q 0.25, pos is
    // 1.5, so the result lies halfway between the second and third.
    double pos = q * static_cast<double>(v.size() - 1);
    size_t lo = static_cast<size_t>(pos);
    // At q 1 `lo` is already the last index, and `hi` must not pass it.
    size_t hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (v[hi] - v[lo]) * (pos - static_cast<double>(lo));
}

}  // namespace

void print(const std::string& name, const Command& ours, const Command& theirs, const Row& row) {
    if (std::getenv("VT_BENCH_ROWS")) {
        // For scripts/bench.sh, which gathers the rows of every benchmark into one table.
        double load = 0;
        if (FILE* f = std::fopen("/proc/loadavg", "re")) {
            if (std::fscanf(f, "%lf", &load) != 1) load = 0;
            std::fclose(f);
        }
        std::printf("ROW\t%s\t%s\t%s\t%.6f\t%.6f\t%.4f\t%.4f\t%.4f\t%.2f\t%zu\n", name.c_str(), ours.name.c_str(),
                    theirs.name.c_str(), quantile(row.ours, 0.5), quantile(row.theirs, 0.5), quantile(row.ratios, 0.5),
                    quantile(row.ratios, 0.25), quantile(row.ratios, 0.75), load, row.ratios.size());
    }
    // The ratio is the median of the paired ratios, not the quotient of the two medians. Ours 1,
    // 2, 9 against theirs 1, 4, 3 gives ratios 1, 0.5, 3 and prints 1.00, though the medians are 2
    // and 3.
    std::printf("%-24s %s %.4f s   %s %.4f s   ratio %.2f (min %.2f, max %.2f, IQR %.2f-%.2f, n %zu)\n",
                name.c_str(), ours.name.c_str(), quantile(row.ours, 0.5), theirs.name.c_str(),
                quantile(row.theirs, 0.5), quantile(row.ratios, 0.5), quantile(row.ratios, 0),
                quantile(row.ratios, 1), quantile(row.ratios, 0.25), quantile(row.ratios, 0.75), row.ratios.size());
    std::fflush(stdout);
}

void writeRandomFile(const std::string& path, size_t size, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::string data(size, '\0');
    // Fills whole 8-byte words only: a size of 20 gets 16 random bytes and 4 zeros. The same seed
    // and size give the same file.
    for (size_t i = 0; i + 8 <= size; i += 8) {
        uint64_t v = rng();
        std::memcpy(data.data() + i, &v, 8);
    }
    // O_EXCL makes an existing path an error, so nothing is overwritten.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) die("open " + path + ": " + std::strerror(errno));
    size_t done = 0;
    while (done < size) {
        // A write may take fewer bytes than asked; the loop goes on from where it stopped.
        ssize_t n = ::write(fd, data.data() + done, size - done);
        if (n <= 0) die("write " + path);
        done += static_cast<size_t>(n);
    }
    ::close(fd);
}

void makeDir(const std::string& path, unsigned mode) {
    // An existing path is accepted as it is and keeps its mode.
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) die("mkdir " + path + ": " + std::strerror(errno));
}

void removeTree(const std::string& path) {
    auto r = file::removeAll(path);
    if (!r) die(r.error().text());
}

void run(const std::vector<std::string>& argv) { (void)timeProcess(argv); }

std::string selfExe() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n < 0) die("readlink /proc/self/exe");
    // readlink writes no terminating NUL, so the length must come from n.
    return std::string(buf, static_cast<size_t>(n));
}

}  // namespace vt::bench
