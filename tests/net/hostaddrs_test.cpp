#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bridge/bridge.h"
#include "core/net/hostaddrs.h"

using namespace tdx;

// The host list is process-wide, so these run in one test in order.
TEST(HostAddrs, SystemListThenHostListReplacesIt) {
  auto system = interfaceAddrs();
  bool loopback = false;
  for (const auto& a : system) loopback |= a.ipText() == "127.0.0.1" && a.maskText() == "255.0.0.0";
  EXPECT_TRUE(loopback) << "an up loopback interface is listed";

  EXPECT_EQ(bridge::Call("set_addresses", R"({"addresses":"192.168.1.20/24, fd00::2/64,192.168.1.21,junk/8,10.0.0.1/33"})"),
            R"({"ok":true,"result":null})");
  auto list = interfaceAddrs();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ipText(), "192.168.1.20");  // the address itself, not the network
  EXPECT_EQ(list[0].maskText(), "255.255.255.0");
  EXPECT_EQ(list[1].ipText(), "fd00::2");
  EXPECT_EQ(list[1].bits, 64);
  IfAddr other = list[0];
  other.ip[3] = 99;
  EXPECT_TRUE(list[0].contains(other));
  other.ip[2] = 2;
  EXPECT_FALSE(list[0].contains(other));

  EXPECT_EQ(bridge::Call("set_addresses", "{}"), R"({"ok":true,"result":null})");
  EXPECT_TRUE(interfaceAddrs().empty());  // an empty list stays empty: the system is not asked again
}

TEST(HostAddrs, SocketOptions) {
  int fd = socket(AF_INET6, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  setTTL(fd, 3);
  int ttl = 0;
  socklen_t len = sizeof ttl;
  getsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &ttl, &len);
  EXPECT_EQ(ttl, 3);
  ASSERT_TRUE(reuseAddr(fd));
  int v = 0;
  len = sizeof v;
  getsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &v, &len);
  EXPECT_EQ(v, 1);
  close(fd);
  EXPECT_FALSE(reuseAddr(-1));
}
