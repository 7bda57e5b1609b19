// Task: a named thread with an owner. The owner joins it (the destructor
// does, at the latest), so no thread outlives the object that started it.
// A task's body never lets an exception escape: it is logged and the task ends.
#pragma once
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tdx {

class Task {
 public:
  Task() = default;
  Task(std::string name, std::function<void()> body) { start(std::move(name), std::move(body)); }
  ~Task() { join(); }
  Task(Task&&) = delete;
  Task& operator=(Task&&) = delete;

  void start(std::string name, std::function<void()> body);
  // Waits for the body to end; a task joining itself is a no-op.
  void join();
  bool started() const { return thread_.joinable(); }

 private:
  std::thread thread_;
};

// A set of tasks with one owner, for work that starts tasks as it goes (one
// per link, per stream, per change notice). Finished tasks are reaped as new
// ones start; joinAll waits for every task, including those started meanwhile.
class TaskGroup {
 public:
  ~TaskGroup() { joinAll(); }
  void spawn(std::string name, std::function<void()> body);
  void joinAll();
  size_t size() const;

 private:
  struct Item {
    std::thread thread;
    std::shared_ptr<bool> done;
  };
  void reapLocked(std::list<Item>& finished);
  mutable std::mutex mu_;  // guards items_
  std::list<Item> items_;
};

// Runs body, logging an escaping exception as "task NAME: what".
void runGuarded(const std::string& name, const std::function<void()>& body);

}  // namespace tdx
