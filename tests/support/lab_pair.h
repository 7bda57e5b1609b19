// Two tdxhost processes, "Alpha" and "Beta", on two devices of a NAT lab,
// signed in to one account of the lab's service: the start of every test of
// links across the lab's NATs.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/kit/json.h"
#include "tests/support/host_calls.h"
#include "tests/support/natlab.h"
#include "tests/support/netns.h"
#include "tests/support/testutil.h"

namespace tdx::test {

struct LabPair {
  std::string base;        // the lab service's URL
  std::string dirA, dirB;  // the hosts' data folders
  std::unique_ptr<Host> a, b;
  std::string idA, idB;    // their device IDs

  std::string logA() const { return readText(dirA + "/tandrelle.log"); }
  std::string logB() const { return readText(dirB + "/tandrelle.log"); }
  std::string logs() const { return logA() + "\n" + logB(); }
};

// Adds a device of kindA and one of kindB to lab, starts its service (with
// serviceArgs) and a host on each device, with data folders under root, and
// signs both in to account. The hosts inherit the service as their account
// server and the debug lines, which show the signals. A step that does not
// work fails the test: call it inside ASSERT_NO_FATAL_FAILURE. Declare the
// pair after the lab, so that the hosts stop before the lab goes.
inline void startSignedInPair(NatLab& lab, const TempDir& root, const std::string& kindA, const std::string& kindB,
                              const std::string& account, LabPair& pair,
                              const std::vector<std::string>& serviceArgs = {}) {
  const NatLab::Device& da = lab.add(kindA);
  const NatLab::Device& db = lab.add(kindB);
  pair.base = lab.startService(root.sub("svc"), serviceArgs);
  ASSERT_FALSE(pair.base.empty()) << lab.why();
  ::setenv("TDX_ACCOUNT", pair.base.c_str(), 1);
  ::setenv("TDX_DEBUG", "1", 1);

  auto seedDir = [&](const std::string& name) {
    std::string dir = root.sub(name);
    writeText(dir + "/config.json", R"({"name":")" + name + R"(","service":")" + pair.base + R"("})");
    return dir;
  };
  pair.dirA = seedDir("Alpha");
  pair.dirB = seedDir("Beta");
  const std::string prog = std::string(TDX_BINARY_DIR) + "/tdxhost";
  pair.a = std::make_unique<Host>(prog, da.ns, pair.dirA, 0, NatLab::stunArgs());
  pair.b = std::make_unique<Host>(prog, db.ns, pair.dirB, 0, NatLab::stunArgs());
  ASSERT_TRUE(ok(*pair.a, "test_sign_in token=test:" + account));
  ASSERT_TRUE(ok(*pair.b, "test_sign_in token=test:" + account));
  pair.idA = jstr(result(*pair.a, "snapshot"), "device_id");
  pair.idB = jstr(result(*pair.b, "snapshot"), "device_id");
  ASSERT_FALSE(pair.idA.empty());
  ASSERT_FALSE(pair.idB.empty());
}

// The row of the device with that ID in a host's snapshot, or null.
inline Json deviceRow(Host& h, const std::string& id) {
  Json snap = result(h, "snapshot");
  for (const Json& r : jarr(snap, "devices"))
    if (jstr(r, "id") == id) return r;
  return Json();
}

// Polls without hammering the hosts: each look is a snapshot over a pipe.
inline bool slowly(const std::function<bool()>& pred, Dur limit) {
  return eventually([&] {
    if (pred()) return true;
    std::this_thread::sleep_for(200ms);
    return false;
  }, limit);
}

}  // namespace tdx::test
