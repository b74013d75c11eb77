/*
 * Finds embedded page files by request path and unpacks them. resolve_asset turns a path into
 * candidate keys, AssetTable::find hashes each key to a single slot, and decompress restores the
 * bytes of the asset found. The lookup relies on a table whose seed puts every key in its own slot
 * under asset_key_hash.
 */
#include "desktop/shell/assets.h"

#include <brotli/decode.h>

#include <stdexcept>

namespace kelvora::shell {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%xx" sequences become their byte; a '%' without two hex digits stays as it is.
std::string percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Decoding is a single pass: "a%2Fb" becomes "a/b", and "%2541" becomes "%41", not "A".
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string as_key(std::string_view path) {
  std::string key = "/";
  for (char c : path) key += c == '\\' ? '/' : c;
  return key;
}

}  // namespace

// The table generator places keys with this same function, so after any change here the tables
// must be generated again or lookups will miss.
std::uint64_t asset_key_hash(std::uint64_t seed, std::string_view key) {
  std::uint64_t h = 1469598103934665603ull ^ (seed * 1099511628211ull);
  for (unsigned char c : key) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

const EmbeddedAsset* AssetTable::find(std::string_view key) const {
  if (slots.empty() || key.empty()) return nullptr;
  const EmbeddedAsset& slot = slots[asset_key_hash(seed, key) % slots.size()];
  // An unknown key also lands on some slot, so the stored key has to be compared.
  return slot.key == key ? &slot : nullptr;
}

std::size_t AssetTable::size() const {
  std::size_t n = 0;
  for (const auto& slot : slots) n += slot.key.empty() ? 0 : 1;
  return n;
}

const EmbeddedAsset* resolve_asset(const AssetTable& table, std::string_view path) {
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string decoded = percent_decoded(path);
  std::string_view rest = decoded;
  if (rest.empty()) rest = "index.html";
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  const std::string key = as_key(rest);
  // "/docs/" tries "/docs", "/docs.html", "/docs/index.html" and then "/index.html", so an unknown
  // path gets the main page if the table has one.
  for (const std::string& candidate : {key, key + ".html", key + "/index.html", std::string("/index.html")})
    if (const EmbeddedAsset* asset = table.find(candidate)) return asset;
  return nullptr;
}

std::vector<std::uint8_t> decompress(const EmbeddedAsset& asset) {
  std::vector<std::uint8_t> out(asset.size);
  std::size_t out_size = out.size();
  auto result = BrotliDecoderDecompress(asset.compressed.size(), asset.compressed.data(), &out_size,
                                        out.data());
  // out_size goes in as the capacity and comes back as the bytes written; a shorter result also
  // counts as corrupt.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || out_size != asset.size)
    throw std::runtime_error("embedded asset " + std::string(asset.key) + " is corrupt");
  return out;
}

}  // namespace kelvora::shell
