// Members of a JSON document as the targets read them: the backend's
// messages and the page's cards hold their numbers the same way.
#pragma once

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

namespace quenmar::fuzz {

// The member `key` of an object; nothing for a missing one or a document
// that is not an object.
inline const nlohmann::json* member(const nlohmann::json& doc, const char* key) {
  if (!doc.is_object()) return nullptr;
  auto it = doc.find(key);
  return it == doc.end() ? nullptr : &*it;
}

// An integer from -2^63 to 2^63-1, as the JSON reader holds it; nothing for
// a fraction, a larger number or any other value.
inline std::optional<std::int64_t> int64_member(const nlohmann::json& doc, const char* key) {
  const nlohmann::json* v = member(doc, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return std::nullopt;
}

}  // namespace quenmar::fuzz
