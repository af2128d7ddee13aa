/*
 * Checks the copying of kernel file sets between directories, and the boot repository whose
 * checkouts hard-link them, by running the calls on real files. Tests of plain copies work below a
 * temporary root that the fixture makes for each test. Tests that use the repository work as root
 * in a private namespace, with tmpfs mounted over the system directories before the first call.
 * The files written as kernels hold their own name and a tag such as "old" or "new", so reading
 * one back tells which source it came from. Directory listings are mostly compared as whole sets,
 * which also exposes leftover temporary files.
 */
#include "pkg/kernel/kernel.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/paths/paths.h"
#include "pkg/log/capture_testing.h"
#include "pkg/mount/nstest/nstest.h"
#include "pkg/ostree/ostree.h"
#include "pkg/utils/text_internal.h"

namespace vt::kernel {

namespace internal = utils::internal;
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// A macro because GTEST_SKIP returns from the function it is expanded in; inside a helper function
// it would leave only the helper, and the test body would run on.
#define SKIP_UNLESS_ROOT() \
    if (geteuid() != 0) GTEST_SKIP() << "needs root"

// A prefix joined with a version gives a file name: "vmlinuz-" and "6.1" make "vmlinuz-6.1". The
// initrd's prefix is also spelled out in writeKernelSet, so the two must be changed together.
const std::vector<std::string> kSetPrefixes{"initrd.img-", "vmlinuz-", "config-", "System.map-"};

// The four files of version `v`, each holding its name and `tag`; the initrd padded to `initrdSize`.
void writeKernelSet(const std::string& dir, const std::string& v, const std::string& tag, bool withInitrd = true,
                    size_t initrdSize = 0) {
    // An existing directory is fine here, which lets a test write several versions into one
    // directory by repeated calls.
    fs::create_directories(dir);
    for (const auto& prefix : kSetPrefixes) {
        // Leaving out the initrd makes a set that GetKernelVersionsFromBoot still lists but
        // SyncKernel does not copy; several tests rest on that difference.
        if (prefix == "initrd.img-" && !withInitrd) continue;
        std::string content = prefix + v + ":" + tag;
        // The padding goes after the name and tag, so a large file can still be recognised by its
        // start. The default size of 0 pads nothing.
        if (prefix == "initrd.img-" && content.size() < initrdSize) content.resize(initrdSize, 'z');
        // A fatal assertion returns from this helper only, and needs it to return void; the
        // calling test carries on with the failure recorded.
        ASSERT_TRUE(nstest::writeFile(dir + "/" + prefix + v, content));
    }
}

std::string read(const std::string& p) { return nstest::readFile(p); }

// Every entry name of a directory.
std::set<std::string> entries(const std::string& dir) {
    std::set<std::string> names;
    // A missing directory reads as an empty one, because directory_iterator would throw on it.
    if (!fs::exists(dir)) return names;
    // One level deep and blind to type: a subdirectory, a link or a stray temporary file is listed
    // by its name like the rest.
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// The names of full sets, initrds included: two versions give eight names.
std::set<std::string> setNames(const std::vector<std::string>& versions) {
    std::set<std::string> names;
    for (const auto& v : versions) {
        for (const auto& p : kSetPrefixes) names.insert(p + v);
    }
    return names;
}

// Collects the warnings of the component's logger while it lives.
struct Warnings : log::testing::Capture {
    // At most one of these may live at a time for this logger. addBackend refuses a second backend
    // of the same type name, so an inner capture would stay empty, and its destructor would take
    // away the outer one's backend.
    Warnings() : Capture(&internal::logger()) {}
};

// Gives each test an empty src and dst below a new root. What has to lie outside both, such as the
// target of a link, goes directly under root, so that one recursive removal clears it all.
class KernelDirs : public ::testing::Test {
protected:
    void SetUp() override {
        root = nstest::makeTempDir("kernel-test");
        src = root + "/src";
        dst = root + "/dst";
        fs::create_directories(src);
        fs::create_directories(dst);
    }
    // remove_all deletes symbolic links themselves and does not descend into what they point to.
    void TearDown() override { fs::remove_all(root); }

    // src and dst exist when a test begins; a test that needs a missing directory uses another
    // name below root.
    std::string root, src, dst;
};

// A set is complete with vmlinuz, config and System.map, so 5.10 counts without its initrd.
// Versions sort as strings: "5.10" comes before "5.9" because '1' is less than '9' in the third
// place.
TEST_F(KernelDirs, VersionsAreCompleteSetsInByteOrder) {
    writeKernelSet(src, "5.9", "a");
    writeKernelSet(src, "5.10", "a", /*withInitrd=*/false);
    writeKernelSet(src, "6.1", "a");
    // With its config gone, 6.1 has to drop out of the result.
    fs::remove(src + "/config-6.1");
    // A bare prefix leaves an empty version, which must not be listed.
    nstest::writeFile(src + "/vmlinuz-", "lone");
    // Links are followed: a complete set through links counts, a dangling link does not.
    writeKernelSet(root + "/real", "6.2", "a");
    for (const auto& p : kSetPrefixes) fs::create_symlink(root + "/real/" + p + "6.2", src + "/" + p + "6.2");
    writeKernelSet(src, "6.3", "a");
    // The regular file has to go first, since a symbolic link cannot be created at a name that is
    // taken.
    fs::remove(src + "/System.map-6.3");
    fs::create_symlink(root + "/nowhere", src + "/System.map-6.3");

    auto v = GetKernelVersionsFromBoot(src);
    ASSERT_TRUE(v.has_value()) << v.error().text();
    EXPECT_THAT(*v, ElementsAre("5.10", "5.9", "6.2"));
    // A missing directory gives an empty list, not an error.
    EXPECT_EQ(GetKernelVersionsFromBoot(root + "/missing").value(), std::vector<std::string>{});
}

TEST_F(KernelDirs, SyncCopiesSetsWithTheirMetadata) {
    writeKernelSet(src, "6.1", "new");
    writeKernelSet(src, "6.2", "new", /*withInitrd=*/false);
    // Mode, owner and attribute are set to values that a copy made with plain defaults would not
    // be expected to have, so the checks below show that they were carried over.
    ASSERT_EQ(::chmod((src + "/vmlinuz-6.1").c_str(), 0600), 0);
    ASSERT_EQ(::chown((src + "/vmlinuz-6.1").c_str(), 1234, 5678), 0);
    // The temporary directory's file system has to support user attributes; on one that does not,
    // the test stops here.
    ASSERT_EQ(::setxattr((src + "/vmlinuz-6.1").c_str(), "user.kernel", "x", 1, 0), 0);
    // The source's links are followed.
    fs::remove(src + "/config-6.1");
    nstest::writeFile(root + "/config-real", "config-6.1:new");
    // The link's target holds the text a regular config would, so the content loop below needs no
    // special case.
    fs::create_symlink(root + "/config-real", src + "/config-6.1");

    Warnings warnings;
    auto r = SyncKernel(src, dst, Overwrite::No, Prune::No);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(entries(dst), setNames({"6.1"})) << "a version without an initrd is skipped, no temporary file stays";
    EXPECT_THAT(warnings.text(), HasSubstr("kernel file " + src + "/initrd.img-6.2 does not exist, skipping\n"));
    for (const auto& p : kSetPrefixes) EXPECT_EQ(read(dst + "/" + p + "6.1"), p + "6.1:new");
    // The content check would also pass through a link; this one shows that the copy is a file in
    // its own right.
    EXPECT_FALSE(fs::is_symlink(dst + "/config-6.1"));
    struct stat st;
    ASSERT_EQ(::stat((dst + "/vmlinuz-6.1").c_str(), &st), 0);
    // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
    char value[4] = {};
    // getxattr returns the length of the value, so 1 stands for the single byte "x"; a missing
    // attribute would give -1.
    EXPECT_EQ(::getxattr((dst + "/vmlinuz-6.1").c_str(), "user.kernel", value, sizeof value), 1);
}

// The target reached through a link (one swapped in at /boot, say): refused by name before
// anything is staged, and nothing lands where the link points.
TEST_F(KernelDirs, ATargetThatIsALinkIsRefused) {
    writeKernelSet(src, "6.1", "new");
    fs::create_directories(root + "/outside");
    fs::create_symlink(root + "/outside", root + "/linked");
    // Overwrite::Yes rules out that the files are left alone merely because overwriting is off.
    auto r = SyncKernel(src, root + "/linked", Overwrite::Yes, Prune::No);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "failed to copy kernel file " + src + "/initrd.img-6.1 to " + root +
                                    "/linked/initrd.img-6.1: open " + root + "/linked: is a symbolic link, refused");
    EXPECT_TRUE(fs::is_empty(root + "/outside"));
}

// Runs the same pair of directories twice: the first call must leave the existing files alone, the
// second must give each name its new content.
TEST_F(KernelDirs, OverwriteReplacesFilesWithoutWritingThroughLinks) {
    writeKernelSet(src, "6.1", "new");
    writeKernelSet(dst, "6.1", "old");
    // A target file that shares its inode with another name, as a kernel directory's files share
    // theirs with the boot repository's objects.
    fs::create_hard_link(dst + "/vmlinuz-6.1", root + "/object");

    // Files already present are no error without overwrite: the call succeeds and changes nothing.
    ASSERT_TRUE(SyncKernel(src, dst, Overwrite::No, Prune::No).has_value());
    for (const auto& p : kSetPrefixes) EXPECT_EQ(read(dst + "/" + p + "6.1"), p + "6.1:old");

    ASSERT_TRUE(SyncKernel(src, dst, Overwrite::Yes, Prune::No).has_value());
    for (const auto& p : kSetPrefixes) EXPECT_EQ(read(dst + "/" + p + "6.1"), p + "6.1:new");
    // The second name still reads the old text, so the target's name was given a new inode instead
    // of having the old one rewritten in place.
    EXPECT_EQ(read(root + "/object"), "vmlinuz-6.1:old");
    EXPECT_EQ(entries(dst), setNames({"6.1"}));
}

// Only a version that is complete in the target and not listed by the source is pruned. Of 5.10,
// 6.3 and 4.19 that holds for 5.10 alone.
TEST_F(KernelDirs, PruneRemovesVersionsTheSourceLacks) {
    writeKernelSet(src, "6.1", "new");
    writeKernelSet(src, "6.3", "new", /*withInitrd=*/false);
    writeKernelSet(dst, "5.10", "old", /*withInitrd=*/false);  // complete, though without an initrd
    writeKernelSet(dst, "6.3", "old");                           // listed by the source: stays
    writeKernelSet(dst, "4.19", "old");
    fs::remove(dst + "/config-4.19");                            // incomplete: not pruned
    nstest::writeFile(dst + "/grubenv", "keep");

    ASSERT_TRUE(SyncKernel(src, dst, Overwrite::Yes, Prune::No).has_value());
    EXPECT_TRUE(fs::exists(dst + "/vmlinuz-5.10")) << "nothing is deleted without prune";

    // Only the prune argument differs from the call above, so whatever disappears now is due to
    // it.
    ASSERT_TRUE(SyncKernel(src, dst, Overwrite::Yes, Prune::Yes).has_value());
    std::set<std::string> want = setNames({"6.1", "6.3"});
    // The remains of 4.19 are named one by one because setNames gives full sets only.
    want.insert({"initrd.img-4.19", "vmlinuz-4.19", "System.map-4.19", "grubenv"});
    EXPECT_EQ(entries(dst), want);
    // The source's 6.3 has no initrd, so it is not copied even with overwrite, while being listed
    // still shields the target's 6.3 from pruning.
    EXPECT_EQ(read(dst + "/vmlinuz-6.3"), "vmlinuz-6.3:old");
}

// Separates three cases: a missing source succeeds and changes nothing even with prune, a source
// without a complete set is an error, and a source whose sets all lack an initrd is an error only
// with prune.
TEST_F(KernelDirs, SourcesWithoutSets) {
    writeKernelSet(dst, "6.0", "old");
    EXPECT_TRUE(SyncKernel(root + "/missing", dst, Overwrite::Yes, Prune::Yes).has_value());
    EXPECT_EQ(entries(dst), setNames({"6.0"}));

    nstest::writeFile(src + "/vmlinuz-6.1", "only");
    // A lone vmlinuz makes no complete set, so the source counts as holding no kernel.
    EXPECT_EQ(SyncKernel(src, dst, Overwrite::Yes, Prune::No).error().text(), "no kernel file found");

    // Every version lacks its initrd: there is nothing to replace the pruned kernels with.
    writeKernelSet(src, "6.1", "new", /*withInitrd=*/false);
    // Without prune nothing is at risk, so skipping every version is still a success.
    EXPECT_TRUE(SyncKernel(src, dst, Overwrite::Yes, Prune::No).has_value());
    EXPECT_EQ(SyncKernel(src, dst, Overwrite::Yes, Prune::Yes).error().text(), "no kernel file found");
    EXPECT_EQ(entries(dst), setNames({"6.0"}));

    auto noTarget = SyncKernel(src, root + "/no-target", Overwrite::Yes, Prune::No);
    EXPECT_TRUE(noTarget.has_value()) << "nothing to copy, no target needed";
    // Writing the set again adds the initrd, which makes 6.1 copyable; from here on the missing
    // target matters.
    writeKernelSet(src, "6.1", "new");
    noTarget = SyncKernel(src, root + "/no-target", Overwrite::Yes, Prune::No);
    ASSERT_FALSE(noTarget.has_value());
    // Only the start is compared, which leaves the wording of the underlying cause open.
    EXPECT_THAT(noTarget.error().text(), StartsWith("failed to copy kernel file " + src + "/initrd.img-6.1 to " + root +
                                                    "/no-target/initrd.img-6.1: "));
}

// A tree's kernels (SourceLinks::Refuse): a link at any file of a set that a copy would read,
// or at the directory itself, fails the copy before the target changes, and the file it points
// to is read by nobody. Links at names that no copy reads stay out of the way.
TEST_F(KernelDirs, RefusedLinksLeaveTheTargetAsItWas) {
    writeKernelSet(dst, "6.0", "old");
    nstest::writeFile(root + "/outside", "outside");
    // Which file of src is replaced by a link, and where that link points.
    struct Case {
        std::string name, target;
    };
    std::vector<Case> cases;
    for (const auto& p : kSetPrefixes) cases.push_back({p + "6.2", root + "/outside"});
    // A relative target resolves from src, so this one reaches the same outside file as the
    // absolute targets.
    cases.push_back({"vmlinuz-6.2", "../outside"});
    // A version that is incomplete without the link is still named by its vmlinuz.
    cases.push_back({"vmlinuz-7.0", root + "/outside"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " -> " + c.target);
        // Each case starts again from two complete regular sets, so the one link is the only
        // possible cause of the refusal.
        fs::remove_all(src);
        writeKernelSet(src, "6.1", "new");
        writeKernelSet(src, "6.2", "new");
        // For vmlinuz-7.0 there is no file to remove; fs::remove then returns false without
        // failing.
        fs::remove(src + "/" + c.name);
        fs::create_symlink(c.target, src + "/" + c.name);
        const std::string refused = "open " + src + "/" + c.name + ": is a symbolic link, refused";
        auto linked = FindLinkedKernelFile(src);
        ASSERT_TRUE(linked.has_value()) << linked.error().text();
        // The outer result says whether the search worked, the inner optional whether it met a
        // link. An empty string in place of "no link" turns a miss into a readable mismatch.
        EXPECT_EQ(linked->value_or(""), src + "/" + c.name);
        // The source has no 6.0, so a prune that ran before the link was noticed would delete the
        // target's only kernel.
        for (Prune prune : {Prune::No, Prune::Yes}) {
            auto r = SyncKernel(src, dst, Overwrite::Yes, prune, SourceLinks::Refuse);
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().text(), refused);
            EXPECT_EQ(entries(dst), setNames({"6.0"}));
        }
    }
    // The directory itself a link.
    fs::remove_all(src);
    writeKernelSet(root + "/real", "6.1", "new");
    fs::create_symlink(root + "/real", src);
    // When the directory is itself the link, its own path is returned and not that of a file
    // inside it.
    EXPECT_EQ(FindLinkedKernelFile(src).value().value_or(""), src);
    auto r = SyncKernel(src, dst, Overwrite::Yes, Prune::No, SourceLinks::Refuse);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "open " + src + ": is a symbolic link, refused");
    EXPECT_EQ(entries(dst), setNames({"6.0"}));
    // After all the cases the link's target is unchanged, so nothing was written through the links
    // either.
    EXPECT_EQ(read(root + "/outside"), "outside");

    // Links that no copy reads: "vmlinuz", a lone "vmlinuz-", a config of no version.
    fs::remove(src);
    // The removal above took away only the link, so this call makes src anew as a real directory.
    writeKernelSet(src, "6.1", "new");
    fs::create_symlink("vmlinuz-6.1", src + "/vmlinuz");
    fs::create_symlink(root + "/outside", src + "/vmlinuz-");
    fs::create_symlink(root + "/outside", src + "/config-9.9");
    EXPECT_EQ(FindLinkedKernelFile(src).value(), std::nullopt);
    // A missing directory holds no link: the optional is empty and there is no error.
    EXPECT_EQ(FindLinkedKernelFile(root + "/missing").value(), std::nullopt);
    r = SyncKernel(src, dst, Overwrite::Yes, Prune::Yes, SourceLinks::Refuse);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    // The links at unused names are not copied, and 6.0 is pruned now that the copy succeeds.
    EXPECT_EQ(entries(dst), setNames({"6.1"}));
    EXPECT_EQ(read(dst + "/vmlinuz-6.1"), "vmlinuz-6.1:new");
}

// A boot partition too small for the new kernel keeps the kernel it boots today.
TEST(KernelFullBoot, FailedCopyKeepsTheOldKernel) {
    SKIP_UNLESS_ROOT();
    nstest::runInPrivateNamespace([] {
        std::string boot = nstest::makeTempDir("full-boot");
        // 256 KiB hold the old set with its 64 KiB initrd, but a 300 KiB initrd does not fit even
        // on an empty file system, so deleting the old kernel first could not help.
        ASSERT_TRUE(nstest::mountTmpfs(boot, "size=256k,mode=0755"));
        writeKernelSet(boot, "6.0", "old", true, 64 * 1024);
        std::string src = nstest::makeTempDir("new-kernels");
        writeKernelSet(src, "6.1", "new", true, 300 * 1024);

        auto r = SyncKernel(src, boot, Overwrite::Yes, Prune::Yes);
        ASSERT_FALSE(r.has_value());
        EXPECT_THAT(r.error().text(), StartsWith("failed to copy kernel file " + src + "/initrd.img-6.1 to " + boot +
                                                 "/initrd.img-6.1: "));
        EXPECT_THAT(r.error().text(), HasSubstr("no space left on device"));
        // No partly written 6.1 file and no temporary one is left, and 6.0 is still complete
        // although prune was asked for.
        EXPECT_EQ(entries(boot), setNames({"6.0"}));
        EXPECT_EQ(read(boot + "/vmlinuz-6.0"), "vmlinuz-6.0:old");

        // The same version rewritten with a set that does not fit stays as it was.
        std::string same = nstest::makeTempDir("same-version");
        writeKernelSet(same, "6.0", "bigger", true, 300 * 1024);
        // Here the overwrite itself is the danger: the new initrd has the name of the one in
        // place, so writing over it directly would ruin the only kernel.
        ASSERT_FALSE(SyncKernel(same, boot, Overwrite::Yes, Prune::No).has_value());
        EXPECT_EQ(entries(boot), setNames({"6.0"}));
        EXPECT_EQ(read(boot + "/vmlinuz-6.0"), "vmlinuz-6.0:old");
        // "initrd.img-6.0:old" is 18 bytes long, so 20 bytes take in two of the padding; a file of
        // the "bigger" set would differ from the 16th byte on.
        EXPECT_EQ(read(boot + "/initrd.img-6.0").substr(0, 20), "initrd.img-6.0:oldzz");
    });
}

// --- the boot repository, on tmpfs over /boot, /persistent and /var/tmp ---

const std::string kRepo(paths::kBootRepo);

// Call this only inside runInPrivateNamespace: it covers the system's own directories with empty
// file systems.
void mountSystemDirs() {
    ASSERT_TRUE(nstest::mountTmpfs("/boot"));
    ASSERT_TRUE(nstest::mountTmpfs("/persistent"));
    // World-writable with the sticky bit, as is usual for a shared temporary directory.
    ASSERT_TRUE(nstest::mountTmpfs("/var/tmp", "mode=1777"));
}

std::map<std::string, std::string> bootRefs() {
    auto refs = ostree::GetRefsWithRevision(kRepo, "");
    // EXPECT, because a fatal assertion cannot be used in a function that returns a value. After a
    // failure the caller gets an empty map, and its own checks on size or key then fail too.
    EXPECT_TRUE(refs.has_value()) << refs.error().text();
    return refs.value_or(std::map<std::string, std::string>{});
}

// The inodes of the repository's file objects.
std::set<ino_t> objectInodes() {
    std::set<ino_t> inodes;
    for (const auto& e : fs::recursive_directory_iterator(kRepo + "/objects")) {
        // Commits and directory metadata are stored in the same tree under other extensions; only
        // the .file objects hold content that a checkout can link to.
        if (e.path().extension() != ".file") continue;
        struct stat st;
        // Inode numbers are unique only within one file system. Comparing them works because the
        // repository and the files checked against it all lie on the tmpfs at /boot.
        if (::stat(e.path().c_str(), &st) == 0) inodes.insert(st.st_ino);
    }
    return inodes;
}

// Passes when dir holds exactly the full sets of these versions, each file starts with its name
// and tag, and each shares its inode with a repository object, which a mere copy would not.
void expectLinkedCheckout(const std::string& dir, const std::vector<std::string>& versions, const std::string& tag) {
    SCOPED_TRACE(dir);
    EXPECT_EQ(entries(dir), setNames(versions));
    // Gathered once before the loop, since it walks the whole object tree.
    std::set<ino_t> objects = objectInodes();
    for (const auto& name : setNames(versions)) {
        std::string p = dir + "/" + name;
        EXPECT_THAT(read(p), StartsWith(name + ":" + tag));
        struct stat st;
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        EXPECT_TRUE(objects.count(st.st_ino)) << p << " is not hard-linked to an object";
    }
}

// These have the shape of OSTree deployment names: a checksum of 64 hex digits, a dot and a
// serial. One repeated digit keeps them easy to tell apart in failure output.
const std::string kIdA = std::string(64, 'a') + ".0";
const std::string kIdB = std::string(64, 'b') + ".0";
const std::string kIdC = std::string(64, 'c') + ".1";
const std::string kIdD = std::string(64, 'd') + ".0";
const std::string kIdE = std::string(64, 'e') + ".0";

// Three runs build on each other: the first creates the repository, the second replaces the kernel
// directory and its commit, and the third adds another deployment with the same files.
TEST(BootRepo, CommitAndCheckoutReplacesAKernelDirectory) {
    SKIP_UNLESS_ROOT();
    nstest::runInPrivateNamespace([] {
        mountSystemDirs();
        std::string src = "/persistent/src/boot";
        writeKernelSet(src, "6.1", "first");
        // Without an initrd, 6.2 must not reach the checkout, although its other three files are
        // in the source.
        writeKernelSet(src, "6.2", "first", /*withInitrd=*/false);
        std::string target = "/boot/immutable/" + kIdA;

        auto r = CommitAndCheckoutKernel(src, target);
        ASSERT_TRUE(r.has_value()) << r.error().text();
        // A bare repository stores file objects as ordinary files with their metadata, which is
        // what allows a checkout to hard-link them.
        EXPECT_EQ(ostree::GetConfig(kRepo, "core", "mode").value(), "bare");
        // With 0 percent OSTree holds back no share of the file system as free space when it
        // writes objects.
        EXPECT_EQ(ostree::GetConfig(kRepo, "core", "min-free-space-percent").value(), "0");
        auto refs = bootRefs();
        ASSERT_EQ(refs.size(), 1u);
        // The ref is "boot/" followed by the last component of the target directory.
        ASSERT_TRUE(refs.count("boot/" + kIdA));
        std::string firstCommit = refs["boot/" + kIdA];
        EXPECT_THAT(ostree::LsRaw(kRepo, firstCommit, "/").value(), HasSubstr("/vmlinuz-6.1"));
        expectLinkedCheckout(target, {"6.1"}, "first");
        EXPECT_EQ(entries("/var/tmp"), std::set<std::string>{}) << "the temporary directory is removed";

        // A second run with a changed kernel replaces the directory and the commit.
        fs::remove_all(src);
        writeKernelSet(src, "6.3", "second");
        r = CommitAndCheckoutKernel(src, target);
        ASSERT_TRUE(r.has_value()) << r.error().text();
        expectLinkedCheckout(target, {"6.3"}, "second");
        EXPECT_FALSE(fs::exists(target + "-checkout"));
        refs = bootRefs();
        // Still one ref: the run moved the existing one to a new commit instead of adding another.
        ASSERT_EQ(refs.size(), 1u);
        EXPECT_NE(refs["boot/" + kIdA], firstCommit);
        EXPECT_FALSE(ostree::CommitExisted(kRepo, firstCommit)) << "the old commit is pruned";
        EXPECT_EQ(entries("/boot/immutable"), (std::set<std::string>{"repo", kIdA}));

        // A second deployment with the same kernel shares its files.
        ASSERT_TRUE(CommitAndCheckoutKernel(src, "/boot/immutable/" + kIdB).has_value());
        EXPECT_EQ(fs::hard_link_count(target + "/vmlinuz-6.3"), fs::hard_link_count("/boot/immutable/" + kIdB + "/vmlinuz-6.3"));
        // At least three names share the inode: the object and one file in each deployment. Equal
        // counts alone would also hold for two separate files.
        EXPECT_GE(fs::hard_link_count(target + "/vmlinuz-6.3"), 3u);
    });
}

// A good commit is made first, so that after each refused source the checkout, its ref and the
// temporary directory can be shown to be unchanged.
TEST(BootRepo, RefusesSourcesWithoutACompleteSet) {
    SKIP_UNLESS_ROOT();
    nstest::runInPrivateNamespace([] {
        mountSystemDirs();
        std::string target = "/boot/immutable/" + kIdA;
        std::string good = "/persistent/good";
        writeKernelSet(good, "6.1", "good");
        ASSERT_TRUE(CommitAndCheckoutKernel(good, target).has_value());
        std::string commit = bootRefs()["boot/" + kIdA];

        std::string noInitrd = "/persistent/no-initrd";
        writeKernelSet(noInitrd, "6.2", "bad", /*withInitrd=*/false);
        // Having nothing left to copy is an error here, whereas SyncKernel without prune accepts
        // the same kind of source.
        EXPECT_EQ(CommitAndCheckoutKernel(noInitrd, target).error().text(), "no kernel file found");
        fs::create_directories("/persistent/empty");
        EXPECT_EQ(CommitAndCheckoutKernel("/persistent/empty", target).error().text(), "no kernel file found");
        // SyncKernel takes a missing source as nothing to do; committing one is refused.
        EXPECT_EQ(CommitAndCheckoutKernel("/persistent/missing", target).error().text(),
                  "source directory /persistent/missing does not exist");
        nstest::writeFile("/persistent/file", "x");
        // A regular file in the directory's place gets the same message as a missing one.
        EXPECT_EQ(CommitAndCheckoutKernel("/persistent/file", target).error().text(),
                  "source directory /persistent/file does not exist");

        expectLinkedCheckout(target, {"6.1"}, "good");
        EXPECT_EQ(bootRefs()["boot/" + kIdA], commit);
        EXPECT_EQ(entries("/var/tmp"), std::set<std::string>{});
    });
}

// A tree's kernels with a link among them are refused before the boot repository is made or
// changed; the live /boot's links are followed as before.
TEST(BootRepo, RefusesATreeWhoseKernelFileIsALink) {
    SKIP_UNLESS_ROOT();
    nstest::runInPrivateNamespace([] {
        mountSystemDirs();
        std::string target = "/boot/immutable/" + kIdA;
        nstest::writeFile("/persistent/outside", "outside");
        std::string tree = "/persistent/tree/boot";
        writeKernelSet(tree, "6.1", "tree");
        fs::remove(tree + "/System.map-6.1");
        fs::create_symlink("/persistent/outside", tree + "/System.map-6.1");

        auto r = CommitAndCheckoutKernel(tree, target, SourceLinks::Refuse);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().text(), "open " + tree + "/System.map-6.1: is a symbolic link, refused");
        // /boot began as an empty tmpfs, so this shows that the refusal came before the first
        // directory was made.
        EXPECT_FALSE(fs::exists("/boot/immutable")) << "no boot repository, no kernel directory";
        EXPECT_EQ(entries("/var/tmp"), std::set<std::string>{});

        // The same set as the live /boot: its link is followed.
        ASSERT_TRUE(CommitAndCheckoutKernel(tree, target).has_value());
        // The checkout has the text of the link's target under the kernel file's own name.
        EXPECT_EQ(read(target + "/System.map-6.1"), "outside");
    });
}

// When the repository has to be made anew, the listed deployments get their kernel directories
// back in the same call that commits the new one. Each of the five ids stands for a different path
// through that work.
TEST(BootRepo, RebuildsKernelDirectoriesFromTheStatusList) {
    SKIP_UNLESS_ROOT();
    nstest::runInPrivateNamespace([] {
        mountSystemDirs();
        writeKernelSet("/boot", "6.0", "host");
        const std::string data = "/persistent/ostree/data/";
        writeKernelSet(data + kIdA + "/checkout/boot", "6.1", "own");  // its own kernels
        fs::create_directories(data + kIdB + "/checkout/usr");            // none: from /boot
        fs::create_directories(data + kIdC);                               // no checkout: skipped
        fs::create_directories(data + kIdD + "/checkout");                 // has its directory already
        fs::create_directories("/boot/immutable/" + kIdD);
        // A marker instead of kernels: had the directory been rebuilt, this file would be gone.
        nstest::writeFile("/boot/immutable/" + kIdD + "/keep", "x");
        // E is listed only with the "expired:" mark; its kernels come from the call below and not
        // from the rebuild.
        nstest::writeFile(data + "status.list", kIdA + "\n" + kIdB + "\n" + kIdC + "\n" + kIdD + "\nexpired:" + kIdE + "\n");
        // Something that is not a repository stands where the repository belongs.
        fs::create_directories(kRepo);
        nstest::writeFile(kRepo + "/junk", "x");

        writeKernelSet("/persistent/new", "6.5", "new");
        auto r = CommitAndCheckoutKernel("/persistent/new", "/boot/immutable/" + kIdE);
        ASSERT_TRUE(r.has_value()) << r.error().text();

        EXPECT_FALSE(fs::exists(kRepo + "/junk"));
        auto refs = bootRefs();
        std::set<std::string> names;
        for (const auto& [ref, sum] : refs) names.insert(ref);
        // C and D have no ref, as neither had its kernel directory filled in this run.
        EXPECT_EQ(names, (std::set<std::string>{"boot/" + kIdA, "boot/" + kIdB, "boot/" + kIdE}));
        expectLinkedCheckout("/boot/immutable/" + kIdA, {"6.1"}, "own");
        expectLinkedCheckout("/boot/immutable/" + kIdB, {"6.0"}, "host");
        expectLinkedCheckout("/boot/immutable/" + kIdE, {"6.5"}, "new");
        EXPECT_FALSE(fs::exists("/boot/immutable/" + kIdC));
        EXPECT_EQ(entries("/boot/immutable/" + kIdD), std::set<std::string>{"keep"});
        EXPECT_EQ(entries("/boot/immutable"),
                  (std::set<std::string>{"repo", kIdA, kIdB, kIdD, kIdE}));

        // Once the repository lists its refs, nothing is rebuilt.
        fs::remove_all("/boot/immutable/" + kIdB);
        // Source and target are the same as before, so only a rebuild could bring B's directory
        // back.
        ASSERT_TRUE(CommitAndCheckoutKernel("/persistent/new", "/boot/immutable/" + kIdE).has_value());
        EXPECT_FALSE(fs::exists("/boot/immutable/" + kIdB));
    });
}

TEST(BootRepo, UnreadableStatusListStillCreatesTheRepository) {
    SKIP_UNLESS_ROOT();
    nstest::runInPrivateNamespace([] {
        mountSystemDirs();
        // A directory at the file's path makes the read fail even for root, whom permission bits
        // would not stop.
        fs::create_directories("/persistent/ostree/data/status.list");  // cannot be read as a file
        writeKernelSet("/persistent/new", "6.5", "new");
        Warnings warnings;
        auto r = CommitAndCheckoutKernel("/persistent/new", "/boot/immutable/" + kIdA);
        ASSERT_TRUE(r.has_value()) << r.error().text();
        EXPECT_THAT(warnings.text(), HasSubstr("Failed to get deploy ids: failed to read status list: "));
        // The only ref is that of the deployment being made, since the failed read gave no ids to
        // rebuild.
        EXPECT_EQ(bootRefs().size(), 1u);
        expectLinkedCheckout("/boot/immutable/" + kIdA, {"6.5"}, "new");
    });
}

// The kernels of a new deployment reach /boot, replacing those of the old one.
TEST(BootRepo, DeployCopiesTheKernelDirectoryToBoot) {
    SKIP_UNLESS_ROOT();
    nstest::runInPrivateNamespace([] {
        mountSystemDirs();
        writeKernelSet("/boot", "6.0", "old");
        writeKernelSet("/persistent/new", "6.5", "new");
        std::string dir = "/boot/immutable/" + kIdA;
        ASSERT_TRUE(CommitAndCheckoutKernel("/persistent/new", dir).has_value());
        auto r = SyncKernel(dir, "/boot", Overwrite::Yes, Prune::Yes);
        ASSERT_TRUE(r.has_value()) << r.error().text();
        std::set<std::string> want = setNames({"6.5"});
        // The repository and the kernel directories lie below /boot itself; prune leaves that
        // subdirectory alone because it is no kernel file.
        want.insert("immutable");
        EXPECT_EQ(entries("/boot"), want);
        // /boot holds copies: the repository's objects are not shared with it.
        struct stat st;
        ASSERT_EQ(::stat("/boot/vmlinuz-6.5", &st), 0);
        // Both places are on one tmpfs, so a hard link would show up here as a shared inode.
        EXPECT_EQ(objectInodes().count(st.st_ino), 0u);
        // Serving as the source of a copy leaves the checkout complete and still linked to its
        // objects.
        expectLinkedCheckout(dir, {"6.5"}, "new");
    });
}

}  // namespace
}  // namespace vt::kernel
