/*
 * Turns the JSON text of an update manifest into checked fields, then decides whether they amount
 * to an update for a given client version. Parsing stops at the first bad field and returns its
 * error text, so a caller gets a complete manifest or none. Comparing versions is a separate step
 * that yields an update or nothing, not an error.
 */
#include "update_manifest.hpp"

#include <nlohmann/json.hpp>

#include "text.hpp"

namespace quenmar {

namespace {

using nlohmann::json;

// The text member `key`, nothing when it is absent; an error when it is
// there but not a text.
Result<std::optional<std::string>> text_member(const json& object, const char* key) {
  auto it = object.find(key);
  // An explicit null counts as absent, so "notes": null is accepted like a manifest without notes.
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return err(std::string("manifest field ") + key + " is not a text");
  return std::optional<std::string>(it->get<std::string>());
}

Status read_platform(const json& doc, UpdateManifest& out) {
  auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object()) return err("manifest has no platforms");
  auto entry = platforms->find(std::string(UPDATE_PLATFORM));
  if (entry == platforms->end() || !entry->is_object())
    return err("manifest has no package for " + std::string(UPDATE_PLATFORM));
  auto url = text_member(*entry, "url");
  auto signature = text_member(*entry, "signature");
  if (!url) return err(url.error());
  if (!signature) return err(signature.error());
  if (!*url || !ascii_lower(**url).starts_with("https://"))
    return err("manifest package address is not https");
  if (!*signature || trim_ws(**signature).empty()) return err("manifest package has no signature");
  // The parser marks only non-negative integers as unsigned, so -5, 4096.0 and "4096" are all
  // refused here.
  auto size = entry->find("size");
  if (size == entry->end() || !size->is_number_unsigned() || size->get<std::uint64_t>() == 0)
    return err("manifest package has no size");
  if (size->get<std::uint64_t>() > MAX_PACKAGE_BYTES)
    return err("manifest package is larger than " + std::to_string(MAX_PACKAGE_BYTES) + " bytes");
  // Written only after every check has passed, so a failure leaves `out` untouched.
  out.size = size->get<std::uint64_t>();
  out.url = **url;
  out.signature = **signature;
  return {};
}

}  // namespace

Result<UpdateManifest> parse_update_manifest(std::string_view json_text) {
  if (json_text.size() > MAX_MANIFEST_BYTES) return err("manifest is too large");
  // With exceptions turned off, malformed text comes back as a discarded value, which the next
  // line turns into an error.
  json doc = json::parse(json_text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return err("manifest is not a JSON object");
  UpdateManifest m;
  auto version = text_member(doc, "version");
  if (!version) return err(version.error());
  if (!*version) return err("manifest has no version");
  auto parsed = SemVer::parse(**version);
  if (!parsed) return err("manifest version is not a semantic version");
  m.version = *parsed;
  m.version_text = **version;
  auto pub_date = text_member(doc, "pub_date");
  auto notes = text_member(doc, "notes");
  if (!pub_date) return err(pub_date.error());
  if (!notes) return err(notes.error());
  m.pub_date = pub_date->value_or("");
  m.notes = notes->value_or("");
  if (auto st = read_platform(doc, m); !st) return err(st.error());
  return m;
}

std::optional<Update> offered_update(const UpdateManifest& manifest, const SemVer& current) {
  // Equal precedence gives 0 and so no offer: a client at 1.39.0 is not offered 1.39.0 again.
  if (compare_precedence(manifest.version, current) <= 0) return std::nullopt;
  return Update{manifest.version_text, manifest.notes, manifest.url, manifest.signature, manifest.size};
}

}  // namespace quenmar
