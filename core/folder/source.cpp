// The registry of sources. A folder's items live in source_items.cpp, its
// scan with the scanner, a received item with the arrivals and serving an
// item with the sync server.
#include "core/folder/source.h"

#include <map>
#include <mutex>

namespace tdx {

namespace {

std::mutex sourcesMu;  // guards sources
std::map<std::string, std::shared_ptr<Source>, std::less<>>& sources() {
  static auto* m = new std::map<std::string, std::shared_ptr<Source>, std::less<>>();  // lives for the process
  return *m;
}

}  // namespace

bool IsSourcePath(std::string_view path) { return path.starts_with(kSourcePrefix); }

std::shared_ptr<Source> sourceFor(std::string_view folderPath) {
  if (folderPath.size() < kSourcePrefix.size() || !IsSourcePath(folderPath)) return nullptr;
  std::lock_guard lk(sourcesMu);
  auto it = sources().find(folderPath.substr(kSourcePrefix.size()));
  return it == sources().end() ? nullptr : it->second;
}

namespace testing {
void registerSource(const std::string& name, std::shared_ptr<Source> src) {
  std::lock_guard lk(sourcesMu);
  if (src) sources()[name] = std::move(src);
  else sources().erase(name);
}
}  // namespace testing

}  // namespace tdx
