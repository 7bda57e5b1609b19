/*
 * Turns a snapshot into the page's wording. summary() picks one of three phrases, and rows()
 * builds the facts from natText() and portMapText(). Values that are absent get a text of their
 * own or a zero, so no caller has to test for them.
 */
#include "app/pages/connection_details.h"

#include <QString>

namespace tdx::app::Connection {

namespace {

bool isMappingMethod(const std::optional<std::string>& v) {
  return v && (*v == "pcp" || *v == "nat-pmp" || *v == "upnp");
}

}  // namespace

// Either fact is enough: a "hard" router with "upnp" still reads as directly reachable. A
// connected computer whose router is not measured and has no mapping falls through to the strict
// phrase.
std::string summary(const Snapshot& snap) {
  if (!snap.service.connected) return "Offline";
  const auto& nat = snap.network.nat;
  if ((nat && (*nat == "open" || *nat == "easy")) || isMappingMethod(snap.network.portMap))
    return "Reachable directly";
  return "Behind a strict router";
}

std::string natText(const Snapshot::Network& network) {
  std::string nat = network.nat.value_or("");
  std::string out;
  if (nat == "open")
    out = "No address translation: other computers can reach this one directly.";
  else if (nat == "easy")
    out = "Keeps the same public port for each connection, so direct connections usually work.";
  else if (nat == "hard")
    out = "Changes the public port for each connection. Direct connections take longer and may need another of your "
          "computers to pass traffic along.";
  else
    out = "Not measured yet.";
  if (network.nat64.value_or(false)) out += " IPv6-only network with NAT64.";
  return out;
}

// Three cases: nothing yet, a method name such as "upnp", shown as "(UPNP)", and any other text,
// taken as a sentence: "no answer" becomes "No answer."
std::string portMapText(const std::optional<std::string>& portMap) {
  if (!portMap || portMap->empty()) return "Not tried yet.";
  if (isMappingMethod(portMap))
    return "The router forwards a port to this computer (" + QString::fromStdString(*portMap).toUpper().toStdString() +
           ").";
  // The core's own short sentence; the first character may be a multi-byte one.
  QString text = QString::fromStdString(*portMap);
  // A character outside the basic plane takes two UTF-16 units; cutting after one would split the
  // pair and spoil the text.
  int first = text.at(0).isHighSurrogate() && text.size() > 1 ? 2 : 1;
  return (text.left(first).toUpper() + text.mid(first)).toStdString() + ".";
}

std::vector<Row> rows(const Snapshot& snap) {
  std::string service = "Connected";
  if (!snap.service.connected) {
    service = "Not connected";
    if (snap.service.error && !snap.service.error->empty()) service += " (" + *snap.service.error + ")";
  }
  // A port the snapshot does not carry reads as 0.
  return {
      {"Service", service},
      {"Router", natText(snap.network)},
      {"Port mapping", portMapText(snap.network.portMap)},
      {"Ports", "UDP " + std::to_string(snap.network.udpPort.value_or(0)) + ", TCP " +
                    std::to_string(snap.network.tcpPort.value_or(0))},
      {"Computer ID", snap.deviceId, true},
  };
}

}  // namespace tdx::app::Connection
