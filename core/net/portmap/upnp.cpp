/*
 * Finds UPnP gateways on the network and has them forward a port. One SSDP search per service type
 * runs in its own task; each accepted answer leads to a description download, a check that its
 * control URL lies on the answering host, and a SOAP client for that URL. Mapping then goes
 * through the clients until one accepts, and the mapping keeps that client for renewal and
 * removal. HTTP and searches are bounded by deadlines on the settings' clock and end early with
 * the context.
 */
#include "core/net/portmap/upnp.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <miniupnpc/igd_desc_parse.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpreplyparse.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "core/kit/fsx.h"
#include "core/kit/task.h"

namespace tdx {

// findIGD starts a search for each type. The type that matched is kept by the client, since SOAP
// calls must name the service they address.
const std::vector<std::string>& igdServiceTypes() {
  static const std::vector<std::string> types{
      "urn:schemas-upnp-org:service:WANIPConnection:2",
      "urn:schemas-upnp-org:service:WANIPConnection:1",
      "urn:schemas-upnp-org:service:WANPPPConnection:1",
  };
  return types;
}

namespace {

// A poll slice: short on a test's clock, at most 50 ms on the real one so a
// cancelled context is seen soon.
int sliceMs(const Clock& clock, Mono deadline) {
  if (clock.fake()) return 1;
  // Rounding up and the minimum of 1 keep the last fraction of a millisecond from becoming a busy
  // loop of zero waits: 0.4 ms left gives 1, 300 ms left gives 50.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock.mono()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 1, 50));
}

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, which a plain char from the network can have, so
  // characters pass as unsigned char.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string trim(std::string_view s) {
  size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string_view::npos) return {};
  size_t b = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(a, b - a + 1));
}

// Used for argument values and for the service type inside an attribute, hence the quotes as well.
// Working character by character keeps the ampersand of an added entity from being escaped again.
std::string xmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

struct HttpReply {
  long status = 0;
  std::string body;
};

void curlOnce() {
  // Searches run in several tasks and may reach their first request together, while libcurl's
  // global setup should happen once.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One plain-HTTP request (a POST when body is set), read up to maxBody bytes;
// ends at the deadline of the clock or when ctx does.
Result<HttpReply> httpDo(const Clock& clock, const Context& ctx, Mono deadline, const std::string& url,
                         const std::string* body, const std::vector<std::string>& headers, size_t maxBody) {
  curlOnce();
  struct Sink {
    std::string data;
    size_t max = 0;
    // libcurl reports a refused write as a general write error. This flag lets the size limit be
    // told apart from it, so it is checked before the result code.
    bool tooBig = false;
  } sink{{}, maxBody, false};
  // The plus sign turns the lambda into a plain function pointer, which the variadic
  // curl_easy_setopt needs; a lambda object would be passed wrongly.
  auto write = +[](char* p, size_t sz, size_t n, void* ud) -> size_t {
    auto* s = static_cast<Sink*>(ud);
    // A chunk that would cross the limit is refused whole. With a limit of 100 and 90 bytes held,
    // a chunk of 10 fits and one of 11 ends the transfer.
    if (s->data.size() + sz * n > s->max) {
      s->tooBig = true;
      return 0;
    }
    s->data.append(p, sz * n);
    return sz * n;
  };
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> e(curl_easy_init(), curl_easy_cleanup);
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> m(curl_multi_init(), curl_multi_cleanup);
  if (!e || !m) return fail("upnp: no HTTP client");
  curl_slist* hl = nullptr;
  for (const auto& h : headers) hl = curl_slist_append(hl, h.c_str());
  // libcurl does not copy the header list, so it has to live until the transfer is over.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> hlOwn(hl, curl_slist_free_all);
  curl_easy_setopt(e.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(e.get(), CURLOPT_NOSIGNAL, 1L);
  // Only plain HTTP is allowed, and libcurl does not follow redirects unless told to. The host the
  // caller checked is therefore the host that is asked, and a redirect comes back as a status
  // other than 200.
  curl_easy_setopt(e.get(), CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(e.get(), CURLOPT_NOPROXY, "*");  // the router is on this network
  curl_easy_setopt(e.get(), CURLOPT_WRITEFUNCTION, write);
  curl_easy_setopt(e.get(), CURLOPT_WRITEDATA, &sink);
  if (hl) curl_easy_setopt(e.get(), CURLOPT_HTTPHEADER, hl);
  if (body) {
    // libcurl keeps this pointer and copies nothing, so the caller's body must outlive the call.
    // The explicit size spares it from looking for a terminating zero.
    curl_easy_setopt(e.get(), CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(e.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
  }
  curl_multi_add_handle(m.get(), e.get());
  // Declared after the handles' owners and so destroyed before them: the easy handle leaves the
  // multi handle before either is cleaned up, on the early returns too.
  struct Detach {
    CURLM* m;
    CURL* e;
    ~Detach() { curl_multi_remove_handle(m, e); }
  } detach{m.get(), e.get()};

  // The multi interface is used so that the context and the clock can be checked between short
  // waits; a blocking transfer would heed neither. A transfer that has just finished is accepted
  // even if the deadline passed meanwhile.
  for (;;) {
    int running = 0;
    if (curl_multi_perform(m.get(), &running) != CURLM_OK) return fail("upnp: HTTP client failed");
    if (running == 0) break;
    if (ctx.done()) return fail(ctx.err());
    if (clock.mono() >= deadline) return fail("upnp: request timed out", Kind::Timeout);
    curl_multi_poll(m.get(), nullptr, 0, sliceMs(clock, deadline), nullptr);
  }
  int left = 0;
  CURLcode rc = CURLE_OK;
  // curl_multi_perform reports only on the multi handle itself. Whether the transfer worked is in
  // its completion message.
  while (CURLMsg* msg = curl_multi_info_read(m.get(), &left))
    if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
  if (sink.tooBig) return fail("upnp: reply too large");
  if (rc != CURLE_OK) return fail(fmt::format("upnp: {}", curl_easy_strerror(rc)), Kind::Connection);
  HttpReply r;
  curl_easy_getinfo(e.get(), CURLINFO_RESPONSE_CODE, &r.status);
  r.body = std::move(sink.data);
  return r;
}

constexpr size_t kMaxSoapReply = 64 * 1024;

// Turns each action into one SOAP POST to the control URL. It holds a reference to the clock,
// which must outlive the client and any mapping that keeps it.
class SoapClient : public IgdClient {
 public:
  SoapClient(std::string url, std::string type, const Clock& clock)
      : url_(std::move(url)), type_(std::move(type)), clock_(clock) {}

  Result<std::string> GetExternalIPAddress(const Context& ctx, Mono deadline) override {
    auto r = call(ctx, deadline, "GetExternalIPAddress", {});
    if (!r) return fail(r.error());
    return value(*r, "NewExternalIPAddress");
  }
  Status AddPortMapping(const Context& ctx, Mono deadline, const std::string& remoteHost, int extPort,
                        const std::string& protocol, int intPort, const std::string& intClient, bool enabled,
                        const std::string& description, uint32_t lease) override {
    auto r = call(ctx, deadline, "AddPortMapping",
                  {{"NewRemoteHost", remoteHost},
                   {"NewExternalPort", std::to_string(extPort)},
                   {"NewProtocol", protocol},
                   {"NewInternalPort", std::to_string(intPort)},
                   {"NewInternalClient", intClient},
                   {"NewEnabled", enabled ? "1" : "0"},
                   {"NewPortMappingDescription", description},
                   {"NewLeaseDuration", std::to_string(lease)}});
    if (!r) return fail(r.error());
    return {};
  }
  Status DeletePortMapping(const Context& ctx, Mono deadline, const std::string& remoteHost, int extPort,
                           const std::string& protocol) override {
    auto r = call(ctx, deadline, "DeletePortMapping",
                  {{"NewRemoteHost", remoteHost}, {"NewExternalPort", std::to_string(extPort)}, {"NewProtocol", protocol}});
    if (!r) return fail(r.error());
    return {};
  }

 private:
  using Args = std::vector<std::pair<std::string, std::string>>;

  // Arguments are written in the order given, their values escaped. Success returns the raw reply
  // for the caller to search; a status other than 200 becomes an error.
  Result<std::string> call(const Context& ctx, Mono deadline, const std::string& action, const Args& args) {
    std::string body = "<?xml version=\"1.0\"?>\r\n"
                       "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                       "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>";
    body += fmt::format("<u:{} xmlns:u=\"{}\">", action, xmlEscape(type_));
    for (const auto& [k, v] : args) body += fmt::format("<{0}>{1}</{0}>", k, xmlEscape(v));
    body += fmt::format("</u:{}></s:Body></s:Envelope>\r\n", action);
    // The action header must be the service type and action joined by a hash sign inside quotes.
    // The empty Expect header stops libcurl from sending its own and waiting for an interim reply
    // that simple HTTP servers may not give.
    std::vector<std::string> headers{"Content-Type: text/xml; charset=\"utf-8\"",
                                     fmt::format("SOAPAction: \"{}#{}\"", type_, action), "Expect:"};
    auto r = httpDo(clock_, ctx, deadline, url_, &body, headers, kMaxSoapReply);
    if (!r) return fail(r.error());
    if (r->status != 200) {
      // A refusal usually carries a UPnP error code in its body, which says more than the HTTP
      // status. A 500 with errorCode 718 is reported as 718, one without a code as 500.
      std::string code = value(r->body, "errorCode");
      return fail(fmt::format("upnp: {} refused ({})", action, code.empty() ? std::to_string(r->status) : code));
    }
    return std::move(r->body);
  }

  static std::string value(const std::string& xml, const char* name) {
    NameValueParserData pd{};
    ParseNameValue(xml.data(), static_cast<int>(xml.size()), &pd);
    const char* v = GetValueFromNameValueList(&pd, name);
    // The value points into the parsed list, so it is copied before the list is freed. A missing
    // name gives an empty string.
    std::string out = v ? v : "";
    ClearNameValueList(&pd);
    return out;
  }

  std::string url_;
  std::string type_;
  const Clock& clock_;
};

// Compares addresses only. The port may differ, since routers often serve the description and
// control from ports of their own.
bool sameHost(std::string_view url, const IPAddr& responder) {
  auto ip = parseIP(urlHost(url));
  return ip && *ip == responder;
}

}  // namespace

std::shared_ptr<IgdClient> soapIGD(std::string controlURL, std::string serviceType, const Clock& clock) {
  return std::make_shared<SoapClient>(std::move(controlURL), std::move(serviceType), clock);
}

std::string urlHost(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  if (lower(url.substr(0, scheme.size())) != scheme) return {};
  std::string_view rest = url.substr(scheme.size());
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // In user:x@host the text before the first colon is the user, not the host, so it would be
  // compared instead of the host really contacted.
  if (rest.find('@') != std::string_view::npos) return {};  // no user part
  if (!rest.empty() && rest[0] == '[') {
    size_t end = rest.find(']');
    return end == std::string_view::npos ? std::string() : std::string(rest.substr(1, end - 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

std::string resolveURL(const std::string& base, const std::string& ref) {
  if (lower(ref.substr(0, 7)) == "http://" || lower(ref.substr(0, 8)) == "https://") return ref;
  size_t hostStart = base.find("://");
  hostStart = hostStart == std::string::npos ? 0 : hostStart + 3;
  size_t pathStart = base.find('/', hostStart);
  std::string origin = pathStart == std::string::npos ? base : base.substr(0, pathStart);
  if (!ref.empty() && ref[0] == '/') return origin + ref;
  std::string dir = pathStart == std::string::npos ? "/" : base.substr(pathStart, base.rfind('/') - pathStart + 1);
  return origin + dir + ref;
}

std::optional<SsdpAnswer> parseSSDPAnswer(std::string_view d) {
  // The first test also proves that nine characters exist; without that, substr(9, 3) would throw
  // on a shorter datagram.
  if (lower(d.substr(0, 9)) != "http/1.1 " || d.substr(9, 3) != "200") return std::nullopt;
  SsdpAnswer a;
  size_t pos = 0;
  while (pos < d.size()) {
    size_t end = d.find('\n', pos);
    std::string_view line = d.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? d.size() : end + 1;
    // Splitting at the first colon leaves those inside a URL in the value. The status line
    // normally has none and is skipped, and trim removes the carriage return.
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string key = lower(trim(line.substr(0, colon)));
    if (key == "location") a.location = trim(line.substr(colon + 1));
    else if (key == "st") a.st = trim(line.substr(colon + 1));
  }
  // Without a location there is nothing to download, while a missing st is left for the search to
  // accept.
  if (a.location.empty()) return std::nullopt;
  return a;
}

Result<std::shared_ptr<IgdClient>> igdFromDescription(const UpnpSettings& set, const Context& ctx, Mono deadline,
                                                      const std::string& location, const IPAddr& responder,
                                                      const std::string& serviceType) {
  // A description or control URL elsewhere than the answering host would
  // let any device on the network send our requests to a third host.
  if (!sameHost(location, responder)) return fail("upnp: description not on the answering host");
  auto r = httpDo(*set.clock, ctx, deadline, location, nullptr, {}, set.maxDescription);
  if (!r) return fail(r.error());
  if (r->status != 200) return fail(fmt::format("upnp: description status {}", r->status));
  IGDdatas data{};
  parserootdesc(r->body.data(), static_cast<int>(r->body.size()), &data);
  const IGDdatas_service* svc = nullptr;
  // The parser keeps two connection services, and a router may fill either. One counts only if it
  // has the searched type and a control URL; if both do, the second is used.
  for (const IGDdatas_service* s : {&data.first, &data.second})
    if (serviceType == s->servicetype && s->controlurl[0]) svc = s;
  if (!svc) return fail("upnp: no connection service");
  // URLBase is optional in a description. Without it, relative control URLs are resolved against
  // the address the description came from.
  std::string base = data.urlbase[0] ? std::string(data.urlbase) : location;
  std::string control = resolveURL(base, svc->controlurl);
  // Checked again after resolving, because URLBase or an absolute control URL can name another
  // host even when the location did not.
  if (!sameHost(control, responder)) return fail("upnp: control URL not on the answering host");
  return soapIGD(control, serviceType, *set.clock);
}

namespace {

// One SSDP search for a service type: every answer's service goes to add.
void ssdpSearch(const UpnpSettings& set, const Context& ctx, Mono deadline, const std::string& type,
                const std::function<void(std::shared_ptr<IgdClient>)>& add) {
  // Left unconnected on purpose of the protocol: the search goes to a multicast group, but answers
  // come from each router's own address.
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(set.ssdpPort));
  if (inet_pton(AF_INET, set.ssdpHost.c_str(), &to.sin_addr) != 1) return;
  // MX lets devices spread their answers over up to two seconds, so a much shorter search limit
  // could miss some.
  std::string msg = fmt::format(
      "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nST: {}\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\n\r\n", type);
  if (::sendto(fd.get(), msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) return;
  const Clock& clock = *set.clock;
  // Anyone on the network may answer, as often as it likes: only answers
  // that name their own host are kept, a few per host and a few in all.
  std::set<std::string> seen;
  std::map<IPAddr, size_t> perHost;  // answers kept from each host
  while (!ctx.done() && clock.mono() < deadline) {
    pollfd p{fd.get(), POLLIN, 0};
    // A timeout and a failed poll both go back to the loop condition, which ends the search at the
    // deadline or with the context.
    if (::poll(&p, 1, sliceMs(clock, deadline)) <= 0) continue;
    char buf[2048];
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n = ::recvfrom(fd.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n <= 0) continue;
    auto a = parseSSDPAnswer(std::string_view(buf, static_cast<size_t>(n)));
    // An answer that names no type is accepted, because the description is checked for the type
    // later. One that names another type belongs to a different search.
    if (!a || (!a->st.empty() && a->st != type) || a->location.size() > set.maxLocation) continue;
    IPAddr responder = ipV4(reinterpret_cast<const uint8_t*>(&from.sin_addr));
    // A device commonly repeats its answer, so a location already seen is not downloaded again.
    if (!sameHost(a->location, responder) || seen.size() >= set.maxAnswers || seen.contains(a->location)) continue;
    size_t& fromHost = perHost[responder];
    if (fromHost >= set.maxAnswersPerHost) continue;
    // Counted before the download, so an answer whose description turns out unusable still takes
    // up its place and cannot cause further requests.
    ++fromHost;
    seen.insert(a->location);
    // The download runs inside the receive loop and shares its deadline. Answers arriving
    // meanwhile wait in the socket's buffer.
    if (auto c = igdFromDescription(set, ctx, deadline, a->location, responder, type)) add(*c);
  }
}

}  // namespace

IGDList findIGD(const UpnpSettings& set, const Context& ctx) {
  // One deadline for all searches. They do not stop at the first answer, so a call normally lasts
  // the full search limit unless the context ends.
  Mono deadline = set.clock->mono() + set.searchLimit;
  std::mutex mu;  // guards found
  IGDList found;
  {
    std::vector<std::unique_ptr<Task>> searches;
    for (const std::string& type : igdServiceTypes()) {
      searches.push_back(std::make_unique<Task>("upnp-search", [&, type] {
        ssdpSearch(set, ctx, deadline, type, [&](std::shared_ptr<IgdClient> c) {
          // Called from several search tasks, so the order of the list depends on which router
          // answers first.
          std::lock_guard lk(mu);
          found.push_back(std::move(c));
        });
      }));
    }
  }  // the searches are joined here
  return found;
}

Result<Mapping> upnpMap(const UpnpSettings& set, const Context& ctx, std::shared_ptr<IgdClient> client,
                        const IPAddr& local, const std::string& proto, int intPort, int extPort, Dur lease) {
  IGDList clients;
  // A renewal goes straight to the client that made the mapping and saves the search. If that
  // client fails, no search follows within this call.
  if (client) clients.push_back(std::move(client));
  else clients = findIGD(set, ctx);
  const std::string protocol = proto == "tcp" ? "TCP" : "UDP";
  for (auto& c : clients) {
    if (ctx.done()) break;
    // Shared by all requests to one client, the second mapping attempt included, so a slow router
    // cannot use up more than its limit before the next one is tried.
    Mono deadline = set.clock->mono() + set.clientLimit;
    auto extText = c->GetExternalIPAddress(ctx, deadline);
    if (!extText) continue;
    // Only the form of the address is checked here; whether it is public is decided by the port
    // mapper.
    auto ip = parseIP(*extText);
    if (!ip) continue;
    bool ok = c->AddPortMapping(ctx, deadline, "", extPort, protocol, intPort, ipText(local), true, set.description,
                                wireSeconds(lease))
                  .has_value();
    // Some routers only take permanent leases.
    if (!ok) ok = c->AddPortMapping(ctx, deadline, "", extPort, protocol, intPort, ipText(local), true,
                                    set.description, 0)
                      .has_value();
    if (!ok) continue;
    Mapping m;
    m.proto = proto;
    m.method = "upnp";
    m.intPort = intPort;
    m.extIP = *ip;
    m.extPort = extPort;
    // The reply names no lease, so the asked one is assumed. A permanent mapping gets the same
    // expiry, which keeps it being renewed here, but on the router it stays until it is deleted.
    m.expires = set.clock->mono() + lease;
    m.upnp = c;
    return m;
  }
  return fail("upnp: no gateway");
}

}  // namespace tdx
