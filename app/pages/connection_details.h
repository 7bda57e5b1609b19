// How well this computer can be reached by the user's other computers, in
// one phrase and in the facts behind it: the service connection, the kind
// of address translation the router does, port mapping, the ports in use
// and the computer's ID. Pure functions of a snapshot.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/client/records.h"

namespace tdx::app::Connection {

struct Row {
  std::string label, value;
  bool mono = false;  // an identifier, shown in a fixed-width font
};

std::string summary(const Snapshot& snap);
std::string natText(const Snapshot::Network& network);
std::string portMapText(const std::optional<std::string>& portMap);
std::vector<Row> rows(const Snapshot& snap);

}  // namespace tdx::app::Connection
