// Waiting on the main thread for a completion handed to someone else (a
// pointer's glide, a grab, a recorder's stop) while the event loop runs, up
// to a limit.
//
// The completion given out holds the waiter only weakly: once wait() has
// returned, or the LoopWait is gone, a late call finds nothing and does
// nothing, so the holder may call it whenever it likes. Main thread only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <QEventLoop>
#include <QTimer>

namespace tdx::app {

template <class T = bool>
class LoopWait {
 public:
  // The completion to hand out. Its first call counts; later ones do nothing.
  std::function<void(T)> finisher() {
    return [weak = std::weak_ptr<State>(state_)](T value) {
      auto state = weak.lock();
      if (!state || state->value) return;
      state->value = std::move(value);
      if (state->loop) state->loop->quit();
    };
  }

  // Runs the event loop until the completion came or the limit ended, and
  // gives the completion's value, if it came. A completion that comes
  // after this returned is dropped.
  std::optional<T> wait(std::chrono::milliseconds limit) {
    if (!state_->value) {
      QEventLoop loop;
      QTimer timer;
      timer.setSingleShot(true);
      QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
      timer.start(limit);
      state_->loop = &loop;
      loop.exec();
      state_->loop = nullptr;
    }
    std::optional<T> value = std::move(state_->value);
    state_ = std::make_shared<State>();  // what the finishers given out reach goes
    return value;
  }

 private:
  struct State {
    QEventLoop* loop = nullptr;
    std::optional<T> value;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace tdx::app
