#include "desktop/shell/assets.h"

#include <brotli/decode.h>

#include <stdexcept>

namespace kelvora::shell {

const EmbeddedAsset* AssetTable::find(std::string_view path) const {
  for (const auto& asset : assets)
    if (asset.path == path) return &asset;
  return nullptr;
}

std::vector<std::uint8_t> decompress(const EmbeddedAsset& asset) {
  std::vector<std::uint8_t> out(asset.size);
  std::size_t out_size = out.size();
  auto result = BrotliDecoderDecompress(asset.compressed.size(), asset.compressed.data(), &out_size,
                                        out.data());
  if (result != BROTLI_DECODER_RESULT_SUCCESS || out_size != asset.size)
    throw std::runtime_error("embedded asset " + std::string(asset.path) + " is corrupt");
  return out;
}

}  // namespace kelvora::shell
