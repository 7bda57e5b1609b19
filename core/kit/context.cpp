#include "core/kit/context.h"

#include <mutex>

#include "core/kit/timer.h"

namespace tdx {

struct Context::State {
  Signal done;
  mutable std::mutex mu;  // guards err
  Error err;
  Mono deadline = kNoDeadline;
  std::shared_ptr<State> parent;
  int parentKey = 0;
  TimerService::Id timer = 0;

  void finish(Error e) {
    {
      std::lock_guard lk(mu);
      if (!err.text().empty()) return;
      err = std::move(e);
    }
    done.close();
  }
  // A wait that ends at the deadline can run ahead of the deadline's timer:
  // the deadline itself decides, so such a caller never sees an empty error.
  // Only the timer closes the signal, so no cancel hook runs in a caller
  // that may hold its own locks.
  bool due() const { return deadline != kNoDeadline && Clock::real().mono() >= deadline; }
  Error errCopy() const {
    std::lock_guard lk(mu);
    return err;
  }
  ~State() {
    if (timer) TimerService::shared().cancel(timer);
    if (parent && parentKey) parent->done.removeOnClose(parentKey);
  }
};

Context::Context() : s_(std::make_shared<State>()) {}

Context Context::child(Mono deadline) const {
  auto st = std::make_shared<State>();
  st->deadline = std::min(deadline, s_->deadline);
  st->parent = s_;
  std::weak_ptr<State> weak = st;
  State* parent = s_.get();
  st->parentKey = s_->done.onClose([weak, parent] {
    if (auto c = weak.lock()) c->finish(parent->errCopy());
  });
  if (st->deadline != kNoDeadline && st->deadline != s_->deadline) {
    Dur left = st->deadline - Clock::real().mono();
    st->timer = TimerService::shared().after(left, [weak] {
      if (auto c = weak.lock()) c->finish(Error("context deadline exceeded", Kind::Timeout));
    });
  }
  return Context(st);
}

Context Context::withCancel() const { return child(kNoDeadline); }
Context Context::withDeadline(Mono t) const { return child(t); }
Context Context::withTimeout(Dur d) const { return child(Clock::real().deadlineAfter(d)); }

void Context::cancel() const { s_->finish(Error("context canceled", Kind::Cancelled)); }
bool Context::done() const { return s_->done.closed() || s_->due(); }
Error Context::err() const {
  Error e = s_->errCopy();
  if (e.text().empty() && s_->due()) return Error("context deadline exceeded", Kind::Timeout);
  return e;
}
Mono Context::deadline() const { return s_->deadline; }
Signal& Context::doneSignal() const { return s_->done; }
bool Context::waitFor(Dur d) const { return s_->done.waitFor(d); }
int Context::onCancel(std::function<void()> fn) const { return s_->done.onClose(std::move(fn)); }
void Context::removeOnCancel(int key) const { s_->done.removeOnClose(key); }

}  // namespace tdx
