// tdxhost: a command-line host of the core. It reaches the core only through
// the five C functions, as the desktop application does.
//
//   tdxhost --data DIR [--opt KEY=VALUE]... [--stun HOST:PORT]... [--after-pid PID] call METHOD [KEY=VALUE]...
//   tdxhost --data DIR [--opt KEY=VALUE]... [--stun HOST:PORT]... [--after-pid PID] run
//
// "--after-pid PID" (anywhere) waits for that process to end before the core
// opens: a copy started again after a hang must not share the data directory
// with the stuck one. "--stun HOST:PORT" names a STUN server in place of the
// built-in ones (a lab's own).
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "cabi/tdx.h"
#include "core/kit/json.h"

namespace {

using nlohmann::json;

std::mutex outMu;  // one reply or notice per line, never interleaved

void printLine(const std::string& s) {
  std::lock_guard lk(outMu);
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

int usage() {
  std::fprintf(stderr,
               "usage: tdxhost --data DIR [--opt KEY=VALUE]... [--stun HOST:PORT]... [--after-pid PID] call METHOD "
               "[KEY=VALUE]...\n"
               "       tdxhost --data DIR [--opt KEY=VALUE]... [--stun HOST:PORT]... [--after-pid PID] run\n");
  return 2;
}

bool splitKV(const std::string& s, std::string& k, std::string& v) {
  auto eq = s.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  k = s.substr(0, eq);
  v = s.substr(eq + 1);
  return true;
}

// Waits for another process to end, as the application's entry point does
// before it starts again after a relaunch: every 100 ms, at most 200 times.
void waitForPid(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Command-line bytes need not be UTF-8: replace what is not, never throw.
std::string dumpText(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Sends one request and returns the reply text and whether it was ok.
std::pair<std::string, bool> call(const std::string& method, const json& params) {
  std::string p = dumpText(params);
  char* r = tdx_call(method.c_str(), p.c_str());
  std::string reply = r ? r : "";
  tdx_free(r);
  json j = json::parse(reply, nullptr, false);
  bool ok = !j.is_discarded() && j.is_object() && j.value("ok", false);
  return {reply, ok};
}

// "METHOD KEY=VALUE..." or {"method": ..., "params": {...}}.
bool parseRequest(const std::string& line, std::string& method, json& params, std::string& err) {
  params = json::object();
  size_t start = line.find_first_not_of(" \t\r");
  if (start == std::string::npos) return false;
  if (line[start] == '{') {
    json j = json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("method") || !j["method"].is_string()) {
      err = "a request object needs a \"method\" text";
      return false;
    }
    method = j["method"].get<std::string>();
    if (j.contains("params") && j["params"].is_object()) {
      for (auto& [k, v] : j["params"].items()) params[k] = v.is_string() ? v.get<std::string>() : v.dump();
    }
    return true;
  }
  std::vector<std::string> words;
  size_t i = start;
  while (i < line.size()) {
    size_t e = line.find_first_of(" \t\r", i);
    if (e == std::string::npos) e = line.size();
    if (e > i) words.push_back(line.substr(i, e - i));
    i = line.find_first_not_of(" \t\r", e);
    if (i == std::string::npos) break;
  }
  method = words[0];
  for (size_t w = 1; w < words.size(); ++w) {
    std::string k, v;
    if (!splitKV(words[w], k, v)) {
      err = "expected KEY=VALUE, got " + words[w];
      return false;
    }
    params[k] = v;
  }
  return true;
}

int runLoop() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  int sfd = signalfd(-1, &set, SFD_CLOEXEC);

  std::atomic<bool> stop{false};
  std::thread waiter([&] {
    while (!stop.load()) {
      if (tdx_wait(200) == 1 && !stop.load()) printLine(R"({"changed":true})");
    }
  });

  std::string buf;
  bool done = false;
  while (!done) {
    pollfd p[2] = {{0, POLLIN, 0}, {sfd, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[1].revents) break;
    if (!p[0].revents) continue;
    char chunk[4096];
    ssize_t n = ::read(0, chunk, sizeof chunk);
    if (n <= 0) {
      done = true;
    } else {
      buf.append(chunk, size_t(n));
    }
    size_t nl;
    while ((nl = buf.find('\n')) != std::string::npos || (done && !buf.empty())) {
      std::string line = nl == std::string::npos ? buf : buf.substr(0, nl);
      buf.erase(0, nl == std::string::npos ? buf.size() : nl + 1);
      std::string method, err;
      json params;
      if (!parseRequest(line, method, params, err)) {
        if (!err.empty()) printLine(dumpText(json{{"error", err}, {"ok", false}}));
        continue;
      }
      printLine(call(method, params).first);
    }
  }
  stop.store(true);
  tdx_close();
  waiter.join();
  ::close(sfd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Signals are taken through a signalfd in run mode; block them in every thread.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  // "--after-pid PID" may stand anywhere: a relaunch after a hang appends it
  // to the arguments the program was started with.
  pid_t afterPid = 0;
  std::vector<char*> args{argv[0]};
  for (int k = 1; k < argc; ++k) {
    if (std::strcmp(argv[k], "--after-pid") == 0 && k + 1 < argc) {
      afterPid = pid_t(std::atoi(argv[++k]));
    } else {
      args.push_back(argv[k]);
    }
  }
  argc = int(args.size());
  argv = args.data();

  std::string dataDir;
  json opts = json::object();
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--data" && i + 1 < argc) {
      dataDir = argv[++i];
    } else if (a == "--opt" && i + 1 < argc) {
      std::string k, v;
      if (!splitKV(argv[++i], k, v)) return usage();
      if (k == "no_listen") opts[k] = (v == "true" || v == "1");
      else opts[k] = v;
    } else if (a == "--stun" && i + 1 < argc) {
      if (!opts.contains("stun")) opts["stun"] = json::array();
      opts["stun"].push_back(argv[++i]);
    } else {
      break;
    }
  }
  if (dataDir.empty() || i >= argc) return usage();
  std::string mode = argv[i++];
  if (mode != "call" && mode != "run") return usage();
  if (mode == "call" && i >= argc) return usage();

  if (afterPid > 0) waitForPid(afterPid);

  std::string optText = dumpText(opts);
  if (char* err = tdx_open(dataDir.c_str(), optText.c_str())) {
    printLine(err);
    tdx_free(err);
    return 2;
  }

  if (mode == "run") return runLoop();

  std::string method = argv[i++];
  json params = json::object();
  for (; i < argc; ++i) {
    std::string k, v;
    if (!splitKV(argv[i], k, v)) {
      tdx_close();
      return usage();
    }
    params[k] = v;
  }
  auto [reply, ok] = call(method, params);
  printLine(reply);
  tdx_close();
  return ok ? 0 : 1;
}
