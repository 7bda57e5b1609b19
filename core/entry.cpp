/*
 * Turns index entries into the JSON objects that are stored and sent, one member per relative
 * path.
 */
#include "core/entry.h"

namespace tdx {

Json Entry::toJson() const {
  Json j = Json::object();
  j["s"] = Size;
  j["m"] = MTime;
  putBool(j, "d", Deleted);
  putBool(j, "dir", Dir);
  putStr(j, "o", Origin);
  putInt(j, "b", Base);
  return j;
}

Json indexJson(const Index& files) {
  Json j = Json::object();
  for (const auto& [rel, e] : files) j[rel] = e.toJson();
  return j;
}

}  // namespace tdx
