// Folders the user granted the application, kept across launches.
//
// When the application runs confined (APP_SANDBOX_CONTAINER_ID is set, to
// any value) it may reach only the folders the user chose; each grant is
// saved in the settings under "folderBookmarks" as opaque data naming the
// folder (its path and inode), reopened at the next start and dropped once
// no synced folder needs it. Unconfined, every operation is permissive and
// the settings are never touched. Main thread only, except `home` and
// `inside`, which any thread may call.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tdx::app::FolderAccess {

bool sandboxed();
// The user's real home folder (fixed on first use).
const std::string& home();
// The home folder the process itself sees.
std::string containerHome();

bool inside(const std::string& parent, const std::string& child);
// Drops ".", resolves "..", folds repeated "/" and a trailing "/".
std::string standardize(const std::string& path);

void restoreAll();
void grant(const std::string& folder);
bool covers(const std::string& path);
void prune(const std::vector<std::string>& keeping);
std::string realPath(const std::string& path);
std::optional<std::string> problem(const std::string& path);

// Forgets the values fixed on first use and the grants of this run.
void resetForTesting();

}  // namespace tdx::app::FolderAccess
