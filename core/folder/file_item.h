// FileItem: one row of a folder listing, and the listing's JSON text.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace tdx {

// One row of a folder listing: a file, or a directory with what lies beneath it.
struct FileItem {
  std::string name;
  std::string rel;
  bool dir = false;
  int64_t size = 0;
  int64_t mtime = 0;
  bool here = true;
  bool pinned = false;
  int64_t files = 0;
  int64_t away = 0;

  // Compact JSON, keys in record order, empty ones left out (here always written).
  void appendJson(std::string& out) const;
};
std::string encodeFileItems(const std::vector<FileItem>& items);

}  // namespace tdx
