// Source folders: a synced folder whose files are a collection that a
// platform's application provides (a phone's camera roll, say) instead of a
// directory. The folder's path is "source:" and the name the source is
// registered under. This platform has no such collection, so the shipped
// core registers nothing; tests and the command-line host register their
// own through testing::registerSource.
//
// A Source is called from the folder task, from peer streams and from
// receiving tasks at the same time: implementations must allow that.
#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/folder/source_items.h"
#include "core/kit/error.h"
#include "core/kit/stream.h"

namespace tdx {

class Source {
 public:
  virtual ~Source() = default;
  // Every item of the collection.
  virtual Result<std::vector<SourceItem>> List() = 0;
  // A reader of the item's bytes (closed when it goes) and the item's size.
  struct Opened {
    std::unique_ptr<Reader> reader;
    int64_t size = 0;
  };
  virtual Result<Opened> Open(const std::string& rel) = 0;
  // Takes the bytes of the complete file at localPath during the call (the
  // file is deleted right after) as the item rel with that time.
  virtual Status Put(const std::string& rel, const std::string& localPath, int64_t mtime) = 0;
  virtual Status Remove(const std::string& rel) = 0;
};

constexpr std::string_view kSourcePrefix = "source:";
bool IsSourcePath(std::string_view path);
// The source registered under the name after "source:", or none.
std::shared_ptr<Source> sourceFor(std::string_view folderPath);

namespace testing {
// Registers (or with none, removes) a source under a name.
void registerSource(const std::string& name, std::shared_ptr<Source> src);
}  // namespace testing

}  // namespace tdx
