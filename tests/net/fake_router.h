// Fake home routers for the port-mapping tests: a PCP and NAT-PMP server on
// UDP port 5351 of a loopback address, and a UPnP gateway (an SSDP responder
// and an HTTP server with a device description and a SOAP control URL).
// Each runs one thread of its own, stopped and joined by its destructor.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/kit/clock.h"
#include "core/kit/fsx.h"
#include "core/net/portmap/router.h"

namespace tdx::test {

// Lets a port-mapping client run against real sockets on a loopback address. A Looper polls one
// descriptor on its own thread and calls a handler, which reads a request, records it, updates the
// table of mappings and replies. FakeNatRouter does this for datagrams with fixed binary layouts.
// FakeIGD uses two loops: its search answer leads to the description, and the description names
// the control URL. Tests read the records from their own threads, so these are kept under each
// router's mutex. A loop has to stop before the descriptor it polls is closed.
inline UniqueFd boundSocket(int type, const std::string& ip, int port) {
  UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) return UniqueFd();
  if (type == SOCK_STREAM) ::listen(fd.get(), 16);
  return fd;
}

// Asks the kernel which port the socket got, since a bind to port 0 leaves the choice to the
// system.
inline int boundPort(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

// A loop on one descriptor until the owner goes.
class Looper {
 public:
  // The owners below stop their loops first, so this is often a second call; stop then finds
  // nothing left to join.
  ~Looper() { stop(); }
  // One start per object: stop_ is not set back to false, so a loop started after stop would end
  // at once.
  void start(int fd, std::function<void()> onReadable) {
    thread_ = std::thread([this, fd, fn = std::move(onReadable)] {
      while (!stop_) {
        // The 5 ms limit is what lets the loop see stop_ when no traffic comes. Poll ignores a
        // negative descriptor, so after a failed bind the loop just idles.
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5) > 0) fn();
      }
    });
  }
  void stop() {
    stop_ = true;
    // Once the join returns, the handler is no longer running, so the owner may destroy what the
    // handler uses.
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// PCP and NAT-PMP on UDP ip:5351.
class FakeNatRouter {
 public:
  // One datagram as it arrived, with the clock's time from just before it was read.
  struct Request {
    Bytes bytes;
    Mono at;
  };

  // The clock is kept by reference and read on the loop's thread, so it must outlive the router.
  FakeNatRouter(std::string ip, const Clock& clock) : ip_(std::move(ip)), clock_(clock) {
    fd_ = boundSocket(SOCK_DGRAM, ip_, 5351);
    loop_.start(fd_.get(), [this] { serve(); });
  }
  ~FakeNatRouter() { loop_.stop(); }
  // False when the bind failed, for example because the address already has something on port
  // 5351.
  bool ok() const { return fd_.get() >= 0; }

  // Settings, changed by tests at any time.
  std::atomic<bool> pcp{true};
  // Also decides whether a PCP request gets a version error while pcp is off; with both off, the
  // router stays quiet.
  std::atomic<bool> natpmp{true};
  std::atomic<bool> silent{false};    // never answers
  std::atomic<int> dropNext{0};       // drops that many requests first
  std::atomic<uint32_t> grant{7200};  // lifetime granted
  std::atomic<int> refusePort{0};     // an external port it will not give
  void setExternal(const std::string& ip) {
    std::lock_guard lk(mu);
    ext = *parseIP(ip);
  }

  // What it holds: method/proto to the external port.
  std::map<std::string, int> held() {
    std::lock_guard lk(mu);
    return table;
  }
  // Includes requests that got no answer, because serve logs before it looks at silent and
  // dropNext.
  std::vector<Request> requests() {
    std::lock_guard lk(mu);
    return log;
  }
  size_t count() {
    std::lock_guard lk(mu);
    return log.size();
  }
  // True while a request waits in the socket, not yet read: a test that
  // moves a fake clock holds it then, so the request is stamped with the
  // time it was sent at.
  bool unread() {
    int n = 0;
    return ::ioctl(fd_.get(), FIONREAD, &n) == 0 && n > 0;
  }

  std::mutex mu;  // guards ext, table, log
  // Held in the 16-byte form, an IPv4 address in the last four bytes: PCP sends all 16, NAT-PMP
  // only those four.
  IPAddr ext = *parseIP("203.0.113.9");
  // The key has no internal port, so a second mapping of the same method and protocol replaces the
  // first.
  std::map<std::string, int> table;
  std::vector<Request> log;

 private:
  // Network byte order, high byte first: 0x14 0xE7 reads as 20 * 256 + 231 = 5351.
  static int get16(const uint8_t* p) { return (p[0] << 8) | p[1]; }
  static uint32_t get32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
  }
  static void put16(uint8_t* p, int v) { p[0] = uint8_t(v >> 8), p[1] = uint8_t(v); }
  static void put32(uint8_t* p, uint32_t v) {
    // The shifts are 24, 16, 8 and 0, so 7200 (0x1C20) is written as 00 00 1C 20.
    for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (24 - 8 * i));
  }

  void serve() {
    // Stamped before the read: the request is still waiting in the socket,
    // where a test's clock stands still for it.
    Mono at = clock_.mono();
    uint8_t buf[1500];
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n = ::recvfrom(fd_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n <= 0) return;
    std::vector<uint8_t> reply;
    {
      // Held while the reply is built, as the answer methods use table and ext without locking
      // themselves; the send comes after it is released.
      std::lock_guard lk(mu);
      log.push_back({Bytes(buf, buf + n), at});
      // Checked before dropNext, so requests that come while silent do not use up the drops.
      if (silent) return;
      if (dropNext > 0) {
        --dropNext;
        return;
      }
      // The first byte is the protocol version: 2 for PCP, 0 for NAT-PMP. A PCP mapping request
      // has a 24-byte header and 36 bytes of mapping data, so the length check lets answerPcp read
      // its fixed offsets unchecked. A shorter version 2 request gets the NAT-PMP version error if
      // natpmp is on.
      if (n >= 60 && buf[0] == 2) reply = answerPcp(buf);
      else if (n >= 2 && buf[0] == 0) reply = answerNatpmp(buf, n);
      else if (n >= 1 && buf[0] == 2 && natpmp) reply = {0, 0x81, 0, 1, 0, 0, 0, 0};
    }
    if (!reply.empty())
      ::sendto(fd_.get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
  }

  std::vector<uint8_t> answerPcp(const uint8_t* req) {
    if (!pcp) {
      // A NAT-PMP router answers an unknown version with its own error.
      if (natpmp) return {0, 0x81, 0, 1, 0, 0, 0, 0};
      return {};
    }
    std::vector<uint8_t> r(60, 0);
    r[0] = 2;
    // The high bit marks a response, the rest is the MAP opcode, 1.
    r[1] = 0x81;
    uint32_t life = get32(req + 4);
    std::string key = std::string("pcp/") + (req[36] == 6 ? "tcp" : "udp");
    int asked = get16(req + 42);
    // The nonce, and below it the protocol and internal port, are echoed so the client can match
    // the answer to its request.
    std::memcpy(r.data() + 24, req + 24, 12);
    r[36] = req[36];
    std::memcpy(r.data() + 40, req + 40, 2);
    // A lifetime of 0 deletes the mapping. The result code stays 0 even if there was none to
    // delete.
    if (life == 0) {
      table.erase(key);
    } else if (asked == refusePort) {
      r[3] = 8;  // cannot provide that external port
    } else {
      int port = asked ? asked : get16(req + 40);
      table[key] = port;
      // The asked lifetime only matters as zero or not: a request for 3600 s is still granted 7200
      // s by default.
      put32(r.data() + 4, grant);
      put16(r.data() + 42, port);
      std::copy(ext.begin(), ext.end(), r.begin() + 44);
    }
    return r;
  }

  std::vector<uint8_t> answerNatpmp(const uint8_t* req, ssize_t n) {
    if (!natpmp) return {};
    // Opcode 0 asks for the external address and needs only the two bytes serve has checked;
    // mapping requests need 12.
    if (req[1] == 0) {
      std::vector<uint8_t> r(12, 0);
      r[1] = 128;
      std::copy(ext.begin() + 12, ext.end(), r.begin() + 8);
      return r;
    }
    if (n < 12) return {};
    std::vector<uint8_t> r(16, 0);
    // A response carries the request's opcode plus 128, so a TCP mapping request, 2, is answered
    // with 130.
    r[1] = req[1] + 128;
    std::string key = std::string("nat-pmp/") + (req[1] == 2 ? "tcp" : "udp");
    int asked = get16(req + 6);
    uint32_t life = get32(req + 8);
    std::memcpy(r.data() + 8, req + 4, 2);
    if (life == 0) {
      table.erase(key);
    } else if (asked == refusePort) {
      put16(r.data() + 2, 3);  // out of resources
    } else {
      int port = asked ? asked : get16(req + 4);
      table[key] = port;
      put16(r.data() + 10, port);
      put32(r.data() + 12, grant);
    }
    return r;
  }

  std::string ip_;
  const Clock& clock_;
  UniqueFd fd_;
  // Declared after fd_, so it is destroyed before the descriptor closes.
  Looper loop_;
};

// A UPnP gateway: an SSDP responder and an HTTP server on ip, ports of the
// system's choice.
class FakeIGD {
 public:
  explicit FakeIGD(std::string ip) : ip_(std::move(ip)) {
    ssdp_ = boundSocket(SOCK_DGRAM, ip_, 0);
    http_ = boundSocket(SOCK_STREAM, ip_, 0);
    ssdpLoop_.start(ssdp_.get(), [this] { answerSearch(); });
    httpLoop_.start(http_.get(), [this] { serveHTTP(); });
  }
  // Both threads are joined before the strings, tables and sockets they use are destroyed.
  ~FakeIGD() {
    ssdpLoop_.stop();
    httpLoop_.stop();
  }
  int ssdpPort() const { return boundPort(ssdp_.get()); }
  std::string descURL() const { return "http://" + ip_ + ":" + std::to_string(boundPort(http_.get())) + "/rootDesc.xml"; }

  // Settings.
  std::string serviceType = "urn:schemas-upnp-org:service:WANIPConnection:1";
  std::atomic<bool> onlyPermanent{false};  // refuses every lease but 0
  std::string locationOverride;            // the LOCATION its answers give
  // Like the other plain settings here, read by a loop thread without the mutex: set it before the
  // client's first request.
  std::string controlURL = "/ctl/IPConn";
  size_t padDescription = 0;               // bytes of filler in the description
  void setExternal(const std::string& t) {
    std::lock_guard lk(mu);
    ext = t;
  }

  std::map<std::string, int> held() {
    std::lock_guard lk(mu);
    return table;
  }
  std::map<std::string, int> counts() {
    std::lock_guard lk(mu);
    return calls;
  }
  // Holds refused leases too: with onlyPermanent, a try with 3600 and then one with 0 gives 3600,
  // 0.
  std::vector<uint32_t> leases() {
    std::lock_guard lk(mu);
    return leaseLog;
  }

  std::mutex mu;  // guards ext, table, calls, leaseLog
  std::string ext = "203.0.113.9";
  std::map<std::string, int> table;  // "upnp/udp" to the external port
  std::map<std::string, int> calls;  // action or "search" to the number of calls
  std::vector<uint32_t> leaseLog;

 private:
  // Finds the first element with exactly this name, without prefix or attributes. The 2 counts the
  // angle brackets: in <NewProtocol>TCP</NewProtocol> the text starts at 11 + 2 = 13 and ends at
  // 16.
  static std::string tag(const std::string& body, const std::string& name) {
    size_t a = body.find("<" + name + ">");
    if (a == std::string::npos) return {};
    a += name.size() + 2;
    return body.substr(a, body.find("</" + name + ">", a) - a);
  }

  void answerSearch() {
    char buf[2048];
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n = ::recvfrom(ssdp_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n <= 0) return;
    std::string req(buf, n);
    {
      std::lock_guard lk(mu);
      // Counted before the service type is compared, so searches for other types count although
      // they get no answer.
      calls["search"]++;
    }
    if (req.find("ST: " + serviceType + "\r\n") == std::string::npos) return;
    std::string loc = locationOverride.empty() ? descURL() : locationOverride;
    std::string ans = "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: " + serviceType + "\r\nLOCATION: " + loc +
                      "\r\nUSN: uuid:fake::" + serviceType + "\r\n\r\n";
    ::sendto(ssdp_.get(), ans.data(), ans.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
  }

  void serveHTTP() {
    UniqueFd c(::accept4(http_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (c.get() < 0) return;
    // Connections are served one at a time on the loop's thread; the limit keeps a client that
    // sends nothing from blocking it, and the destructor's join, for good.
    timeval tv{2, 0};
    ::setsockopt(c.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string in;
    char buf[4096];
    size_t headEnd = std::string::npos;
    while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(c.get(), buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, n);
    }
    size_t len = 0;
    for (const char* h : {"Content-Length:", "content-length:"})
      if (size_t at = in.find(h); at != std::string::npos) len = std::stoul(in.substr(at + std::strlen(h)));
    // The reads above may already have brought part of the body, so this counts from the start of
    // the request: head, the 4 bytes of the blank line, then the body.
    while (in.size() < headEnd + 4 + len) {
      ssize_t n = ::recv(c.get(), buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, n);
    }
    std::string body = in.substr(headEnd + 4);
    int status = 200;
    std::string out = respond(in.substr(0, headEnd), body, status);
    std::string resp = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Internal Server Error") +
                       "\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(out.size()) +
                       "\r\nConnection: close\r\n\r\n" + out;
    ::send(c.get(), resp.data(), resp.size(), MSG_NOSIGNAL);
  }

  std::string respond(const std::string& head, const std::string& body, int& status) {
    if (head.rfind("GET /rootDesc.xml", 0) == 0) {
      return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\">" + std::string(padDescription, ' ') +
             "<device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>"
             "<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>"
             "<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>"
             "<serviceList><service><serviceType>" + serviceType + "</serviceType>"
             "<serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId><controlURL>" + controlURL + "</controlURL>"
             "<eventSubURL>/evt/IPConn</eventSubURL><SCPDURL>/WANIPCn.xml</SCPDURL></service></serviceList>"
             "</device></deviceList></device></deviceList></device></root>";
    }
    std::string action;
    // The action stands between the # and the closing quote of the SOAPAction header:
    // "...WANIPConnection:1#AddPortMapping" gives AddPortMapping.
    if (size_t at = head.find('#'); at != std::string::npos) action = head.substr(at + 1, head.find('"', at) - at - 1);
    // Taken after the description is returned, so fetching that neither locks nor counts as a
    // call.
    std::lock_guard lk(mu);
    calls[action]++;
    std::string wrap = "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>";
    if (action == "GetExternalIPAddress")
      return wrap + "<u:GetExternalIPAddressResponse xmlns:u=\"" + serviceType + "\"><NewExternalIPAddress>" + ext +
             "</NewExternalIPAddress></u:GetExternalIPAddressResponse></s:Body></s:Envelope>";
    std::string key = "upnp/" + std::string(tag(body, "NewProtocol") == "TCP" ? "tcp" : "udp");
    if (action == "AddPortMapping") {
      uint32_t lease = std::stoul(tag(body, "NewLeaseDuration"));
      leaseLog.push_back(lease);
      // The refusal leaves the table as it was; error 725 tells the client to ask again with a
      // lease of 0.
      if (onlyPermanent && lease != 0) {
        status = 500;
        return wrap + "<s:Fault><detail><UPnPError><errorCode>725</errorCode></UPnPError></detail></s:Fault></s:Body></s:Envelope>";
      }
      table[key] = std::stoi(tag(body, "NewExternalPort"));
      return wrap + "</s:Body></s:Envelope>";
    }
    if (action == "DeletePortMapping") {
      table.erase(key);
      return wrap + "</s:Body></s:Envelope>";
    }
    // Any other action is counted above and then fails, with no UPnP error code in the body.
    status = 500;
    return wrap + "</s:Body></s:Envelope>";
  }

  std::string ip_;
  UniqueFd ssdp_;
  UniqueFd http_;
  Looper ssdpLoop_;
  Looper httpLoop_;
};

}  // namespace tdx::test
