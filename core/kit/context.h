// Context: cancellation with an optional deadline, passed down to blocking
// work. Children end with their parent; a blocking call registers onCancel
// (closing its socket, say) so that cancel reaches it at once.
#pragma once
#include <functional>
#include <memory>

#include "core/kit/clock.h"
#include "core/kit/error.h"
#include "core/kit/signal.h"

namespace tdx {

class Context {
 public:
  // A context that is never cancelled.
  Context();
  static Context background() { return Context(); }

  Context withCancel() const;
  Context withDeadline(Mono t) const;
  Context withTimeout(Dur d) const;

  void cancel() const;
  bool done() const;
  // "context canceled" (Kind::Cancelled) or "context deadline exceeded"
  // (Kind::Timeout) once done; an empty error before.
  Error err() const;
  Mono deadline() const;
  Signal& doneSignal() const;
  // Waits until done or the duration passes; true when done.
  bool waitFor(Dur d) const;

  int onCancel(std::function<void()> fn) const;
  void removeOnCancel(int key) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  Context child(Mono deadline) const;
  std::shared_ptr<State> s_;
};

}  // namespace tdx
