// Two tdxhost processes on different networks of the NAT lab sign in to one
// account through tdxservice, punch a direct path (the birthday method when
// one NAT gives a new port per destination) and sync a folder. The offer
// that starts the punching travels from one host to the other through the
// service: both logs show it under one session ID.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>

#include "core/kit/json.h"
#include "tests/support/host_calls.h"
#include "tests/support/lab_pair.h"
#include "tests/support/natlab.h"
#include "tests/support/netns.h"
#include "tests/support/testutil.h"

using namespace tdx;
using namespace tdx::test;

namespace {

// Seconds of the day of a log line's time stamp ("2026/12/16 22:43:12.924391 ...").
double stamp(const std::string& line) {
  if (line.size() < 26) return -1;
  return std::stoi(line.substr(11, 2)) * 3600 + std::stoi(line.substr(14, 2)) * 60 + std::stod(line.substr(17, 9));
}

// The time stamp of the first line holding text, or -1.
double firstLine(const std::string& log, const std::string& text) {
  size_t at = log.find(text);
  if (at == std::string::npos) return -1;
  size_t begin = log.rfind('\n', at);
  return stamp(log.substr(begin == std::string::npos ? 0 : begin + 1));
}

bool direct(Host& h, const std::string& id) {
  Json r = deviceRow(h, id);
  return jstr(r, "state") == "direct" && jstr(r, "text") == "Connected directly";
}

void pairLinksAndSyncs(const std::string& kindA, const std::string& kindB, bool birthday) {
  NatLab lab;
  if (!lab.why().empty()) GTEST_SKIP() << "the NAT lab cannot be made here (" << lab.why() << ")";
  TempDir root;
  LabPair p;
  ASSERT_NO_FATAL_FAILURE(startSignedInPair(lab, root, kindA, kindB, "lab@example.com", p));
  Host& ha = *p.a;
  Host& hb = *p.b;
  const std::string &idA = p.idA, &idB = p.idB, &dirA = p.dirA, &dirB = p.dirB;

  // Each learns of the other from the service; the first attempt follows at once.
  ASSERT_TRUE(slowly([&] { return !deviceRow(ha, idB).is_null() && !deviceRow(hb, idA).is_null(); }, 60s))
      << readText(dirA + "/tandrelle.log");
  bool linked = slowly([&] { return direct(ha, idB) && direct(hb, idA); }, 120s);
  ASSERT_TRUE(linked) << dumpJson(deviceRow(ha, idB)) << " / " << dumpJson(deviceRow(hb, idA)) << "\n"
                      << readText(dirA + "/tandrelle.log") << "\n" << readText(dirB + "/tandrelle.log");

  // The offer went from one host through the service to the other.
  std::string logA = readText(dirA + "/tandrelle.log"), logB = readText(dirB + "/tandrelle.log");
  std::smatch sent;
  static const std::regex kSent(R"(signal offer -> (Alpha|Beta) sid ([0-9a-f]{16}) \(\d+ cands, \d+ bytes\): err=<nil>)");
  bool fromA = std::regex_search(logA, sent, kSent);
  if (!fromA) {
    ASSERT_TRUE(std::regex_search(logB, sent, kSent)) << logA << "\n" << logB;
  }
  const std::string& otherLog = fromA ? logB : logA;
  // From the first offer to the first side's link, by the logs' own clocks.
  const std::string& senderLog = fromA ? logA : logB;
  double offered = firstLine(senderLog, "signal offer ->");
  double linkedAt = std::max(firstLine(logA, "linked to "), firstLine(logB, "linked to "));
  std::printf("lab %s-%s: first offer to direct link %.2f s\n", kindA.c_str(), kindB.c_str(), linkedAt - offered);
  std::string got = "signal offer <- " + std::string(fromA ? "Alpha" : "Beta") + " sid " + sent[2].str();
  EXPECT_NE(otherLog.find(got), std::string::npos) << got << "\n" << otherLog;

  if (birthday) {
    EXPECT_NE((logA + logB).find("trying the birthday method as the hard side"), std::string::npos);
    EXPECT_NE((logA + logB).find("trying the birthday method as the easy side"), std::string::npos);
    const std::string& hardLog = kindA == "hard" ? logA : logB;
    EXPECT_NE(hardLog.find("got through from"), std::string::npos) << hardLog;
  }

  writeText(root.sub("Alpha-sync/a.txt"), "across the NATs");
  ASSERT_TRUE(ok(ha, "add_folder path=" + root.sub("Alpha-sync")));
  std::string folderId;
  ASSERT_TRUE(slowly([&] {
    Json snap = result(hb, "snapshot");
    for (const Json& f : jarr(snap, "available")) folderId = jstr(f, "id");
    return !folderId.empty();
  }, 60s));
  ASSERT_TRUE(ok(hb, "join_folder id=" + folderId + " path=" + root.sub("Beta-sync") + " mode=all"));
  EXPECT_TRUE(slowly([&] { return readText(root.sub("Beta-sync/a.txt")) == "across the NATs"; }, 60s));
  // Still the punched path, not a relay.
  EXPECT_TRUE(direct(ha, idB));
}

}  // namespace

TEST(PunchLab, OpenAndEasyLinkDirectly) { pairLinksAndSyncs("open", "easy", false); }
TEST(PunchLab, EasyAndEasyLinkDirectly) { pairLinksAndSyncs("easy", "easy", false); }
TEST(PunchLab, EasyAndHardLinkThroughTheBirthdayMethod) { pairLinksAndSyncs("easy", "hard", true); }
