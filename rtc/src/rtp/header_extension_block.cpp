/*
 * Converts the extension block of an RTP header between bytes and a list of elements. The profile
 * selects the layout: one-byte element headers, two-byte ones, or, for any other value, a block
 * treated as opaque bytes. Callers must use the same profile for sizing and writing, since
 * extension_block_size counts the bytes that marshal_extension_block appends, final padding
 * included.
 */
#include "rtp/header_extension_block.h"

#include <string>

namespace rtc::internal {
namespace {

RtpResult<void> check_element(uint16_t profile, const HeaderExtension& e) {
  if (profile == one_byte_extension_profile) {
    if (e.id < 1 || e.id > 14)
      return RtpError{"header extension id " + std::to_string(e.id) +
                      " cannot be carried in the one-byte form (ids 1 to 14)"};
    // The four length bits store the size minus one, so 1 to 16 bytes fit and an empty payload has
    // no encoding.
    if (e.payload.empty() || e.payload.size() > 16)
      return RtpError{"a one-byte header extension carries 1 to 16 bytes, not " + std::to_string(e.payload.size())};
  } else if (is_two_byte_profile(profile)) {
    if (e.id < 1) return RtpError{"header extension id 0 is reserved"};
    if (e.payload.size() > 255)
      return RtpError{"a two-byte header extension carries at most 255 bytes, not " + std::to_string(e.payload.size())};
  }
  return {};
}

}  // namespace

RtpResult<std::vector<HeaderExtension>> parse_extension_block(uint16_t profile, std::span<const uint8_t> block) {
  std::vector<HeaderExtension> elements;
  if (profile == one_byte_extension_profile) {
    size_t i = 0;
    while (i < block.size()) {
      const uint8_t b = block[i];
      const uint8_t id = b >> 4;
      if (id == 0) {  // padding; id 0 is reserved for it, so its length bits are not read
        ++i;
        continue;
      }
      const size_t len = (b & 0x0F) + 1u;
      if (id == 15) break;  // reserved: the rest of the block is not to be read
      ++i;
      if (i + len > block.size()) return RtpError{"RTP header extension element runs past its block"};
      elements.push_back({id, std::vector<uint8_t>(block.begin() + i, block.begin() + i + len)});
      i += len;
    }
  } else if (is_two_byte_profile(profile)) {
    size_t i = 0;
    while (i < block.size()) {
      const uint8_t id = block[i];
      // A zero byte is padding and stands alone, without a length byte after it.
      if (id == 0) {
        ++i;
        continue;
      }
      // Makes sure the length byte exists before it is read. A length of 0 is valid in this form
      // and gives an empty payload.
      if (i + 2 > block.size()) return RtpError{"RTP header extension element runs past its block"};
      const size_t len = block[i + 1];
      i += 2;
      if (i + len > block.size()) return RtpError{"RTP header extension element runs past its block"};
      elements.push_back({id, std::vector<uint8_t>(block.begin() + i, block.begin() + i + len)});
      i += len;
    }
  } else {
    // The whole block becomes one element with id 0, which the writer puts back without an element
    // header.
    elements.push_back({0, std::vector<uint8_t>(block.begin(), block.end())});
  }
  return elements;
}

size_t extension_block_size(uint16_t profile, const std::vector<HeaderExtension>& elements) {
  size_t n = 0;
  const size_t per_element = profile == one_byte_extension_profile ? 1 : is_two_byte_profile(profile) ? 2 : 0;
  for (const auto& e : elements) n += per_element + e.payload.size();
  // Rounds up to whole words: one-byte elements with 3 and 2 bytes of payload take 4 + 3 = 7, so
  // the result is 8.
  return (n + 3) / 4 * 4;
}

RtpResult<void> marshal_extension_block(uint16_t profile, const std::vector<HeaderExtension>& elements,
                                        std::vector<uint8_t>& out) {
  // The buffer may already hold other data, so alignment is measured from here and not from its
  // beginning.
  const size_t start = out.size();
  for (const auto& e : elements) {
    // Elements before a refused one have been appended by then, so after an error the caller must
    // not use the buffer's tail.
    if (auto ok = check_element(profile, e); !ok) return ok;
    if (profile == one_byte_extension_profile) {
      // Id 3 with 5 bytes of payload gives 0x34.
      out.push_back(uint8_t(e.id << 4 | (e.payload.size() - 1)));
    } else if (is_two_byte_profile(profile)) {
      out.push_back(e.id);
      out.push_back(uint8_t(e.payload.size()));
    }
    out.insert(out.end(), e.payload.begin(), e.payload.end());
  }
  while ((out.size() - start) % 4 != 0) out.push_back(0);
  return {};
}

}  // namespace rtc::internal
