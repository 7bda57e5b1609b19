// The application benches' shared pieces: the process's CPU time and the
// large snapshot (200 folders, 50 computers) they show.
#pragma once

#include <time.h>

#include <string>

#include <nlohmann/json.hpp>

namespace tdx::app::bench {

using Json = nlohmann::ordered_json;

// Sums the CPU time of all the process's threads; time spent asleep adds nothing, so callers work
// with the difference of two readings.
inline double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Takes nothing from a clock or random source, so every call gives equal content and a bench can
// change one folder's status knowing the rest stays the same.
inline Json bigSnapshot() {
  Json folders = Json::array(), devices = Json::array();
  // The here_ figures equal the totals, in keeping with "Up to date": folder 7 has 1007 files in
  // both.
  for (int i = 0; i < 200; ++i)
    folders.push_back({{"id", "folder-" + std::to_string(i)},
                       {"label", "Folder " + std::to_string(i)},
                       {"path", "/home/user/Folder " + std::to_string(i)},
                       {"status", "Up to date"},
                       {"files", 1000 + i},
                       {"bytes", 123456789 + i},
                       {"on_devices", {"Laptop", "Office"}},
                       {"here_files", 1000 + i},
                       {"here_bytes", 123456789 + i}});
  // Device 0 is this computer; of the others, the multiples of 3 (3 to 48, 16 in all) are "lan"
  // and the remaining 33 "offline". The state and text tests must stay alike.
  for (int i = 0; i < 50; ++i)
    devices.push_back({{"id", "device-" + std::to_string(i)},
                       {"name", "Computer " + std::to_string(i)},
                       {"state", i == 0 ? "this" : i % 3 ? "offline" : "lan"},
                       {"text", i == 0 ? "This computer" : i % 3 ? "Offline" : "Connected on this network"},
                       {"last_seen", 1700000000000 + i},
                       {"platform", i % 2 ? "linux-laptop" : "linux-desktop"}});
  // device_id and device_name repeat the entry for i = 0 above, the one whose state is "this".
  return {{"signed_in", true},
          {"removed", false},
          {"device_id", "device-0"},
          {"device_name", "Computer 0"},
          {"account", {{"id", "acc"}, {"provider", "email"}, {"display", "ann@example.com"}}},
          {"service", {{"connected", true}}},
          {"folders", folders},
          {"available", nullptr},
          {"devices", devices},
          {"recovered", 0},
          {"network", {{"nat", "easy"}, {"udp_port", 41000}}},
          {"updates", "tell"}};
}

}  // namespace tdx::app::bench
