// The throw-away apt repository of an installation: links to the plan's .deb files, their
// index, and apt pointed at it alone.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <set>

#include "internal/subcmd/upgrade/apt/apt.h"
#include "internal/subcmd/upgrade/base/logger.h"
#include "internal/subcmd/upgrade/base/naming.h"
#include "pkg/base/fd.h"
#include "pkg/base/format.h"
#include "pkg/base/path.h"
#include "pkg/dpkg/dpkg.h"
#include "pkg/executil/executil.h"
#include "pkg/file/file.h"

namespace vt::upgrade {

namespace {

// Builds a short-lived apt repository beside the package directory, runs apt against it and
// removes it again. The steps depend on each other: the links must exist before the Packages index
// is generated, and the index must be complete before Release records its size and hashes. One
// path configuration is shared by the preparation and by both apt runs, so update and dist-upgrade
// see the same lists and caches. Writes inside the repository go through one directory descriptor,
// while apt and the scanner work by path, which is checked again before they start.
const std::vector<std::string> kLocalAptEnv = {"LC_ALL=C", "RUN_BY_VANTREL=1", "DEBIAN_FRONTEND=noninteractive"};

// Each byte becomes two lower-case digits, high half first, so the byte 0x0f gives "0f".
// EVP_Digest sets n to the digest's real length, since the buffer has room for the longest one.
std::string hexDigest(const EVP_MD* md, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
    static const char* kHex = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < n; ++i) {
        s += kHex[out[i] >> 4];
        s += kHex[out[i] & 15];
    }
    return s;
}

// The status of a run whose output went to the terminal: "exit status N" when it failed.
Result<void> runToTerminal(const executil::Cmd& cmd) {
    auto st = TRY(executil::runPassthrough(cmd));
    // A command that could not be run has already returned through TRY. Here it ran and ended
    // badly, and the error carries the status along with its text.
    if (!st.success()) return typedError(st.string(), st);
    return {};
}

// The time is broken down with gmtime_r, in UTC, which is what makes the literal "+0000" in the
// format true.
std::string rfc1123zNow() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &tm);
    return buf;
}

// The links, the index and the files below go through the descriptor of the repository
// directory (repoFd), reached without following a link.
Result<void> linkLocalRepoPackages(const std::vector<AptRecord>& records, const std::string& packageDir, int repoFd,
                                   const std::string& repoDir) {
    // Names already linked. Two records that lead to the same file name would otherwise make the
    // second symlinkat fail because the link exists.
    std::set<std::string> done;
    for (const auto& r : records) {
        // A file is needed just for packages to be installed: "Remv" records have no candidate
        // version, and "Conf" records are passed over by their type.
        if (r.RecordType != "Inst" || r.CandidateVersion.empty()) continue;
        std::string name = GetDebFileName(r.PackageName, r.CandidateVersion, r.Architecture);
        if (!done.insert(name).second) continue;
        // The name is used relative to repoFd below, so it has to be a single path component; one
        // with a slash could place the link in another directory.
        if (!isPlainFileName(name)) return errorf("invalid package file name %q", name);
        std::string target = path::join(packageDir, name);
        // symlinkat succeeds even when its target is missing, so the file is looked up first and a
        // missing package is reported here rather than later by the scanner or apt.
        auto st = TRY_WRAP(file::statPath(target),
                           "failed to stat package file %s for local apt repository: %w", target);
        if (S_ISDIR(st.st_mode)) return errorf("package file path %s is a directory", target);
        std::string link = path::join(repoDir, name);
        // The target has to be an absolute path, because a relative one would be resolved from the
        // repository directory. prepareLocalAptRepo passes the absolute package directory for this
        // reason.
        if (::symlinkat(target.c_str(), repoFd, name.c_str()) != 0)
            return errorf("failed to create symlink %s -> %s: %w", link, target, sysError("symlink", link, errno));
    }
    return {};
}

// The scanner's standard output is the Packages file itself, so the index is not held in memory.
// The links must already be in place, as the scan of "." finds the packages through them.
Result<void> generateLocalRepoPackages(int repoFd, const std::string& repoDir) {
    std::string packages = path::join(repoDir, "Packages");
    auto fd = TRY_WRAP(openAtShown(repoFd, "Packages", packages, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666),
                       "failed to create local repo Packages file: %w");
    // dpkg-scanpackages runs in the directory by its path, which must still lead to it.
    if (auto r = file::checkFixedDir(repoDir); !r) return errorf("failed to generate local repo Packages: %w", r.error());
    executil::Cmd cmd{.path = std::string(kDpkgScanPackagesProgram), .args = {"-m", "."}, .env = {"LC_ALL=C"},
                      .dir = repoDir, .stdoutFd = fd.get(), .stderrFd = 2};
    // The result is kept until the descriptor is closed, so the file is closed on failure as well.
    // A failed close is logged, while a failed scan ends the preparation.
    auto r = runToTerminal(cmd);
    if (auto c = fd.close("Packages"); !c) logger().warningf("failed to close local repo Packages file: %v", c.error());
    if (!r) return errorf("failed to generate local repo Packages: %w", r.error());
    return {};
}

// Reads back the finished Packages file and describes those bytes, so Packages must not change
// after this step or its size and hashes would no longer match.
Result<void> generateLocalRepoRelease(int repoFd, const std::string& releaseFile) {
    std::string arch = TRY_WRAP(dpkg::getArch(), "failed to get architecture for Release file: %w");
    std::string packages = TRY_WRAP(readRegularFile(path::join(path::dir(releaseFile), "Packages"), 1ULL << 30),
                                    "failed to read Packages file for Release hashes: %w");
    TRY_WRAP(file::writeFileAt(repoFd, path::base(releaseFile), releaseFile,
                               localRepoReleaseText(arch, rfc1123zNow(), packages), 0644),
             "failed to write local repo Release file: %w");
    return {};
}

}  // namespace

// Computes paths and creates nothing. The archives directory is the repository itself, so apt's
// archive directory is the one that holds the .deb links.
LocalAptRepoConfig localAptRepoConfig(const std::string& repoDir) {
    return LocalAptRepoConfig{
        .repoDir = repoDir,
        .sourceListFile = path::join(repoDir, "sources.list"),
        .releaseFile = path::join(repoDir, "Release"),
        .preferencesFile = path::join(repoDir, "preferences"),
        .listsDir = path::join(repoDir, "lists"),
        .archivesDir = repoDir,
        .pkgCacheFile = path::join(repoDir, "pkgcache.bin"),
        .srcPkgCacheFile = path::join(repoDir, "srcpkgcache.bin"),
    };
}

// Each hash section holds one line with a leading space, then digest, size and file name. Size and
// digests come from the same bytes: for "abc" both lines say 3.
std::string localRepoReleaseText(std::string_view arch, std::string_view date, std::string_view packages) {
    return vt::sprintf("Origin: local\nLabel: local\nSuite: local\nArchitecture: %s\nDate: %s\nMD5Sum:\n %s %d Packages\n"
                   "SHA256:\n %s %d Packages\n",
                   arch, date, hexDigest(EVP_md5(), packages), packages.size(), hexDigest(EVP_sha256(), packages),
                   packages.size());
}

// Gives eight "-o" and value pairs, 16 arguments. Pointing the two parts directories at /dev/null
// keeps the system's own source and preference fragments out of the run.
std::vector<std::string> localRepoDirOptions(const LocalAptRepoConfig& c) {
    return {"-o", "Dir::Etc::sourcelist=" + c.sourceListFile,
            "-o", "Dir::Etc::sourceparts=/dev/null",
            "-o", "Dir::Etc::preferences=" + c.preferencesFile,
            "-o", "Dir::Etc::preferencesparts=/dev/null",
            "-o", "Dir::State::lists=" + c.listsDir,
            "-o", "Dir::Cache::archives=" + c.archivesDir,
            "-o", "Dir::Cache::pkgcache=" + c.pkgCacheFile,
            "-o", "Dir::Cache::srcpkgcache=" + c.srcPkgCacheFile};
}

Result<PreparedRepo> prepareLocalAptRepo(const std::vector<AptRecord>& records, const std::string& packageDir) {
    std::string abs = packageDir;
    if (!path::isAbs(abs)) {
        char cwd[4096];
        if (!::getcwd(cwd, sizeof cwd))
            return errorf("failed to resolve local repo path %s: %w", packageDir, sysError("getcwd", "", errno));
        abs = path::join(std::string(cwd), packageDir);
    }
    // The path is cleaned before its parent is taken: packages in "/a/debs" give the repository
    // "/a/local-repo", next to the package directory and not inside it.
    abs = path::clean(abs);
    std::string repoDir = path::join(path::dir(abs), "local-repo");
    // Made, filled and removed without following a link on the way to it.
    TRY_WRAP(file::removeAllFixed(repoDir), "failed to remove local repo directory %s: %w", repoDir);
    LocalAptRepoConfig c = localAptRepoConfig(repoDir);
    // Captures the path by value, because the closure is returned in PreparedRepo and runs after
    // this function's locals are gone. A failed removal is logged and does not change the outcome.
    auto cleanup = [repoDir] {
        if (auto r = file::removeAllFixed(repoDir); !r)
            logger().warningf("failed to remove generated local apt repository %s: %v", repoDir, r.error());
    };
    auto build = [&]() -> Result<void> {
        UniqueFd repoFd;
        // archivesDir equals repoDir, so that directory comes up twice and repoFd ends up holding
        // the later descriptor of the same directory.
        for (const auto& d : {c.repoDir, c.listsDir, c.archivesDir}) {
            UniqueFd made = TRY_WRAP(file::ensureFixedDir(d, 0755), "failed to create apt workspace directory %s: %w", d);
            if (d == c.repoDir) repoFd = std::move(made);
        }
        TRY_WRAP(linkLocalRepoPackages(records, abs, repoFd.get(), repoDir), "failed to link local repo packages: %w");
        TRY_WRAP(generateLocalRepoPackages(repoFd.get(), repoDir), "failed to generate local repo packages: %w");
        TRY_WRAP(generateLocalRepoRelease(repoFd.get(), c.releaseFile), "failed to generate local repo Release: %w");
        // At priority 1000 apt picks a version even if it is lower than the installed one, which
        // lets a plan contain downgrades.
        if (auto r = file::writeFileAt(repoFd.get(), path::base(c.preferencesFile), c.preferencesFile,
                                       "Package: *\nPin: origin \"\"\nPin-Priority: 1000\n", 0644);
            !r)
            return errorf("failed to generate local repo preferences: %w",
                          newError("failed to write local repo preferences file: %w", r.error()));
        // The "./" with its slash names an exact path, so the line has no component and apt looks
        // for the index directly in the repository directory.
        TRY_WRAP(file::writeFileAt(repoFd.get(), path::base(c.sourceListFile), c.sourceListFile,
                                   vt::sprintf("deb [trusted=yes] file://%s ./\n", repoDir), 0644),
                 "failed to write local apt sources.list: %w");
        return {};
    };
    // On failure the caller receives no PreparedRepo and so no cleanup function; a half-built
    // repository has to be removed here.
    if (auto r = build(); !r) {
        cleanup();
        return r.error();
    }
    return PreparedRepo{c, cleanup};
}

// Fills the repository's own lists directory, which aptDistUpgradeLocalRepo then reads, so it must
// run first and with the same config.
Result<void> aptUpdateLocalRepo(const LocalAptRepoConfig& config) {
    executil::Cmd cmd{.path = std::string(kAptProgram), .args = {"update"}, .env = kLocalAptEnv,
                      .stdoutFd = 1, .stderrFd = 2};
    for (auto& o : localRepoDirOptions(config)) cmd.args.push_back(std::move(o));
    return runToTerminal(cmd);
}

Result<void> aptDistUpgradeLocalRepo(const LocalAptRepoConfig& config, InstallRecommends recommends,
                                     const StatusFile& status) {
    executil::Cmd cmd{.path = std::string(kAptProgram),
                      .args = {"dist-upgrade", "--assume-yes", "--allow-downgrades", "--allow-change-held-packages",
                               "-o", "DPkg::Options::=--force-confold", "-o",
                               "Debug::SetupAPTPartialDirectory::AssumeGood=true", "-o", "APT::Get::Fix-Broken=true"},
                      .env = kLocalAptEnv, .stdinFd = 0, .stdoutFd = 1, .stderrFd = 2};
    for (auto& o : localRepoDirOptions(config)) cmd.args.push_back(std::move(o));
    // The option names descriptor 3, the first after the standard three, and the status descriptor
    // is passed as the sole extra one. Adding another extra descriptor before it would break this
    // pairing.
    if (status.present()) {
        cmd.args.push_back("-o");
        cmd.args.push_back("APT::Status-Fd=3");
        cmd.extraFds = {status.fd()};
    }
    if (recommends == InstallRecommends::No) cmd.args.push_back("--no-install-recommends");
    return runToTerminal(cmd);
}

Result<void> UpgradeByLocalAptRepo(const std::vector<AptRecord>& records, const std::string& packageDir,
                                   const StatusFile& status) {
    if (records.empty()) return {};
    PreparedRepo repo = TRY_WRAP(prepareLocalAptRepo(records, packageDir),
                                 "failed to prepare local apt repository: %w");
    // Its destructor removes the repository on every return below, including the early ones hidden
    // in TRY_WRAP.
    struct Cleanup {
        std::function<void()> fn;
        ~Cleanup() { fn(); }
    } cleanup{repo.cleanup};
    // apt reads and writes the repository by its paths, which must still lead to it.
    TRY_WRAP(file::checkFixedDir(repo.config.listsDir), "failed to update local apt repository: %w");
    TRY_WRAP(aptUpdateLocalRepo(repo.config), "failed to update local apt repository: %w");
    TRY_WRAP(aptDistUpgradeLocalRepo(repo.config, InstallRecommends::Yes, status),
             "failed to execute local apt dist-upgrade: %w");
    return {};
}

}  // namespace vt::upgrade
