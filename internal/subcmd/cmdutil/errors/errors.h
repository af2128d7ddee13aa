// The codes with which vantrel's commands report failures, and their texts (the common codes,
// the snapshot commands' and the writable commands'), with the envelope's status texts. The
// typed errors that carry a failure up to the error handler are internal/errtypes.
//
//   errtypes::Error rec{"030002", {"set whitelist failed.", std::string(WritableErrorTexts.text("030002"))}};
//   return std::unexpected(errtypes::newOperationError(rec, nullptr));
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace vt::cmdutil {

struct CodeText {
    std::string_view code;
    std::string_view text;
};

// A fixed table of six-digit codes and their texts. Constant-initialised, so it can be read
// from any static initialiser.
class CodeTable {
public:
    template <size_t N>
    constexpr CodeTable(const CodeText (&entries)[N]) : entries_(entries) {}

    // The text of `code`, or nullopt for a code that is not in the table.
    constexpr std::optional<std::string_view> find(std::string_view code) const {
        for (const auto& e : entries_)
            if (e.code == code) return e.text;
        return std::nullopt;
    }
    // The text of `code`; empty for a code that is not in the table.
    constexpr std::string_view text(std::string_view code) const { return find(code).value_or(""); }
    constexpr bool contains(std::string_view code) const { return find(code).has_value(); }

    constexpr auto begin() const { return entries_.begin(); }
    constexpr auto end() const { return entries_.end(); }
    constexpr size_t size() const { return entries_.size(); }

private:
    std::span<const CodeText> entries_;
};

namespace detail {
inline constexpr CodeText kCommonCodes[] = {
    {"000000", "permission denied, are you root?"},
    {"000001", "another instance is running, please wait for it to finish."},
    {"000002", "failed to lock global, are you root?"},
    {"000003", "operation failed, please try again."},
    {"000004", "operation not supported."},
    {"000005", "insufficient available disk space to complete this operation."},
};
inline constexpr CodeText kSnapshotCodes[] = {
    {"010001", "deletion failed: initial system snapshot cannot be deleted."},
    {"010002", "modification failed: initial system snapshot cannot be modified."},
    {"010003", "rollback failed: snapshot cannot be rolled back when writable feature is enabled."},
    {"010004", "snapshot validation failed."},
    {"010005", "snapshot ID does not exist."},
    {"010006", "snapshot file creation failed."},
    {"010007", "snapshot file creation failed: insufficient available disk space."},
    {"010008", "snapshot file format is invalid, unable to decrypt or decompress."},
    {"010009", "snapshot file extraction failed: insufficient available disk space."},
    {"010010", "snapshot file content is invalid: missing required directories."},
    {"010011", "snapshot file commit to ostree failed."},
};
inline constexpr CodeText kWritableCodes[] = {
    {"030001", "directory is invalid."},
    {"030002", "invalid directory format."},
};
}  // namespace detail

// Status number of the envelope to its text: 0 "success", 1 "failed".
inline constexpr std::array<std::string_view, 2> OutputStatusTexts = {"success", "failed"};

inline constexpr CodeTable CommonErrorTexts{detail::kCommonCodes};
inline constexpr CodeTable SnapshotErrorTexts{detail::kSnapshotCodes};
inline constexpr CodeTable WritableErrorTexts{detail::kWritableCodes};

}  // namespace vt::cmdutil
