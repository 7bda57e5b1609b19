// What tests reach of a facade beyond the host's side.
#pragma once
#include <string>

#include "core/facade/app.h"

namespace tdx::test {

class AppAccess {
 public:
  explicit AppAccess(App& a) : a_(a) {}

  // Posts a change to the host, as the engine does.
  void notify() { a_.notify(); }
  // The account token: the cached one, or a renewed one.
  Result<std::string> accountToken(const Context& ctx) { return a_.accountToken(ctx); }
  // How many cores of this process are started and not yet stopped, and the
  // most there ever were at once.
  static int running() { return App::Running(); }
  static int peakRunning() { return App::PeakRunning(); }

 private:
  App& a_;
};

inline AppAccess inside(App& a) { return AppAccess(a); }

}  // namespace tdx::test
