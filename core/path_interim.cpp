// Path's rank, display form and JSON, here only until link.cpp arrives with
// the multiplexer and defines them; delete this file then.
#include "core/link.h"

namespace tdx {

int Path::rank() const {
  if (Kind == "lan" || Kind == "direct") return 3;
  if (Kind == "relay") return Via == "service" ? 1 : 2;
  return 0;
}

std::string Path::String() const {
  if (Kind == "relay") return "relay via " + Via;
  return Kind + " " + Net + " " + Addr;
}

Json Path::toJson() const {
  Json j = Json::object();
  j["kind"] = Kind;
  putStr(j, "via", Via);
  putStr(j, "addr", Addr);
  putStr(j, "net", Net);
  return j;
}

}  // namespace tdx
