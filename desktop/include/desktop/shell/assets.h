#pragma once
// The page's files, compressed with brotli at build time and compiled into the program.

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvora::shell {

struct EmbeddedAsset {
  std::string_view key;        // path inside the front-end folder, '/' separators, one leading '/': "/index.html"
  std::string_view mime_type;  // the Content-Type it is served with
  std::span<const std::uint8_t> compressed;  // brotli stream
  std::size_t size = 0;                      // length once decompressed
};

// FNV-1a over the key, started from `seed`: the hash of the generated perfect-hash map.
std::uint64_t asset_key_hash(std::uint64_t seed, std::string_view key);

struct AssetTable {
  // A perfect-hash map: `slots[asset_key_hash(seed, key) % slots.size()]` is the only row
  // that can hold `key`; empty slots have an empty key.
  std::uint64_t seed = 0;
  std::vector<EmbeddedAsset> slots;
  // Content-security sources of the script files, one per file in the order the build listed
  // them ("/app.js", then "/qrcode.js"), each "'sha256-<standard base64>'".
  std::vector<std::string> script_hashes;
  // Page path -> the hashes of that page's inline scripts; pages without one are absent.
  std::map<std::string, std::vector<std::string>, std::less<>> page_hashes;

  const EmbeddedAsset* find(std::string_view key) const;
  std::size_t size() const;  // rows that hold a file
};

// The asset that answers a request for `path` (the request address's path, still
// percent-encoded): one trailing '/' removed, percent-decoded, empty meaning "index.html", a
// leading '/' dropped and the rest made a key ('\' turned into '/', one leading '/'); on a
// miss the path followed by ".html", then by "/index.html", then "index.html" itself.
// Null only when the table has no "/index.html" either.
const EmbeddedAsset* resolve_asset(const AssetTable& table, std::string_view path);

// The asset's bytes; throws std::runtime_error when the stream is corrupt.
std::vector<std::uint8_t> decompress(const EmbeddedAsset& asset);

// The table generated from the front-end folder "dist" when the program is built: the rows
// "/index.html", "/app.js", "/qrcode.js", "/brand-icon-dark.png", "/brand-icon-light.png".
AssetTable embedded_assets();

}  // namespace kelvora::shell
