// SourceItems: what a source folder's collection holds as its latest
// listing gave it, and the source itself. The scan takes each listing in,
// a look at a path reads it, and a received item is staged beside the data
// before the source takes it.
//
// Owned by FolderDisk, one per folder (empty and without a source for a
// folder on disk). The items are the owner's locked state: every method but
// source() and stage() REQUIRES: the folder's lock.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/folder/arrival.h"
#include "core/kit/error.h"

namespace tdx {

class Source;  // source.h

// One item of a source folder's collection.
struct SourceItem {
  std::string rel;  // "/"-separated relative path
  int64_t size = 0;
  int64_t mtime = 0;  // nanoseconds since the Unix epoch
};

// "this folder's source isn't available in this app"
const Error& errNoSource();

class SourceItems {
 public:
  // folderPath: the folder's path; a source folder's is "source:" and a name.
  explicit SourceItems(std::string folderPath) : path_(std::move(folderPath)) {}
  SourceItems(const SourceItems&) = delete;
  SourceItems& operator=(const SourceItems&) = delete;

  // The source registered under the folder's name; none for a folder on
  // disk, or when this app registered no such source.
  std::shared_ptr<Source> source() const;

  // Takes a listing as the collection's items: paths that are not safe or
  // that the scan never indexes are left out.
  void take(const std::vector<SourceItem>& listed);
  const std::map<std::string, SourceItem>& items() const { return items_; }
  // The item at rel, or none.
  const SourceItem* find(const std::string& rel) const;
  // What the source took or removed, until its next listing says more.
  void put(const SourceItem& item) { items_[item.rel] = item; }
  void erase(const std::string& rel) { items_.erase(rel); }

  // size bytes from bytes into a new file in dir (made when missing) whose
  // name keeps rel's plain extension, so that the source can tell the kind
  // of file; returns its path. The caller removes it; a failed stage leaves
  // nothing behind.
  static Result<std::string> stage(const std::string& dir, const std::string& rel, const ByteSource& bytes,
                                   int64_t size);

 private:
  const std::string path_;
  std::map<std::string, SourceItem> items_;
};

}  // namespace tdx
