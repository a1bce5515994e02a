/*
 * Serves the client's local pages from a compiled-in table of brotli streams. A request path is
 * normalised, looked up under several candidate names, decoded, and sent with a media type and,
 * for HTML, a content security policy. The same steps run over the built-in tables or over tables
 * the caller passes in. Nothing is cached here, so each request decodes its file again.
 */
#include "assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

#include "context.hpp"
#include "log.hpp"
#include "text.hpp"
#include "url.hpp"

namespace quenmar {

namespace {

AssetTables builtin_tables() {
  return {ASSET_TABLE, ASSET_SCRIPT_HASHES, ASSET_PAGE_HASHES};
}

const AssetEntry* find_entry(std::span<const AssetEntry> table, std::string_view key) {
  // Binary search, so the table must be sorted by key in byte order; in an unsorted one existing
  // keys could be missed. The result points into the table.
  auto it = std::lower_bound(table.begin(), table.end(), key,
                             [](const AssetEntry& e, std::string_view k) { return e.key < k; });
  return it != table.end() && it->key == key ? &*it : nullptr;
}

std::string media_type(std::string_view name, std::string_view bytes) {
  if (name.ends_with(".html")) return "text/html";
  if (name.ends_with(".css")) return "text/css";
  if (name.ends_with(".js")) return "text/javascript";
  if (bytes.starts_with("wOF2") || bytes.starts_with("wOFF")) return "application/font-woff";
  return "application/octet-stream";
}

// The built-in policy with the hashes that apply to the page appended to
// its script sources.
std::string page_policy(const AssetTables& tables, std::string_view key) {
  // Works on a separate vector, so one page's hashes do not pile up in the policy of the next.
  std::vector<CspDirective> csp = context().csp;
  auto script =
      std::find_if(csp.begin(), csp.end(), [](const CspDirective& d) { return d.name == "script-src"; });
  // A policy without a script-src directive is sent unchanged, with no hashes at all.
  if (script != csp.end()) {
    auto add = [&](std::string_view hash) {
      if (std::find(script->sources.begin(), script->sources.end(), hash) == script->sources.end())
        script->sources.emplace_back(hash);
    };
    for (auto h : tables.script_hashes) add(h);
    for (const auto& p : tables.page_hashes)
      if (p.page == key) add(p.hash);
  }
  return csp_text(csp);
}

AssetResponse failure(std::string body) {
  log::error(log::LIB, "{}", body);
  return AssetResponse{500, "text/plain", {}, std::move(body)};
}

}  // namespace

std::optional<std::string> decode_asset(const AssetEntry& entry) {
  // The buffer has exactly the recorded size: a longer stream makes the decoder fail, and a
  // shorter one is caught by the size comparison below.
  std::string out(entry.decoded_size, '\0');
  std::size_t size = out.size();
  auto r = BrotliDecoderDecompress(entry.stored_size, entry.stored, &size,
                                   reinterpret_cast<std::uint8_t*>(out.data()));
  if (r != BROTLI_DECODER_RESULT_SUCCESS || size != entry.decoded_size) return std::nullopt;
  return out;
}

std::optional<std::string> asset_bytes(std::string_view key) {
  const AssetEntry* e = find_entry(ASSET_TABLE, key);
  if (!e) return std::nullopt;
  return decode_asset(*e);
}

std::vector<std::string> asset_keys() {
  std::vector<std::string> keys;
  for (const auto& e : ASSET_TABLE) keys.emplace_back(e.key);
  return keys;
}

std::vector<std::string> asset_script_hashes() {
  return std::vector<std::string>(ASSET_SCRIPT_HASHES.begin(), ASSET_SCRIPT_HASHES.end());
}

std::vector<std::string> asset_page_hashes(std::string_view key) {
  std::vector<std::string> out;
  for (const auto& p : ASSET_PAGE_HASHES)
    if (p.page == key) out.emplace_back(p.hash);
  return out;
}

AssetResponse serve_local_asset_from(const AssetTables& tables, std::string_view url_path) {
  std::string_view raw = url_path;
  // Just one slash goes, before decoding: "/docs/" becomes "/docs" here and "docs" below, while
  // "/" becomes empty and so index.html.
  if (raw.ends_with('/')) raw.remove_suffix(1);
  // A "%" not followed by two hex digits stays as it is, and bytes that do
  // not form UTF-8 are replaced.
  std::string path = to_valid_utf8(percent_decode(raw));
  if (path.empty())
    path = "index.html";
  else if (path.front() == '/')
    path.erase(0, 1);

  const AssetEntry* entry = nullptr;
  std::string name;
  // For "docs" this tries "/docs", "/docs.html", "/docs/index.html", then "/index.html". An
  // unknown path therefore gets the boot page with status 200, and the lookup fails only if that
  // page is absent too.
  for (std::string candidate : {path, path + ".html", path + "/index.html", std::string("index.html")}) {
    if ((entry = find_entry(tables.entries, "/" + candidate))) {
      name = std::move(candidate);
      break;
    }
  }
  if (!entry) return failure("asset not found: " + path);
  auto bytes = decode_asset(*entry);
  if (!bytes) return failure("asset could not be decoded: " + name);

  AssetResponse res;
  res.mime = media_type(name, *bytes);
  if (name.ends_with(".html")) {
    res.body = to_valid_utf8(*bytes);
    // Page hashes are matched against the table key, which has the leading slash that name lacks.
    res.headers.emplace_back("Content-Security-Policy", page_policy(tables, entry->key));
  } else {
    res.body = std::move(*bytes);
  }
  return res;
}

AssetResponse serve_local_asset(std::string_view url_path) {
  return serve_local_asset_from(builtin_tables(), url_path);
}

}  // namespace quenmar
