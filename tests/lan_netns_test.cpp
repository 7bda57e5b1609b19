// Two tdxhost processes in two network namespaces joined by a veth pair:
// they find each other by beacons on the default ports, link over TCP with
// TLS and show each other as "lan". Every packet stays inside the two
// namespaces; the machine's own network sees nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "core/encoding.h"
#include "core/identity.h"
#include "core/kit/json.h"
#include "tests/testutil.h"

using namespace tdx;

namespace {

// Runs a shell command; its exit status and everything it wrote.
std::pair<int, std::string> sh(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return {-1, "popen failed"};
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int st = ::pclose(p);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

// Two namespaces and the veth pair between them; removed with the object.
class NetPair {
 public:
  NetPair() : a_("tdxa" + std::to_string(::getpid())), b_("tdxb" + std::to_string(::getpid())) {
    if (::geteuid() != 0) {
      why_ = "not running as root";
      return;
    }
    for (const auto& ns : {a_, b_}) {
      auto [rc, out] = sh("ip netns add " + ns);
      if (rc != 0) {
        why_ = "ip netns add failed: " + out;
        return;
      }
      made_.push_back(ns);
    }
    // The pair is made inside the first namespace, so it never shows in the machine's own.
    const std::string steps[] = {
        "ip -n " + a_ + " link add va type veth peer name vb netns " + b_,
        "ip -n " + a_ + " addr add 10.231.0.1/24 dev va",
        "ip -n " + b_ + " addr add 10.231.0.2/24 dev vb",
        "ip -n " + a_ + " link set lo up",
        "ip -n " + b_ + " link set lo up",
        "ip -n " + a_ + " link set va up",
        "ip -n " + b_ + " link set vb up",
    };
    for (const auto& s : steps) {
      auto [rc, out] = sh(s);
      if (rc != 0) {
        why_ = s + " failed: " + out;
        return;
      }
    }
  }
  ~NetPair() {
    for (const auto& ns : made_) sh("ip netns del " + ns);
  }
  // Empty when the namespaces are ready; otherwise why they are not.
  const std::string& why() const { return why_; }
  const std::string& a() const { return a_; }
  const std::string& b() const { return b_; }

 private:
  std::string a_, b_;
  std::vector<std::string> made_;
  std::string why_;
};

// A tdxhost in run mode inside a namespace, spoken to through its standard input and output.
class Host {
 public:
  Host(const std::string& ns, const std::string& dataDir) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    std::string host = std::string(TDX_BINARY_DIR) + "/tdxhost";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      const char* argv[] = {"ip", "netns", "exec", ns.c_str(), host.c_str(), "--data", dataDir.c_str(), "run", nullptr};
      ::execvp("ip", const_cast<char* const*>(argv));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Host() { stop(); }

  // Sends one request and returns its reply line (change notices skipped).
  std::string call(const std::string& line, Dur limit = 10s) {
    std::string l = line + "\n";
    if (::write(in_, l.data(), l.size()) != ssize_t(l.size())) return {};
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      size_t nl;
      while ((nl = buf_.find('\n')) != std::string::npos) {
        std::string got = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (got != R"({"changed":true})") return got;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, int(left.count())) <= 0) return {};
      char chunk[4096];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return {};
      buf_.append(chunk, size_t(n));
    }
  }

  // Closes its input, which makes it close the core and end; kills it when it does not.
  void stop() {
    if (pid_ <= 0) return;
    if (in_ >= 0) ::close(in_);
    in_ = -1;
    int st = 0;
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = 0;
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
      pid_ = 0;
    }
    if (out_ >= 0) ::close(out_);
    out_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buf_;
};

struct Seeded {
  std::string dir;
  std::shared_ptr<const Identity> id;
  std::string name;
};

Seeded seed(const test::TempDir& root, const std::string& name, uint8_t fill) {
  Seeded s{root.sub(name), nullptr, name};
  Bytes key(32, fill);
  s.id = *IdentityFromSeed(key.data());
  test::writeText(s.dir + "/device.key", "plain1:" + base64Encode(key));
  test::writeText(s.dir + "/config.json",
                  R"({"name":")" + name + R"(","account":{"id":"acct-netns","provider":"test","display":"t@example.com"}})");
  return s;
}

// The peer cache both hosts start from: the account's two devices, no states.
void writePeers(const std::vector<Seeded>& all) {
  Json devices = Json::array();
  for (const auto& s : all) {
    Json d = Json::object();
    d["id"] = s.id->ID;
    d["name"] = s.name;
    d["pub"] = PubText(s.id->Pub.data(), s.id->Pub.size());
    devices.push_back(d);
  }
  Json file = Json::object();
  file["devices"] = devices;
  file["states"] = Json::object();
  for (const auto& s : all) test::writeText(s.dir + "/peers.json", dumpJson(file, 1));
}

bool waitForLog(const std::string& dir, const std::string& text, Dur limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (test::readText(dir + "/tandrelle.log").find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

}  // namespace

TEST(LanNamespaces, TwoHostsFindEachOtherByBeaconsAndLinkOverTls) {
  NetPair net;
  if (!net.why().empty()) GTEST_SKIP() << "network namespaces cannot be made here (" << net.why() << ")";

  test::TempDir root;
  Seeded a = seed(root, "Alpha", 0x11), b = seed(root, "Beta", 0x22);
  writePeers({a, b});
  Host ha(net.a(), a.dir), hb(net.b(), b.dir);

  // Each side logs the link with the other's name and the address it sees.
  EXPECT_TRUE(waitForLog(a.dir, "linked to Beta (lan tcp 10.231.0.2:", 30s)) << test::readText(a.dir + "/tandrelle.log");
  EXPECT_TRUE(waitForLog(b.dir, "linked to Alpha (lan tcp 10.231.0.1:", 30s)) << test::readText(b.dir + "/tandrelle.log");
  // A dial went to the listener on the default port that the beacon named
  // (the smaller ID dials first; under load the larger may dial too).
  EXPECT_TRUE(waitForLog(a.dir, "(lan tcp 10.231.0.2:47781)", 1s) || waitForLog(b.dir, "(lan tcp 10.231.0.1:47781)", 1s));

  // The device rows of the snapshot, where the snapshot request exists.
  for (auto* h : {&ha, &hb}) {
    std::string reply = h->call("snapshot");
    auto j = parseJson(reply);
    ASSERT_TRUE(j) << reply;
    if (jstr(*j, "error") == "unknown method snapshot") {
      std::printf("note: no snapshot request in this build; the link was checked in the log\n");
      continue;
    }
    ASSERT_TRUE(jbool(*j, "ok")) << reply;
    const Seeded& other = h == &ha ? b : a;
    bool seen = false;
    for (const Json& row : jarr(jobj(*j, "result"), "devices")) {
      if (jstr(row, "id") != other.id->ID) continue;
      seen = true;
      EXPECT_EQ(jstr(row, "state"), "lan") << reply;
      EXPECT_EQ(jstr(row, "text"), "Connected on this network") << reply;
    }
    EXPECT_TRUE(seen) << reply;
  }

  // A folder added on one host and joined on the other syncs both ways,
  // where this build has the folder requests.
  test::writeText(root.sub("Alpha-sync/from-alpha.txt"), "hello from alpha");
  std::string add = ha.call("add_folder path=" + root.sub("Alpha-sync"));
  if (add.find("unknown method add_folder") != std::string::npos) {
    std::printf("note: no folder requests in this build; folder sync over the LAN is not checked\n");
    return;
  }
  ASSERT_NE(add.find(R"("ok":true)"), std::string::npos) << add;
  std::string folderId;
  ASSERT_TRUE(test::eventually([&] {
    auto j = parseJson(hb.call("snapshot"));
    if (!j) return false;
    for (const Json& f : jarr(jobj(*j, "result"), "available")) folderId = jstr(f, "id");
    return !folderId.empty();
  }, 30s));
  std::string join = hb.call("join_folder id=" + folderId + " path=" + root.sub("Beta-sync") + " mode=all");
  ASSERT_NE(join.find(R"("ok":true)"), std::string::npos) << join;
  EXPECT_TRUE(test::eventually([&] { return test::readText(root.sub("Beta-sync/from-alpha.txt")) == "hello from alpha"; }, 60s));
  test::writeText(root.sub("Beta-sync/from-beta.txt"), "hello from beta");
  EXPECT_TRUE(test::eventually([&] { return test::readText(root.sub("Alpha-sync/from-beta.txt")) == "hello from beta"; }, 60s));
  ha.stop();
  hb.stop();
}
