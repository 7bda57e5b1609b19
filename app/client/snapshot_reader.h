// Reads the core's snapshots one after another. A snapshot repeats every
// folder and computer each time while a sync usually changes one of them:
// the reader decodes a folder or a computer only when its text differs from
// the one it read last time, and the rest of the snapshot as usual. What it
// gives, errors included, is what Core::decodeReply gives for the same text.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/client/records.h"

namespace tdx::app {

class SnapshotReader {
 public:
  CoreResult<Snapshot> read(const std::string& text);

 private:
  std::optional<Snapshot> readByParts(const std::string& text);

  // The elements of the last reading, in order, each with the text it was
  // read from; shared, so that keeping one for the next reading copies nothing.
  template <class R>
  using Kept = std::vector<std::shared_ptr<const std::pair<std::string, R>>>;
  Kept<Folder> folders_;
  Kept<Device> devices_;
};

}  // namespace tdx::app
