#pragma once
// The page's files, compressed with brotli at build time and compiled into the program.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvora::shell {

struct EmbeddedAsset {
  std::string_view path;       // relative to the front-end folder, with '/' separators: "index.html"
  std::string_view mime_type;  // the Content-Type it is served with
  std::span<const std::uint8_t> compressed;  // brotli stream
  std::size_t size = 0;                      // length once decompressed
};

struct AssetTable {
  std::vector<EmbeddedAsset> assets;
  // Content-security sources of the page's scripts, one per script file and per inline script
  // of an HTML file, in the form "'sha256-<base64>'".
  std::vector<std::string> script_hashes;

  const EmbeddedAsset* find(std::string_view path) const;
};

// The asset's bytes; throws std::runtime_error when the stream is corrupt.
std::vector<std::uint8_t> decompress(const EmbeddedAsset& asset);

// The table generated from the front-end folder "dist" when the program is built.
AssetTable embedded_assets();

}  // namespace kelvora::shell
