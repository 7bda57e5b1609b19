// UPnP Internet Gateway Device: finding the router's connection services
// (an SSDP search per service type, the device description parsed by
// miniupnpc) and asking one of them for a port mapping over SOAP. Every
// request runs on the caller's task with a deadline on the settings' clock,
// so nothing blocks past its limit and no worker is left behind.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/kit/clock.h"
#include "core/kit/context.h"
#include "core/kit/error.h"
#include "core/net/portmap/router.h"

namespace tdx {

// One connection service on the router (WANIPConnection or WANPPPConnection).
// Any thread may call it; each call ends by its deadline.
class IgdClient {
 public:
  virtual ~IgdClient() = default;
  virtual Result<std::string> GetExternalIPAddress(const Context& ctx, Mono deadline) = 0;
  virtual Status AddPortMapping(const Context& ctx, Mono deadline, const std::string& remoteHost, int extPort,
                                const std::string& protocol, int intPort, const std::string& intClient,
                                bool enabled, const std::string& description, uint32_t lease) = 0;
  virtual Status DeletePortMapping(const Context& ctx, Mono deadline, const std::string& remoteHost, int extPort,
                                   const std::string& protocol) = 0;
};

using IGDList = std::vector<std::shared_ptr<IgdClient>>;

struct UpnpSettings {
  const Clock* clock = &Clock::real();
  Dur searchLimit = 3s;   // the whole search for services
  Dur clientLimit = 3s;   // one service's part of a mapping attempt
  Dur deleteLimit = 2s;   // one removal
  // Where the search goes: the SSDP multicast group, or a test's responder.
  std::string ssdpHost = "239.255.255.250";
  int ssdpPort = 1900;
  size_t maxDescription = 64 * 1024;  // larger device descriptions are refused
  size_t maxAnswers = 32;             // distinct search answers followed, per search
  size_t maxAnswersPerHost = 4;       // of them from one host, so one cannot crowd out the router
  size_t maxLocation = 512;           // longer locations in an answer are ignored
  std::string description = "Tandrelle";
};

// The service types searched for, in order.
const std::vector<std::string>& igdServiceTypes();

// A SOAP client for the service at controlURL.
std::shared_ptr<IgdClient> soapIGD(std::string controlURL, std::string serviceType, const Clock& clock);

// Fetches and reads the device description at location and returns the
// client of its service of that type. The description and the control URL
// must name the host that answered the search.
Result<std::shared_ptr<IgdClient>> igdFromDescription(const UpnpSettings& set, const Context& ctx, Mono deadline,
                                                      const std::string& location, const IPAddr& responder,
                                                      const std::string& serviceType);

// The connection services that answer on the network within the search limit.
IGDList findIGD(const UpnpSettings& set, const Context& ctx);

// Maps the port through client, or through every service found when client
// is none; "upnp: no gateway" when none of them mapped it.
Result<Mapping> upnpMap(const UpnpSettings& set, const Context& ctx, std::shared_ptr<IgdClient> client,
                        const IPAddr& local, const std::string& proto, int intPort, int extPort, Dur lease);

// Pieces of the protocol that tests check on their own.
// The headers of one search answer, or none when it is not one.
struct SsdpAnswer {
  std::string location;
  std::string st;
};
std::optional<SsdpAnswer> parseSSDPAnswer(std::string_view datagram);
// The host part of an http URL ("" when it is not one).
std::string urlHost(std::string_view url);
// ref resolved against base (absolute, rooted or relative path).
std::string resolveURL(const std::string& base, const std::string& ref);

}  // namespace tdx
