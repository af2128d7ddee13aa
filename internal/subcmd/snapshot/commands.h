// What the snapshot commands share: the process-wide manager, the hooks, the status descriptor
// of create, and the answers as they are printed. Each command is in its own file.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/interfaces/interfaces.h"
#include "pkg/base/error.h"
#include "pkg/base/json.h"
#include "pkg/cli/cli.h"

namespace vt::snapshot {

// The manager every command calls; AddTo stores a facade over an OSTreeManager.
interfaces::AbstractSnapShotManager& snapshotManager();
void setSnapshotManager(std::unique_ptr<interfaces::AbstractSnapShotManager> manager);

// The writable guard of create: code "000004" with its text as the only line.
Error createRefusal();
// The writable guard of delete (and rollback): the code's text and the two lines on how to get
// out of the writable overlay.
Error changeRefusal();

enum class Guard { None, CodeTextOnly, TwoLines };
enum class History { No, Yes };
void attachHooks(cli::Command& cmd, Guard guard, History history);

// The --status-fd value, shared by the commands that report progress.
uint64_t& statusFdFlag();

// The answers.
std::string formatListText(const interfaces::Config2& list);
Json listAnswer(const interfaces::Config2& list);
std::string formatShowText(const std::string& id, const interfaces::Snapshot2& s);
Json showAnswer(const std::string& id, const interfaces::Snapshot2& s);
Json createAnswer(const std::string& id, const std::string& name, const std::string& desc, int64_t time);

void addListCommand(cli::Command& group);
void addShowCommand(cli::Command& group);
void addModifyCommand(cli::Command& group);
void addCreateCommand(cli::Command& group);
void addDeleteCommand(cli::Command& group);
void addRollbackCommand(cli::Command& group);

// The path made absolute against the working directory, cleaned.
Result<std::string> absolutePath(const std::string& p);

}  // namespace vt::snapshot
