// Work handed from one thread to another through Qt: a queued call to an
// object's thread, a task for a thread pool, a pool waited for.
//
// Qt's own locks are futexes of its own and its thread pools and event
// queues are compiled without the race checker, so where Qt carries our work
// across threads the checker cannot see that everything the sending side
// did happens before the work runs. These helpers tell it, at the one place
// each hand-off is made; without the checker the marks compile to nothing
// and the helpers are plain calls of Qt.
#pragma once

#include <QMetaObject>
#include <QObject>
#include <QThreadPool>
#include <optional>
#include <type_traits>
#include <utility>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace tdx::app {

// What this thread did so far happens before whatever follows a takeOver()
// of the same address on another thread.
inline void handOver([[maybe_unused]] const void* at) noexcept {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(const_cast<void*>(at));
#endif
}
inline void takeOver([[maybe_unused]] const void* at) noexcept {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(const_cast<void*>(at));
#endif
}

// A callable on its way to another thread. Qt copies or moves it to where
// it keeps it until the call; that last copy marks the hand-over at its own
// address, and the call (or the end of a call that never came) takes it
// over, so the callable's captures and all that the sender did before are
// seen in order by the thread that runs it. The call hands it back, as Qt
// may drop its last reference (and so destroy the captures) on the sending
// thread after the call.
template <class F>
class Carried {
 public:
  explicit Carried(F f) : f_(std::move(f)) { handOver(this); }
  Carried(const Carried& other) : f_(other.f_) { handOver(this); }
  Carried(Carried&& other) noexcept(std::is_nothrow_move_constructible_v<F>) : f_(std::move(other.f_)) {
    handOver(this);
  }
  Carried& operator=(const Carried&) = delete;
  Carried& operator=(Carried&&) = delete;
  ~Carried() { takeOver(this); }

  decltype(auto) operator()() {
    takeOver(this);
    struct Back {
      Carried* self;
      ~Back() { handOver(self); }
    } back{this};
    return f_();
  }

 private:
  F f_;
};

// Runs `f` on `context`'s thread from its event loop; it never runs once
// `context` is gone.
template <class F>
void postTo(QObject* context, F f) {
  QMetaObject::invokeMethod(context, Carried<F>(std::move(f)), Qt::QueuedConnection);
}

// Runs `f` at once when this is `context`'s thread, else as postTo().
template <class F>
void callOn(QObject* context, F f) {
  QMetaObject::invokeMethod(context, Carried<F>(std::move(f)), Qt::AutoConnection);
}

// A thread pool whose tasks see what their starter did before, and whose
// waiter sees all that the finished tasks did. It waits for its tasks when
// it goes.
class WorkPool {
 public:
  WorkPool() = default;
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;
  ~WorkPool() { waitForDone(); }

  template <class F>
  void start(F f) {
    pool_.start(Carried([this, f = std::optional<F>(std::move(f))]() mutable {
      (*f)();
      // What the task held goes before the waiter may look.
      f.reset();
      handOver(this);
    }));
  }
  void waitForDone() {
    pool_.waitForDone();
    takeOver(this);
  }
  QThreadPool& pool() { return pool_; }

 private:
  QThreadPool pool_;
};

}  // namespace tdx::app
