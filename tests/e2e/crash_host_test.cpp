// Crashes, hangs and the relaunch of a real host process (tdxhost), so that
// nothing here kills or replaces the test runner. The runner makes itself the
// reaper of orphans to see the relaunched copy.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/facade/crash.h"
#include "core/facade/watchdog.h"
#include "core/kit/json.h"
#include "tests/support/testutil.h"

// Runs tdxhost with options that make it fault, panic or hang, then judges it by what it leaves
// behind: exit status, crash folder, restart record, log and redirected output. A CrashingHost is
// the process under test; its ended() looks without reaping, so the process number stays taken
// until reap() or the destructor. Further questions go down the held standard input with send, or
// to a separate short-lived host on the same data directory through callHost. That second route
// stands for the next open, which turns leftovers of a dead run into reports and notices.
extern char** environ;

using namespace tdx;
using test::TempDir;

namespace {

const std::string kHost = std::string(TDX_BINARY_DIR) + "/tdxhost";

// This process's environment with the sanitizers kept out of a fault's way,
// so that a host's fault runs its own handler to the end, as for a user.
std::vector<std::string> hostEnvironment() {
  std::vector<std::string> env;
  bool asan = false, tsan = false;
  for (char** e = environ; *e; ++e) {
    std::string v = *e;
    bool a = v.starts_with("ASAN_OPTIONS="), t = v.starts_with("TSAN_OPTIONS=");
    // The sanitizers let a later option override an earlier one, so appending keeps the caller's
    // other options: "ASAN_OPTIONS=x=1" becomes "ASAN_OPTIONS=x=1:handle_segv=0".
    if (a || t) v += ":handle_segv=0";
    asan = asan || a;
    tsan = tsan || t;
    env.push_back(v);
  }
  if (!asan) env.push_back("ASAN_OPTIONS=handle_segv=0");
  if (!tsan) env.push_back("TSAN_OPTIONS=handle_segv=0");
  return env;
}

// A tdxhost in run mode whose standard input the test holds.
struct CrashingHost {
  // Positive only while there is a process to wait for; -1 before the spawn and after reap().
  pid_t pid = -1;
  // The write end of the host's standard input, or -1 once closed, so that the destructor never
  // closes a number that may have been handed out again.
  int in = -1;
  std::string out, err;

  // The folder logs must exist already, as the child creates its two output files there. The
  // options keep their order on the command line, which the hang test compares word for word.
  CrashingHost(const std::string& dir, const std::vector<std::string>& opts, const std::string& logs) {
    out = logs + "/out";
    err = logs + "/err";
    std::vector<std::string> args{kHost, "--data", dir};
    for (const auto& o : opts) {
      args.push_back("--opt");
      args.push_back(o);
    }
    args.push_back("run");
    int p[2];
    // Close-on-exec keeps the write end out of the host. If the host held a copy, closing ours
    // would never show it the end of its input. The duplicate made on descriptor 0 does not carry
    // the flag.
    EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv;
    // These pointers reach into args, so args must not change from here until the spawn returns;
    // the same holds for env and envp below.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = hostEnvironment();
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid, kHost.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(p[0]);
    in = p[1];
  }
  // A waitpid result of 0 means the host still runs, so it is killed and then reaped; one that has
  // ended is reaped by that first call. After reap() the pid is -1 and nothing is waited for.
  ~CrashingHost() {
    if (in >= 0) close(in);
    if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  // One request is one line. A failed assertion leaves only this function, and the calling test
  // carries on.
  void send(const std::string& line) { ASSERT_EQ(write(in, (line + "\n").data(), line.size() + 1), ssize_t(line.size() + 1)); }
  void closeInput() {
    close(in);
    in = -1;
  }
  // The exit status once the process ended (within the limit), without reaping it.
  std::optional<siginfo_t> ended(Dur limit = 60s) {
    siginfo_t info{};
    bool done = test::eventually(
        [&] {
          // With WNOHANG, waitid also returns 0 when nothing has ended yet; only a filled-in
          // si_pid tells the two apart, so it is cleared before each look.
          info.si_pid = 0;
          return waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
        },
        limit);
    if (!done) return std::nullopt;
    return info;
  }
  // Blocks until the process is gone. Copy pid first if it is needed later.
  void reap() {
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

// One host call on a data directory; the reply line.
std::string callHost(const std::string& dir, const std::string& method) {
  // The line goes through a shell, so dir must not hold a single quote. Errors are dropped to keep
  // them out of the reply.
  std::string cmd = kHost + " --data '" + dir + "' --opt no_listen=true call " + method + " 2>/dev/null";
  FILE* f = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  pclose(f);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Matches part against the file name alone, so a directory name cannot match by chance.
std::vector<std::string> reportsOf(const std::string& dir, const std::string& part) {
  std::vector<std::string> out;
  for (const auto& p : crashReports(CrashFolder(dir)))
    if (baseName(p).find(part) != std::string::npos) out.push_back(p);
  return out;
}

std::vector<pid_t> childrenOfMine() {
  std::vector<pid_t> out;
  DIR* d = opendir("/proc");
  while (dirent* e = readdir(d)) {
    // Names in /proc that are not numbers give 0 here and are skipped.
    pid_t p = atoi(e->d_name);
    if (p <= 0) continue;
    std::string stat = test::readText("/proc/" + std::string(e->d_name) + "/stat");
    // The command name stands in parentheses and may itself hold spaces or a ')'. Reading after
    // the last one is unambiguous: "12 (a) b) S 77" gives state S and parent 77.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state;
    if (sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == getpid()) out.push_back(p);
  }
  closedir(d);
  return out;
}

// Each argument ends in a zero byte, so "a\0b\0" gives {"a", "b"}. A process with no command line
// to show, such as a zombie, gives an empty list.
std::vector<std::string> cmdline(pid_t p) {
  std::vector<std::string> out;
  std::string t = test::readText("/proc/" + std::to_string(p) + "/cmdline");
  for (size_t s = 0; s < t.size();) {
    size_t e = t.find('\0', s);
    out.push_back(t.substr(s, e - s));
    s = e + 1;
  }
  return out;
}

const std::string kCrashBody =
    "It stopped because of an error. Syncing carries on now that it has started again. If it keeps happening, "
    "contact support: the details are in Tandrelle\u2019s Logs folder, under crashes.";

}  // namespace

// Three hosts per case: the first dies and leaves a pending file, the second turns it into a
// report and tells of it, the third has nothing left to tell.
TEST(CrashHost, FaultAndPanicBecomeOneReportAtTheNextOpen) {
  struct Case {
    const char* hook;
    const char* message;
  } cases[] = {{"fault", "fatal error: signal 11 (SIGSEGV: segmentation violation) at address 0x"},
               {"panic", "panic: TANDRELLE_CRASH_TEST=panic"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hook);
    TempDir d, logs;
    std::string dir = d.sub("data");
    pid_t pid;
    {
      CrashingHost h(dir, {"no_listen=true", "version=4.5", std::string("crash_test=") + c.hook}, logs.path());
      // Kept apart because reap() resets h.pid, and the pending file is named after this number.
      pid = h.pid;
      auto info = h.ended();
      ASSERT_TRUE(info);
      // Death by the signal itself, with or without a core dump, not an exit code of the handler's
      // choosing.
      EXPECT_TRUE(info->si_code == CLD_KILLED || info->si_code == CLD_DUMPED) << info->si_code;
      h.reap();
      EXPECT_NE(test::readText(h.err).find(c.message), std::string::npos) << test::readText(h.err);
    }
    std::string pending = CrashFolder(dir) + "/.pending-app-" + std::to_string(pid) + ".txt";
    ASSERT_NE(test::readText(pending).find(c.message), std::string::npos);

    auto notice = parseJson(callHost(dir, "crash_new"));
    ASSERT_TRUE(notice);
    Json r = (*notice)["result"];
    EXPECT_EQ(r["count"], 1);
    EXPECT_EQ(r["title"], "Tandrelle closed unexpectedly");
    EXPECT_EQ(r["body"], kCrashBody);
    EXPECT_EQ(r["folder"], CrashFolder(dir));
    auto again = parseJson(callHost(dir, "crash_new"));
    EXPECT_EQ((*again)["result"]["count"], 0);
    EXPECT_EQ((*again)["result"]["title"], "");

    auto reps = reportsOf(dir, "-app-crash");
    ASSERT_EQ(reps.size(), 1u);
    EXPECT_TRUE(reps[0].ends_with(".seen.txt"));
    std::string text = test::readText(reps[0]);
    // callHost passes no version option, so 4.5 here can only come from the run that crashed.
    EXPECT_TRUE(text.starts_with("Tandrelle 4.5 (linux " + std::string(buildArch()) +
                                 ", app)\nWhat: the core stopped with an error\nWhen: "));
    EXPECT_EQ(text.find("when this run started"), std::string::npos);
    EXPECT_NE(text.find(c.message), std::string::npos);
    EXPECT_NE(text.find("  #0 0x"), std::string::npos) << text;
    EXPECT_NE(text.find("\"crash-test\""), std::string::npos) << text;  // the faulting task's name
    // Frames and names only: the device's seed is nowhere in the report.
    std::string key = test::readText(dir + "/device.key");
    ASSERT_TRUE(key.starts_with("plain1:"));
    // The prefix checked above is 7 characters long, so this searches for the first 20 characters
    // after it.
    EXPECT_EQ(text.find(key.substr(7, 20)), std::string::npos);
    struct stat st{};
    EXPECT_NE(stat(pending.c_str(), &st), 0);
  }
}

TEST(CrashHost, AHangIsReportedAndTheHostStartsAgain) {
  // Must come before the hang: without it the orphaned copy would pass to another reaper, and
  // neither childrenOfMine nor the waitpid below would find it.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  TempDir d, logs;
  std::string dir = d.sub("data");
  CrashingHost h(dir, {"no_listen=true", "crash_test=hang", "watchdog_secs=2"}, logs.path());
  auto info = h.ended();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->si_code, CLD_EXITED);
  EXPECT_EQ(info->si_status, 70);
  // The new copy waits for the old one to be gone; it is this runner's child now.
  pid_t copy = 0;
  ASSERT_TRUE(test::eventually([&] {
    // The old host is still listed, being ended but not reaped, hence the comparison with h.pid.
    for (pid_t p : childrenOfMine())
      if (p != h.pid) copy = p;
    return copy != 0 && !cmdline(copy).empty();
  }));
  auto args = cmdline(copy);
  ASSERT_GE(args.size(), 2u);
  EXPECT_EQ(args[args.size() - 2], "--after-pid");
  EXPECT_EQ(args.back(), std::to_string(h.pid));
  // Leaves out the program name and the two arguments just checked; the rest must equal the first
  // start's.
  EXPECT_EQ(std::vector<std::string>(args.begin() + 1, args.end() - 2),
            (std::vector<std::string>{"--data", dir, "--opt", "no_listen=true", "--opt", "crash_test=hang", "--opt",
                                      "watchdog_secs=2", "run"}));
  // Not earlier, since the checks above still need h.pid.
  h.reap();
  // It took over the pipe: it answers a request sent on it, and ends when
  // the pipe does (before its own hang comes round).
  h.send("apple_nonce");
  EXPECT_TRUE(test::eventually([&] { return test::readText(h.out).find(R"("nonce")") != std::string::npos; }))
      << test::readText(h.out);
  h.closeInput();
  int status = 0;
  ASSERT_EQ(waitpid(copy, &status, 0), copy);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  auto hangs = reportsOf(dir, "-app-hang");
  ASSERT_EQ(hangs.size(), 1u);
  std::string text = test::readText(hangs[0]);
  EXPECT_NE(text.find("); Tandrelle started again\n"), std::string::npos) << text;
  EXPECT_NE(text.find("thread "), std::string::npos);
  EXPECT_TRUE(reportsOf(dir, "-app-crash").empty());  // the relaunch is no crash
  std::string log = test::readText(dir + "/tandrelle.log");
  EXPECT_NE(log.find("watchdog: the engine is stuck ("), std::string::npos);
  auto record = parseJson(test::readText(CrashFolder(dir) + "/.restarts.json"));
  ASSERT_TRUE(record && record->is_array());
  EXPECT_EQ(record->size(), 1u);

  auto notice = parseJson(callHost(dir, "crash_new"));
  EXPECT_EQ((*notice)["result"]["count"], 1);
  EXPECT_TRUE((*notice)["result"]["body"].get<std::string>().starts_with(
      "Syncing stopped responding, so Tandrelle was restarted. "));
}

TEST(CrashHost, AHangBeyondTheRationLeavesANoticeAndNoRelaunch) {
  TempDir d, logs;
  std::string dir = d.sub("data");
  std::string folder = CrashFolder(dir);
  ASSERT_TRUE(mkdirAll(folder));
  // Three restarts in the last minutes: this hang is the fourth.
  Wall now = Clock::real().now();
  test::writeText(folder + "/.restarts.json",
                  dumpJson(Json(std::vector<std::string>{rfc3339Local(now - 3min), rfc3339Local(now - 2min),
                                                         rfc3339Local(now - 1min)})));
  CrashingHost h(dir, {"no_listen=true", "crash_test=hang", "watchdog_secs=2"}, logs.path());
  ASSERT_TRUE(test::eventually([&] { return !reportsOf(dir, "-app-hang").empty(); }, 60s));
  std::string report = reportsOf(dir, "-app-hang")[0];
  ASSERT_TRUE(test::eventually(
      [&] { return test::readText(report).find("kept running without restarting") != std::string::npos; }));

  std::string expected =
      R"({"ok":true,"result":{"body":"Syncing stopped responding. It wasn’t restarted, as this happened several times. )"
      R"(Quit Tandrelle and start it again. If it keeps happening, contact support: the details are in Tandrelle’s Logs )"
      R"(folder, under crashes.","title":"Tandrelle stopped responding"}})";
  // The notice is stored just after the report is written.
  std::string reply;
  // Asks anew each round, so the output may hold empty replies from before the notice was stored.
  ASSERT_TRUE(test::eventually([&] {
    h.send("crash_live");
    std::string out = test::readText(h.out);
    return out.find(expected) != std::string::npos;
  }));
  h.send("crash_live");
  // The notice is given once, so an empty reply must follow it. With the notice at 300, a last
  // empty reply at 120 is an old one and does not count, while one at 520 does. The second
  // condition is needed because npos is greater than any position.
  ASSERT_TRUE(test::eventually([&] {
    std::string out = test::readText(h.out);
    return out.rfind(R"({"ok":true,"result":{"body":"","title":""}})") > out.find(expected) &&
           out.rfind(R"({"ok":true,"result":{"body":"","title":""}})") != std::string::npos;
  }));
  EXPECT_FALSE(test::readText(seenName(report)).empty());
  // The host still runs; closing gives the stuck lock back and ends it cleanly.
  h.closeInput();
  auto info = h.ended();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->si_code, CLD_EXITED);
  EXPECT_EQ(info->si_status, 0);
  auto record = parseJson(test::readText(folder + "/.restarts.json"));
  // Still the three written above: a restart that was refused is not recorded.
  EXPECT_EQ(record->size(), 3u);
}
