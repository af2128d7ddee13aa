// Cleaning and reporting the package caches in a throwaway root: the .deb cache, package refs
// of both repositories, and refs of other kinds that must stay.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include <gtest/gtest.h>

#include "internal/subcmd/upgrade/base/naming.h"
#include "internal/subcmd/upgrade/manager/manager.h"
#include "internal/subcmd/upgrade/testutil.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "pkg/file/file.h"
#include "pkg/ostree/ostree.h"

namespace vt::upgrade {
namespace {

using namespace testutil;

// Paths as seen inside the throwaway root. They are also the keys of the JSON report, so they must
// equal the paths the manager uses.
const std::string kCache = "/persistent/ostree/debtree/cache";
const std::string kSys = "/sysroot/ostree/repo";
const std::string kData = "/persistent/ostree/repo";

class Clean : public UpgradeRootTest {};

// A .deb in the cache under the name apt gives it.
std::string makeDeb(const std::string& name, const std::string& version, const std::string& arch) {
    // The package is built outside the cache, so that only the finished archive appears there.
    // Cleaning reads name, version and architecture from the control data written here, not from
    // the file name.
    std::string build = "/tmp/deb-" + name + "-" + arch + "-" + version;
    if (!nstest::makeDirs(build + "/DEBIAN") || !nstest::makeDirs(build + "/usr/share/" + name) ||
        !nstest::writeFile(build + "/usr/share/" + name + "/v", version) ||
        !nstest::writeFile(build + "/DEBIAN/control", "Package: " + name + "\nVersion: " + version +
                                                          "\nArchitecture: " + arch +
                                                          "\nMaintainer: t <t@example.org>\nDescription: test\n"))
        die("deb tree");
    std::string out = kCache + "/" + GetDebFileName(name, version, arch);
    mustRun({"dpkg-deb", "--root-owner-group", "--build", build, out});
    return out;
}

// A commit of one file under the ref; gives the file's object path and size.
FileSizeInfo commitRef(const std::string& repo, const std::string& ref) {
    // The hash turns a ref with slashes into one flat directory name. The ref is also the file's
    // content, so each ref has an object of its own and pruning one ref cannot be hidden by
    // another that shares it.
    std::string tree = "/tmp/tree-" + std::to_string(std::hash<std::string>{}(repo + ref));
    if (!nstest::makeDirs(tree) || !nstest::writeFile(tree + "/f", "tree of " + ref)) die("tree");
    mustRun({"ostree", "commit", "--repo=" + repo, "--branch=" + ref, "--tree=dir=" + tree, "--owner-uid=0",
             "--owner-gid=0", "--no-xattrs"});
    auto ls = mustRun({"ostree", "ls", "--repo=" + repo, "-C", ref, "/f"});
    // The line holds mode, uid, gid, size, checksum and path, so the checksum is field 4. A
    // checksum "abcd..." gives "objects/ab/cd....file", relative to the repository as in the
    // report. The size of "tree of bookworm/foo/1.0/amd64" is 30.
    auto f = strings::fields(ls.out);
    std::string c(f.at(4));
    return FileSizeInfo{"objects/" + c.substr(0, 2) + "/" + c.substr(2) + ".file", static_cast<int64_t>(("tree of " + ref).size())};
}

std::vector<std::string> refsOf(const std::string& repo) {
    // The marker keeps a failed listing apart from an empty one; without it the final check that
    // no ref is left would pass on an error.
    auto r = ostree::GetRefsWithPrefix(repo, "", ostree::FullNames::No);
    return r ? *r : std::vector<std::string>{"<error>"};
}

// For expectations written out by hand. The report follows the repository's own order and is
// compared through refsOf instead.
std::vector<std::string> sortedRefsOf(const std::string& repo) {
    auto r = refsOf(repo);
    std::sort(r.begin(), r.end());
    return r;
}

// Lists every entry that is not a directory, whatever its suffix, so a file of another kind left
// in the cache would show up as well.
std::vector<std::string> debsLeft() {
    std::vector<std::string> out;
    auto entries = file::readDir(kCache);
    if (!entries) return {"<error>"};
    for (const auto& e : *entries)
        if (!e.isDir()) out.push_back(e.name);
    return out;
}

int64_t sizeOf(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? st.st_size : -1;
}

TEST_F(Clean, ReportThenRemoveWhatTheSystemNoLongerNeeds) {
    nstest::runInPrivateNamespace([&] {
        enterUpgradeRoot(root_);
        // The versions that decide below what goes: a cached package is compared only with the
        // installed one of the same name and architecture.
        writeDpkgStatus({{"foo", "1.0", "amd64"}, {"bar", "2.0", "amd64"}, {"doc", "1:1.0", "all"}});
        ASSERT_TRUE(nstest::makeDirs(kCache + "/partial"));
        // Equal (foo 1.0), older (foo 0.9) and older with an epoch (doc 1:0.5 against 1:1.0) must
        // go. Newer (bar 3.0), not installed (baz) and another architecture (foo on i386) must
        // stay.
        std::vector<std::string> debs = {makeDeb("foo", "1.0", "amd64"), makeDeb("foo", "0.9", "amd64"),
                                         makeDeb("bar", "3.0", "amd64"), makeDeb("baz", "1.0", "amd64"),
                                         makeDeb("foo", "1.0", "i386"), makeDeb("doc", "1:0.5", "all")};
        // No package data can be read from it, so the selective clean leaves it, yet the report
        // counts its size and --all removes it.
        ASSERT_TRUE(nstest::writeFile(kCache + "/broken.deb", "not an archive"));
        ASSERT_TRUE(nstest::writeFile(kCache + "/partial/x.deb", "in a subdirectory"));

        FileSizeInfo sysBar = commitRef(kSys, "bookworm/bar/3.0/amd64");
        FileSizeInfo sysFoo = commitRef(kSys, "bookworm/foo/1.0/amd64");
        // Refs with two and three parts are no package refs; they must be absent from the report
        // and survive even --all.
        commitRef(kSys, "deployment/abc");
        commitRef(kSys, "snapshot/1/2");
        FileSizeInfo dataBaz = commitRef(kData, "bookworm/baz/1.0/amd64");
        FileSizeInfo dataFoo = commitRef(kData, "bookworm/foo/0.9/amd64");

        auto m = NewManager(0);
        ASSERT_TRUE(m);

        // The report alone, whatever --all says: files in name order, locations in byte order.
        std::string report = captureStdout([&] { ASSERT_TRUE(m->UpgradeClean(true, true)); });
        // The expected report is computed from the disk, because the sizes of the built archives
        // are not known beforehand.
        Json debList = Json::array();
        int64_t total = 0;
        std::vector<std::string> names;
        auto entries = file::readDir(kCache);
        ASSERT_TRUE(entries);
        for (const auto& e : *entries)
            if (e.name.ends_with(".deb")) names.push_back(e.name);
        for (const auto& n : names) {
            int64_t s = sizeOf(kCache + "/" + n);
            debList.push_back(Json{{"name", n}, {"size", s}});
            total += s;
        }
        // Adds to the total as a side effect, so both ref lists must be built before the total
        // goes into the expected JSON.
        auto entry = [&](const FileSizeInfo& f) {
            total += f.Size;
            return Json{{"name", f.Name}, {"size", f.Size}};
        };
        // Refs in the order the repository lists them.
        std::map<std::string, FileSizeInfo> objects = {{"bookworm/bar/3.0/amd64", sysBar}, {"bookworm/foo/1.0/amd64", sysFoo},
                                                       {"bookworm/baz/1.0/amd64", dataBaz}, {"bookworm/foo/0.9/amd64", dataFoo}};
        // Each ref holds a single file, so it gives exactly one entry. Refs that are not in the
        // table, such as deployment/abc, are left out.
        auto listOf = [&](const std::string& repo) {
            Json list = Json::array();
            for (const auto& ref : refsOf(repo))
                if (objects.contains(ref)) list.push_back(entry(objects.at(ref)));
            return list;
        };
        Json dataList = listOf(kData);
        Json sysList = listOf(kSys);
        Json want = {{"files", {{kCache, debList}, {kData, dataList}, {kSys, sysList}}}, {"total", total}};
        EXPECT_EQ(report, jsonEncode(want) + "\n");
        // Six built packages and broken.deb: the report removed nothing although it was called
        // with --all.
        EXPECT_EQ(debsLeft().size(), 7u);

        // Without --all: what is not newer than the installed package of its architecture goes.
        captureStdout([&] { ASSERT_TRUE(m->UpgradeClean(false, false)); });
        EXPECT_EQ(debsLeft(), (std::vector<std::string>{"bar_3.0_amd64.deb", "baz_1.0_amd64.deb", "broken.deb",
                                                        "foo_1.0_i386.deb"}));
        // foo 1.0 equals the installed version and goes, while bar 3.0 is newer than the installed
        // 2.0 and stays.
        EXPECT_EQ(sortedRefsOf(kSys), (std::vector<std::string>{"bookworm/bar/3.0/amd64", "deployment/abc", "snapshot/1/2"}));
        EXPECT_EQ(sortedRefsOf(kData), (std::vector<std::string>{"bookworm/baz/1.0/amd64"}));
        // The removed refs' objects are pruned.
        EXPECT_FALSE(file::lstatPath(kSys + "/" + sysFoo.Name));
        EXPECT_TRUE(file::lstatPath(kSys + "/" + sysBar.Name));

        // --all: every file and every package ref; the others stay.
        captureStdout([&] { ASSERT_TRUE(m->UpgradeClean(true, false)); });
        EXPECT_TRUE(debsLeft().empty());
        // Subdirectories are emptied but stay in place.
        EXPECT_TRUE(file::lstatPath(kCache + "/partial"));
        EXPECT_FALSE(file::lstatPath(kCache + "/partial/x.deb"));
        EXPECT_EQ(sortedRefsOf(kSys), (std::vector<std::string>{"deployment/abc", "snapshot/1/2"}));
        EXPECT_TRUE(refsOf(kData).empty());
        EXPECT_FALSE(file::lstatPath(kData + "/" + dataBaz.Name));

        // Without a cache directory cleaning succeeds and the report shows it empty.
        ASSERT_TRUE(file::removeAll("/persistent/ostree/debtree"));
        captureStdout([&] { ASSERT_TRUE(m->UpgradeClean(false, false)); });
        report = captureStdout([&] { ASSERT_TRUE(m->UpgradeClean(false, true)); });
        // Every location is listed even when it has no entries, and the keys are in byte order.
        EXPECT_EQ(report, "{\"files\":{\"" + kCache + "\":[],\"" + kData + "\":[],\"" + kSys + "\":[]},\"total\":0}\n");
    });
}

}  // namespace
}  // namespace vt::upgrade
