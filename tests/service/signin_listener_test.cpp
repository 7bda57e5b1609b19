// The sign-in flow's loopback server under a flood of connections that
// never finish their request: it holds only a handful at once, and the
// browser's answer still gets through and signs in.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <vector>

#include "core/kit/json.h"
#include "core/service/http.h"
#include "core/service/signin.h"
#include "core/service/url.h"
#include "tests/support/resources.h"
#include "tests/support/testutil.h"

namespace tdx {
namespace {

// A relay provider: its answer carries the ID token itself, so no token
// endpoint takes part.
std::string relayProvider() {
  Json p = Json::object();
  p["id"] = "apple";
  p["name"] = "Relay";
  p["auth_url"] = "http://127.0.0.1:9/authorize";
  p["client_id"] = "relay-client";
  p["scopes"] = Json::array({"email"});
  p["loopback"] = "127.0.0.1";
  p["relay"] = true;
  return dumpJson(Json::array({p}));
}

UniqueFd halfRequest(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return UniqueFd();
  const char part[] = "GET /?state=x HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  (void)::send(fd.get(), part, sizeof part - 1, MSG_NOSIGNAL);
  return fd;
}

TEST(SignInListener, SixHundredIdleConnectionsHoldAHandfulAndTheBrowserStillSignsIn) {
  testing::setProviders(relayProvider());
  struct Restore {
    ~Restore() { testing::setProviders(""); }
  } restore;
  auto providers = Providers();
  ASSERT_EQ(providers.size(), 1u);
  uint8_t pub[32] = {3};
  SignInSettings set;  // the real header wait and cap
  auto flow = StartSignIn(pub, "http://127.0.0.1:9/v1/app/apple/return", providers[0], set);
  ASSERT_TRUE(flow) << flow.error().text();
  std::string state = formValue(formDecode(parseUrl((*flow)->URL())->query), "state");
  int port = std::stoi(state.substr(0, state.find('.')));

  test::PeakWatch watch;
  std::vector<UniqueFd> idle;
  for (int i = 0; i < 600; ++i)
    if (UniqueFd fd = halfRequest(port)) idle.push_back(std::move(fd));
  ASSERT_EQ(idle.size(), 600u);

  // The browser comes back while all six hundred are still open on this side.
  HttpRequest r;
  r.url = "http://127.0.0.1:" + std::to_string(port) + "/?" +
          formEncode({{"state", state}, {"id_token", "tok123"}, {"code", "c9"}});
  auto page = httpDo(Context::background().withTimeout(20s), r);
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_NE(page->body.find("Signed in"), std::string::npos) << page->body;
  auto token = (*flow)->Wait(Context::background().withTimeout(10s));
  ASSERT_TRUE(token) << token.error().text();
  EXPECT_EQ(*token, "tok123");
  watch.stop();
  std::printf("%s\n", watch.report().c_str());
  // The test's own six hundred sockets are in the count; the server's part of it is a handful.
  EXPECT_LE(watch.growth().fds, 600 + set.maxConnections + 16);
  EXPECT_LE(watch.growth().threads, 8u);
  EXPECT_LT(watch.growth().heap, size_t(32) << 20);
}

}  // namespace
}  // namespace tdx
