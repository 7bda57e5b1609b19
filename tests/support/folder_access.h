// What tests reach of a folder beyond what the engine and its peers use.
#pragma once
#include <mutex>

#include "core/folder/folder.h"
#include "core/folder/folder_index.h"

namespace tdx::test {

class FolderAccess {
 public:
  explicit FolderAccess(const FolderState& f) : f_(f) {}

  // Whether changes of the index are not yet durable.
  bool dirty() const {
    std::lock_guard lk(f_.mu_);
    return f_.index_->dirty();
  }

 private:
  const FolderState& f_;
};

inline FolderAccess inside(const FolderState& f) { return FolderAccess(f); }

}  // namespace tdx::test
