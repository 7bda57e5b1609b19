// The operations behind the five C functions: opening, waiting for changes,
// closing, and the JSON request interface. One open core per process.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/kit/json_fwd.h"

namespace tdx {
struct AppSettings;
}

namespace tdx::bridge {

// The open options of the host.
struct Options {
  std::string service;
  std::string name;
  bool no_listen = false;
  std::string platform;
  std::string listings;
  std::string version;
  std::string os;
  std::string crash_test;
  std::string watchdog_secs;
  // STUN servers ("host:port") for a lab's own; absent: the built-in ones.
  std::optional<std::vector<std::string>> stun;

  static Options fromJson(const Json& j);
};

// Process-wide start-up, run once before any other operation: saves the
// program's arguments and installs the relaunch as the restart hook.
void initProcess();

// Empty on success (also when already open), else {"error": text}.
std::string Open(const std::string& dataDir, std::string_view options);
// 1 after a change, 0 when the time ran out or the core is not open.
int Wait(int millis);
void Close();
// Always a JSON reply envelope.
std::string Call(const std::string& method, std::string_view params);

namespace testing {
// Runs before every dispatched method; tests use it to raise a fault inside
// a request.
void setDispatchHook(std::function<void(const std::string& method)> hook);
// Adjusts the facade's settings at every later open (shorter waits, the
// test's update-list key); empty: the defaults. Not reachable through the
// C functions.
void setAppSettings(std::function<void(AppSettings&)> adjust);
}  // namespace testing

}  // namespace tdx::bridge
