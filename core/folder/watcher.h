// Watcher: a folder task's file-system watcher. One inotify instance with a
// watch per directory of the folder, read by a task of its own; an eventfd
// polled beside it ends the task. Owned by the folder task, which adds
// directories from its scans.
//
// The core's own changes (a received file renamed into place, a directory
// made or removed for a peer, a file moved to the trash) are told to the
// watcher before they are made, and their events are taken off that list
// instead of asking for a scan: the index already holds them, and a folder
// of many files would otherwise be walked once per burst of arrivals. Any
// other event, a user's change among them, still asks for a scan.
//
// Any thread may call add, expect and withdraw; the callbacks run on the
// watcher's own task.
#pragma once
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/folder/folder.h"
#include "core/kit/error.h"
#include "core/kit/fsx.h"
#include "core/kit/task.h"

namespace tdx {

// A change the core makes in its folder, told to the watcher before it is
// made so that its event asks for no scan.
enum class OwnChange : char { Placed = 'p', MadeDir = 'd', Removed = 'r' };

class Watcher {
 public:
  static Result<std::unique_ptr<Watcher>> open(std::function<void()> onEvent, std::function<void()> onOverflow) {
    UniqueFd ino(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!ino) return fail(Error::sys("inotify", errno));
    UniqueFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wake) return fail(Error::sys("eventfd", errno));
    auto w = std::unique_ptr<Watcher>(new Watcher(std::move(ino), std::move(wake), std::move(onEvent),
                                                  std::move(onOverflow)));
    w->task_.start("folder-watch", [p = w.get()] { p->loop(); });
    return w;
  }

  ~Watcher() {
    uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    task_.join();
  }

  // Adding a directory twice keeps its one watch; a failure (the limit of
  // watches, say) only costs the quick reaction there. rel is the
  // directory's relative path, "" for the folder itself.
  void add(const std::string& dir, const std::string& rel) {
    int wd = ::inotify_add_watch(ino_.get(), dir.c_str(),
                                 IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW);
    if (wd < 0) return;
    std::lock_guard lk(mu_);
    if (rel.empty()) rootWd_ = wd;
    dirs_[rel] = wd;
  }

  // Notes a change the core is about to make to name in the directory rel;
  // false when that directory has no watch (then no event comes either).
  bool expect(const std::string& rel, const std::string& name, OwnChange kind) {
    std::lock_guard lk(mu_);
    auto d = dirs_.find(rel);
    if (d == dirs_.end()) return false;
    // Events lost on the way leave entries behind; past this many the list
    // starts again, and the next events of the core's own changes ask for a
    // scan, as any event did before.
    if (own_.size() >= kMaxOwn) own_.clear();
    ++own_[key(d->second, name, kind)];
    return true;
  }

  // Takes back an expectation whose change was not made after all.
  void withdraw(const std::string& rel, const std::string& name, OwnChange kind) {
    std::lock_guard lk(mu_);
    auto d = dirs_.find(rel);
    if (d != dirs_.end()) takeLocked(key(d->second, name, kind));
  }

 private:
  static constexpr size_t kMaxOwn = 1 << 16;

  Watcher(UniqueFd ino, UniqueFd wake, std::function<void()> onEvent, std::function<void()> onOverflow)
      : ino_(std::move(ino)), wake_(std::move(wake)), onEvent_(std::move(onEvent)), onOverflow_(std::move(onOverflow)) {}

  static std::string key(int wd, std::string_view name, OwnChange kind) {
    std::string k = std::to_string(wd);
    k += char(kind);
    k += name;
    return k;
  }

  bool takeLocked(const std::string& k) {
    auto it = own_.find(k);
    if (it == own_.end()) return false;
    if (--it->second == 0) own_.erase(it);
    return true;
  }

  // Whether ev is one the core announced, or one that says nothing a scan
  // must look at; takes the announced ones off the list.
  bool ownOrQuiet(const struct inotify_event& ev) {
    if (ev.len && tempName(ev.name)) return true;  // the core's own temporary files
    std::lock_guard lk(mu_);
    if (!ev.len) {
      if (ev.mask & IN_IGNORED) std::erase_if(dirs_, [&](const auto& d) { return d.second == ev.wd; });
      // A directory below the folder that goes away is reported by its
      // parent's watch as well; only the folder itself has no parent here.
      return ev.wd != rootWd_ && (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED));
    }
    std::string_view name(ev.name);
    if ((ev.mask & IN_MOVED_TO) && !(ev.mask & IN_ISDIR)) return takeLocked(key(ev.wd, name, OwnChange::Placed));
    if ((ev.mask & IN_CREATE) && (ev.mask & IN_ISDIR)) return takeLocked(key(ev.wd, name, OwnChange::MadeDir));
    if (ev.mask & (IN_MOVED_FROM | IN_DELETE)) return takeLocked(key(ev.wd, name, OwnChange::Removed));
    return false;
  }

  void loop() {
    alignas(struct inotify_event) char buf[16384];
    for (;;) {
      struct pollfd fds[2] = {{ino_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      if (fds[0].revents & (POLLERR | POLLNVAL)) return;
      bool event = false, overflow = false;
      for (;;) {
        ssize_t n = ::read(ino_.get(), buf, sizeof buf);
        if (n <= 0) break;
        for (char* p = buf; p < buf + n;) {
          auto* ev = reinterpret_cast<struct inotify_event*>(p);
          p += sizeof(struct inotify_event) + ev->len;
          if (ev->mask & IN_Q_OVERFLOW) overflow = true;
          else if (!ownOrQuiet(*ev)) event = true;
        }
      }
      if (overflow) {
        // What was lost may hold the events of the changes still listed.
        std::lock_guard lk(mu_);
        own_.clear();
      }
      if (overflow) onOverflow_();
      if (event) onEvent_();
    }
  }

  UniqueFd ino_;
  UniqueFd wake_;
  std::function<void()> onEvent_;
  std::function<void()> onOverflow_;
  std::mutex mu_;  // guards the fields below: the folder task and the core's changes add, this task reads
  std::unordered_map<std::string, int> dirs_;  // relative path of a watched directory -> its watch
  int rootWd_ = -1;
  std::unordered_map<std::string, int> own_;  // watch, kind and name of the core's changes -> how many
  Task task_;
};

}  // namespace tdx
