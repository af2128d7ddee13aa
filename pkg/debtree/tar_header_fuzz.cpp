// The tar headers of a virtual .deb for any entry name, link target, owner and mode of a package
// tree: a tar reader gets back exactly what was written, long names and large IDs included.
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <cstring>

#include "pkg/debtree/debfile.h"
#include "tests/fuzz/fuzz.h"

using namespace vt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 9) return 0;
    uint32_t uid, gid;
    std::memcpy(&uid, data, 4);
    std::memcpy(&gid, data + 4, 4);
    uint8_t kind = data[8] % 3;
    auto f = fuzz::parts(fuzz::text(data + 9, size - 9), 2);
    // Names of a file system: not empty, no NUL.
    if (f[0].empty() || f[0].find('\0') != std::string_view::npos) return 0;
    if (kind == 2 && (f[1].empty() || f[1].find('\0') != std::string_view::npos)) return 0;

    debtree::CollectMetadata e;
    e.relativePath = std::string(f[0]);
    e.info.st_mode = (kind == 0 ? S_IFREG : kind == 1 ? S_IFDIR : S_IFLNK) | ((uid ^ gid) & 07777);
    e.info.st_uid = uid;
    e.info.st_gid = gid;
    if (kind == 2) e.linkName = std::string(f[1]);
    std::string tar = debtree::gnuTarHeader(e);
    fuzz::check(tar.size() % 512 == 0, "headers fill whole blocks");
    tar.append(1024, '\0');

    archive* a = archive_read_new();
    archive_read_support_format_tar(a);
    archive_read_support_format_gnutar(a);
    fuzz::check(archive_read_open_memory(a, tar.data(), tar.size()) == ARCHIVE_OK, "the tar stream opens");
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(a, &entry);
    fuzz::check(r == ARCHIVE_OK, "the tar reader reads the header", archive_error_string(a) ? archive_error_string(a) : "");
    const char* name = archive_entry_pathname(entry);
    fuzz::check(name && name == e.relativePath, "the name reads back", e.relativePath);
    fuzz::check(archive_entry_uid(entry) == uid && archive_entry_gid(entry) == gid, "the owner reads back");
    fuzz::check((archive_entry_mode(entry) & 07777) == (e.info.st_mode & 07777), "the mode reads back");
    if (kind == 2) {
        const char* link = archive_entry_symlink(entry);
        fuzz::check(link && link == e.linkName, "the link target reads back", e.linkName);
    }
    archive_read_free(a);
    return 0;
}
