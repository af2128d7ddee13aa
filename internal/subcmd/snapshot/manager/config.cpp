/*
 * Reads, converts and rewrites the JSON snapshot list. A read opens the directory, creating it and
 * the list when missing, then tries the text as version 1 and, if that fails, as version 2;
 * callers receive the version 2 form. A write checks the serials, converts back to version 1 and
 * replaces the file by a rename. Nothing is cached between calls, so a caller that reads, changes
 * and writes must hold its lock over all three steps.
 */
#include "internal/subcmd/snapshot/manager/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/subcmd/snapshot/manager/logger.h"
#include "pkg/base/fd.h"
#include "pkg/base/guard.h"
#include "pkg/base/json.h"
#include "pkg/base/path.h"
#include "pkg/base/timefmt.h"
#include "pkg/file/file.h"

namespace vt::snapshot {

namespace {

// The list names a few hundred snapshots at most; anything near this is not a list.
constexpr size_t kConfigReadCap = size_t{16} << 20;

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool blankText(std::string_view text) {
    for (char c : text)
        if (!isJsonSpace(c)) return false;
    return true;
}

// The first JSON value of the text, as a stream decoder reads one value: what follows it is
// not looked at. nullopt when the text holds no value at all.
Result<std::optional<Json>> firstValue(std::string_view text) {
    // Tested first because the parser reports empty input as a syntax error, while callers need to
    // tell a blank file from a broken one.
    if (blankText(text)) return std::optional<Json>();
    Json result;
    try {
        nlohmann::detail::json_sax_dom_parser<Json> sax(result, true);
        // The final false turns off the check for the end of the input: {"version":1} followed by
        // other text still yields the object. Syntax errors arrive as exceptions, as requested by
        // the `true` given to the handler.
        Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, false);
    } catch (const std::exception& e) {
        return errorf("%s", e.what());
    }
    return std::optional<Json>(std::move(result));
}

// The list's directory, opened as the installation's own directories are opened, every time it
// is used: a link swapped in at it (or on the way) since the last use is refused, never
// followed. A missing directory is made (0755), and a missing list in it.
Result<UniqueFd> openListDir(const std::string& path) {
    const std::string parent = path::dir(path), base = path::base(path);
    auto opened = file::openFixedDir(parent);
    UniqueFd dir;
    if (opened) {
        dir = std::move(*opened);
    } else if (isErrno(opened.error(), ENOENT)) {
        // Only a missing directory is created; other failures are returned below.
        dir = TRY(file::ensureFixedDir(parent, 0755));
    } else if (const Errno* e = as<Errno>(opened.error()); e && !isErrno(opened.error(), ELOOP)) {
        // What a look-up of the list itself says of the way to it.
        return sysErr("stat", path, e->code);
    } else {
        // ELOOP, which reports a link on the way, and errors without an errno are passed on
        // unchanged.
        return Unexpected(opened.error());
    }
    struct stat st {};
    // The flags are 0, so a link to an existing file counts as present here. The refusal comes in
    // readListText, which opens with O_NOFOLLOW.
    if (::fstatat(dir.get(), base.c_str(), &st, 0) == 0) return dir;
    if (errno != ENOENT) return sysErr("stat", path);

    // Made new, never through a link: another process that made it meanwhile wins.
    int fd = ::openat(dir.get(), base.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        // The name was taken after the look-up, or it is a dangling link. Either way nothing is
        // written to it.
        if (errno == EEXIST) return dir;
        return sysErr("open", path);
    }
    UniqueFd owner(fd);
    TRY(writeAll(fd, kInitialConfigText, path));
    (void)owner.close(path);
    return dir;
}

Result<std::string> readListText(const std::string& path) {
    UniqueFd dir = TRY(openListDir(path));
    // O_NONBLOCK keeps the open from waiting when a FIFO stands at this name.
    UniqueFd fd = TRY(openAtShown(dir.get(), path::base(path), path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
    return readRegularFd(fd.get(), path, kConfigReadCap);
}

}  // namespace

Result<void> ensureConfigFileExists(const std::string& path) {
    TRY(openListDir(path));
    return {};
}

Result<Version1> decodeConfigVersion1(std::string_view text) {
    std::optional<Json> value = TRY(firstValue(text));
    Version1 out;
    // A blank text leaves the version at 0, so callers must look at `blank` before they use the
    // version.
    if (!value) {
        out.blank = true;
        return out;
    }
    Config c = TRY(interfaces::configFromJson(*value));
    out.version = c.Version;
    out.snapshots = std::move(c.Snapshots);
    return out;
}

Result<Version2> decodeConfigVersion2(std::string_view text) {
    std::optional<Json> value = TRY(firstValue(text));
    Version2 out;
    if (!value) {
        out.blank = true;
        return out;
    }
    Config2 c = TRY(interfaces::config2FromJson(*value));
    out.version = c.Version;
    out.snapshots = std::move(c.Snapshots);
    return out;
}

Result<Version1> readConfigVersion1(const std::string& path) {
    std::string text = TRY(readListText(path));
    return decodeConfigVersion1(text);
}

Result<Version2> readConfigVersion2(const std::string& path) {
    std::string text = TRY(readListText(path));
    return decodeConfigVersion2(text);
}

Result<ListFile> readSnapShotConfigFile(const std::string& path) {
    auto text = readListText(path);
    if (!text) {
        logger().warningf("Failed to ensure config file exists: %v", text.error());
        // A system whose trees are mounted read-only, before any snapshot was made: there is no
        // list, so there are no snapshots.
        if (isErrno(text.error(), EROFS)) {
            // `blank` stays false here: the list does not exist, which differs from a file that
            // exists without content.
            ListFile none;
            none.list.Version = 2;
            return none;
        }
        return Unexpected(text.error());
    }
    auto v1 = decodeConfigVersion1(*text);
    // This one test covers both layouts, because both attempts decode the same text.
    if (v1 && v1->blank) {
        logger().warningf("Snapshot list %s is empty, no snapshot is listed", path);
        ListFile none;
        none.list.Version = 2;
        none.blank = true;
        return none;
    }
    if (v1) {
        Config c;
        c.Version = v1->version;
        c.Snapshots = std::move(v1->snapshots);
        return ListFile{convertToVersion2(c), false};
    }
    logger().infof("Not version 1 config, try version 2");
    auto v2 = decodeConfigVersion2(*text);
    if (!v2) {
        logger().warningf("Failed to read config version 2: %v", v2.error());
        return Unexpected(v2.error());
    }
    ListFile out;
    out.list.Version = v2->version;
    out.list.Snapshots = std::move(v2->snapshots);
    return out;
}

Result<Config2> readSnapShotConfig(const std::string& path) {
    ListFile f = TRY(readSnapShotConfigFile(path));
    return std::move(f.list);
}

Config2 convertToVersion2(const Config& c) {
    logger().debugf("Convert config to version 2, config: %+v", c);
    Config2 out;
    for (const auto& [id, s] : c.Snapshots) {
        Snapshot2 n;
        static_cast<interfaces::CommonSnapshot&>(n) = static_cast<const interfaces::CommonSnapshot&>(s);
        // The stored seconds are preferred, as the text depends on the local time zone. 0 counts
        // as not set and falls back to the text.
        if (s.Timestamp != 0) {
            n.Time = s.Timestamp;
        } else if (auto t = stringToTimestamp(s.Time); t) {
            n.Time = *t;
        } else {
            // An unreadable time does not cost the entry: it is kept with the current time, which
            // changes from read to read until the list is written again.
            logger().warningf("Failed to convert time for snapshot %s: %v, use current time instead", id, t.error());
            n.Time = Time::now().unix();
        }
        out.Snapshots[id] = std::move(n);
    }
    out.Version = 2;
    logger().debugf("Convert config to version 2, done, new config: %+v", out);
    return out;
}

Config convertFromV2ToV1(const Config2& c) {
    Config out;
    out.Version = 1;
    for (const auto& [id, s] : c.Snapshots) {
        Snapshot o;
        static_cast<interfaces::CommonSnapshot&>(o) = static_cast<const interfaces::CommonSnapshot&>(s);
        o.Time = timestampToString(s.Time);
        // Both fields come from the same seconds, so reading the file back in another time zone
        // still gives the same time, unless the value is 0.
        o.Timestamp = s.Time;
        out.Snapshots[id] = std::move(o);
    }
    return out;
}

Result<std::string> encodeSnapShotConfig(const Config2& c) {
    try {
        return jsonIndent(interfaces::toJson(convertFromV2ToV1(c)), "", "  ");
    } catch (const std::exception& e) {
        return errorf("failed to marshal config: %w", newError("%s", e.what()));
    }
}

Result<void> writeSnapShotConfig(const std::string& path, const Config2& c) {
    // Opened before the checks, so a missing list is created even when the serials are then
    // refused.
    UniqueFd dir = TRY(openListDir(path));
    std::map<int64_t, bool> seen;
    for (const auto& [id, s] : c.Snapshots) {
        // The duplicate test comes first: two entries with serial 0 are reported as duplicates, a
        // single one as out of range.
        if (seen.contains(s.Serial)) return errorf("duplicate serial number: %d", s.Serial);
        seen[s.Serial] = true;
        if (s.Serial <= 0) return errorf("serial number must be greater than 0: %d", s.Serial);
    }
    // Encoded before the temporary file is made, so a failure here leaves nothing to remove.
    std::string text = TRY(encodeSnapShotConfig(c));

    // The temporary file, its rename and its removal all go through the descriptor of the
    // directory the list was found in.
    const std::string base = path::base(path);
    // Created in the list's own directory, since a rename cannot cross file systems.
    file::TempFile tmp = TRY_WRAP(file::createTempAt(dir.get(), path::dir(path), base + "-tmp-*"),
                                  "failed to create temp config file: %w");
    const std::string tmpName = path::base(tmp.path);
    logger().debugf("writeSnapShotConfig: temp file: %s", tmp.path);
    bool renamed = false;
    // Runs on every return from here on. It closes the file and, unless the rename succeeded,
    // removes it; a file that is already gone is no cause for a warning.
    ScopeGuard cleanup([&] {
        if (tmp.fd) {
            if (auto r = tmp.fd.close(tmp.path); !r) logger().warningf("failed to close temp config file: %v", r.error());
        }
        if (renamed) return;
        if (::unlinkat(dir.get(), tmpName.c_str(), 0) != 0 && errno != ENOENT)
            logger().warningf("failed to remove temp config file: %v", sysError("remove", tmp.path, errno));
    });
    TRY_WRAP(writeAll(tmp.fd.get(), text, tmp.path), "failed to write temp config file: %w");
    // fchmod is not subject to the umask, so the list ends up with exactly 0644.
    if (::fchmod(tmp.fd.get(), 0644) != 0) return errorf("failed to chmod temp config file: %w", sysError("chmod", tmp.path, errno));
    // The data must reach the disk before the rename; otherwise a crash could leave the list's
    // name on an incomplete file.
    if (::fsync(tmp.fd.get()) != 0) return errorf("failed to sync temp config file: %w", sysError("sync", tmp.path, errno));
    // The rename replaces the list in one step, so a reader finds either the old content or the
    // new.
    if (::renameat(dir.get(), tmpName.c_str(), dir.get(), base.c_str()) != 0)
        return errorf("failed to rename temp config file: %w", newError("rename %s %s: %s", tmp.path, path, errnoText(errno)));
    renamed = true;
    return {};
}

Result<int64_t> stringToTimestamp(const std::string& text) {
    // The text is read in the local zone: "1970-01-01 08:00:00" gives 0 at UTC+8 and 28800 at UTC.
    Time t = TRY(parseTime(kDateTime, text, Zone::Local));
    return t.unix();
}

std::string timestampToString(int64_t seconds) { return formatTime(Time::fromUnix(seconds), kDateTime); }

}  // namespace vt::snapshot
