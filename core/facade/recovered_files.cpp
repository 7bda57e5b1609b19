/*
 * Carries list, restore and delete calls to the trash functions, giving them the shared count and,
 * for list and restore, the folders configured at that moment.
 */
#include "core/facade/recovered_files.h"

namespace tdx {

RecoveredFiles::RecoveredFiles(std::string dataDir, Engine& eng, std::shared_ptr<TrashCount> count,
                               std::function<void()> changed)
    : dataDir_(std::move(dataDir)), eng_(eng), count_(std::move(count)), changed_(std::move(changed)) {}

std::vector<Folder> RecoveredFiles::folders() const {
  // The lambda returns a copy, so the caller's list does not refer into the live config.
  return eng_.withConfig([](Config& c) { return c.folders; });
}

std::vector<RecoveredFile> RecoveredFiles::list() const { return Recovered(dataDir_, folders(), {}, count_.get()); }

Result<std::string> RecoveredFiles::restore(const std::string& trashPath) {
  auto restored = RestoreRecovered(dataDir_, folders(), trashPath, eng_.Folders(), count_.get());
  if (restored) changed_();
  return restored;
}

Status RecoveredFiles::remove(const std::string& path) {
  Status deleted = DeleteRecovered(dataDir_, path, count_.get());
  // Unlike restore, this tells the host after a failed delete too.
  changed_();
  return deleted;
}

}  // namespace tdx
