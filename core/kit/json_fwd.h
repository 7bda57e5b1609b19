// The JSON types by name only, for headers. The JSON library costs seconds in
// every translation unit that includes it, so only the .cpp files that read or
// write JSON include core/kit/json.h.
#pragma once
#include <nlohmann/json_fwd.hpp>

namespace tdx {

using Json = nlohmann::ordered_json;
// Members sorted by key (byte order); lookups and parsing are logarithmic.
using SortedJson = nlohmann::json;

}  // namespace tdx
