// CleanPath: a path the user gave, cleaned once where it enters the core
// and passed on as such, so that the rules it goes through (what may be
// synced, what conflicts, what it holds) compare one spelling of it and
// none cleans it again.
#pragma once
#include <string>
#include <string_view>

#include "core/kit/fsx.h"

namespace tdx {

class CleanPath {
 public:
  // An empty path stays empty: no choice is not the current directory.
  explicit CleanPath(std::string_view raw) : p_(raw.empty() ? std::string() : cleanPath(raw)) {}
  const std::string& str() const { return p_; }
  bool empty() const { return p_.empty(); }
  friend bool operator==(const CleanPath&, const CleanPath&) = default;

 private:
  std::string p_;
};

}  // namespace tdx
