// Enums inside, text at the edges: each enum that travels as text keeps one
// table of its values and their wire text, read and written through these.
#pragma once
#include <string_view>
#include <utility>

namespace tdx {

template <class E, size_t N>
constexpr std::string_view textOf(const std::pair<E, std::string_view> (&table)[N], E value) {
  for (const auto& [v, text] : table)
    if (v == value) return text;
  return "";
}

// The value whose text is text; unknown text reads as other.
template <class E, size_t N>
constexpr E fromText(const std::pair<E, std::string_view> (&table)[N], std::string_view text, E other) {
  for (const auto& [v, t] : table)
    if (t == text) return v;
  return other;
}

}  // namespace tdx
