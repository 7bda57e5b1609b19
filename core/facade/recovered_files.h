// RecoveredFiles: what the host lists, restores and deletes of the trash of
// one data directory. A restore goes back into the folder synced now, and
// every change moves the count the snapshot shows and tells the host.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/folder/recovered.h"
#include "core/kit/error.h"
#include "core/sync/engine.h"

namespace tdx {

class RecoveredFiles {
 public:
  // changed posts a change to the host.
  RecoveredFiles(std::string dataDir, Engine& eng, std::shared_ptr<TrashCount> count,
                 std::function<void()> changed);

  std::vector<RecoveredFile> list() const;
  // The path the file took back in its folder.
  Result<std::string> restore(const std::string& trashPath);
  Status remove(const std::string& path);

 private:
  std::vector<Folder> folders() const;

  std::string dataDir_;
  Engine& eng_;
  std::shared_ptr<TrashCount> count_;
  std::function<void()> changed_;
};

}  // namespace tdx
