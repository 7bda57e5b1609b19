/*
 * Runs caller-supplied bodies on named threads and logs an exception that escapes one. Task and
 * TaskGroup threads both go through nameThread and then runGuarded. A group's thread flags itself
 * done under the group's mutex as its last step; a later spawn moves flagged items out and joins
 * them, and joinAll takes the rest.
 */
#include "core/kit/task.h"

#include <pthread.h>

#include <exception>

#include "core/kit/log.h"
#include "core/kit/platform.h"

namespace tdx {

// An exception leaving a std::thread's function would end the process through std::terminate.
void runGuarded(const std::string& name, const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    logLine("task {}: {}", name, e.what());
  } catch (...) {
    logLine("task {}: unknown fault", name);
  }
}

static void nameThread(const std::string& name) {
  // The kernel keeps at most 15 bytes of a thread name.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  ensureSignalStack();
}

void Task::start(std::string name, std::function<void()> body) {
  join();
  thread_ = std::thread([name = std::move(name), body = std::move(body)] {
    nameThread(name);
    runGuarded(name, body);
  });
}

void Task::join() {
  if (!thread_.joinable()) return;
  // std::thread cannot join itself. The thread stays joinable, so the owner still has to join it
  // later.
  if (thread_.get_id() == std::this_thread::get_id()) return;
  thread_.join();
}

void TaskGroup::spawn(std::string name, std::function<void()> body) {
  // Joined below, once mu_ is released. Only flagged threads land here, so those joins wait for no
  // body.
  std::list<Item> finished;
  {
    std::lock_guard lk(mu_);
    reapLocked(finished);
    auto done = std::make_shared<bool>(false);
    auto* mu = &mu_;
    items_.push_back(Item{std::thread([name = std::move(name), body = std::move(body), done, mu] {
                            nameThread(name);
                            runGuarded(name, body);
                            // reapLocked reads the flag under the same mutex. The thread holds a
                            // raw pointer to it, so the group must outlive the thread.
                            std::lock_guard lk(*mu);
                            *done = true;
                          }),
                          done});
  }
  for (auto& it : finished) it.thread.join();
}

void TaskGroup::reapLocked(std::list<Item>& finished) {
  for (auto it = items_.begin(); it != items_.end();) {
    if (*it->done) {
      // After the splice, it belongs to finished, so the next position is taken first.
      auto next = std::next(it);
      finished.splice(finished.end(), items_, it);
      it = next;
    } else {
      ++it;
    }
  }
}

void TaskGroup::joinAll() {
  // A member stopping its own group cannot join itself: it stays in the group
  // for the owner's final joinAll.
  std::list<Item> self;
  // Tasks may spawn more while being joined, hence the repeat until items_ is empty. The joins run
  // without mu_, which each thread needs in order to finish.
  for (;;) {
    std::list<Item> all;
    {
      std::lock_guard lk(mu_);
      all.swap(items_);
    }
    if (all.empty()) break;
    for (auto it = all.begin(); it != all.end();) {
      auto next = std::next(it);
      if (it->thread.get_id() == std::this_thread::get_id())
        self.splice(self.end(), all, it);
      else
        it->thread.join();
      it = next;
    }
  }
  std::lock_guard lk(mu_);
  items_.splice(items_.end(), self);
}

size_t TaskGroup::size() const {
  std::lock_guard lk(mu_);
  // Counts finished tasks not yet reaped, but not those joinAll has taken out.
  return items_.size();
}

}  // namespace tdx
