// Build-time tool: turns the page's files into a C++ source that defines one function
// returning their AssetTable: each file compressed with brotli under its key in a perfect-hash
// map, the content-security hashes of the script files (in the order given) and, per HTML page,
// the hashes of its inline <script> elements.
//
//   kelvora-asset-table --output <file.cpp> --function <ns::name> --asset <key>=<file>...
//
// A key is the file's path inside the front-end folder with one leading '/': "/app.js".

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "desktop/shell/assets.h"

namespace {

struct Asset {
  std::string key;
  std::string file;
};

struct Options {
  std::string output;
  std::string function;
  std::vector<Asset> assets;
};

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error(a + " needs a value");
      return argv[++i];
    };
    if (a == "--output") options.output = value();
    else if (a == "--function") options.function = value();
    else if (a == "--asset") {
      std::string pair = value();
      auto eq = pair.find('=');
      if (eq == std::string::npos || eq == 0 || pair[0] != '/' || eq + 1 == pair.size())
        throw std::runtime_error("--asset needs <key>=<file> with a key that starts with '/': " + pair);
      options.assets.push_back({pair.substr(0, eq), pair.substr(eq + 1)});
    } else throw std::runtime_error("unknown argument " + a);
  }
  if (options.output.empty() || options.function.empty())
    throw std::runtime_error("usage: --output <file> --function <ns::name> --asset <key>=<file>...");
  for (std::size_t i = 0; i < options.assets.size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (options.assets[i].key == options.assets[j].key)
        throw std::runtime_error("key " + options.assets[i].key + " is given twice");
  return options;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream data;
  data << in.rdbuf();
  return data.str();
}

std::string extension(const std::string& path) {
  auto dot = path.rfind('.');
  if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return "";
  std::string ext = path.substr(dot + 1);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext;
}

std::string mime_type(const std::string& path) {
  static const std::map<std::string, std::string> types = {
      {"html", "text/html;charset=utf-8"},  {"htm", "text/html;charset=utf-8"},
      {"js", "text/javascript;charset=utf-8"}, {"mjs", "text/javascript;charset=utf-8"},
      {"css", "text/css;charset=utf-8"},    {"json", "application/json"},
      {"svg", "image/svg+xml"},             {"png", "image/png"},
      {"jpg", "image/jpeg"},                {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},                 {"ico", "image/x-icon"},
      {"webp", "image/webp"},               {"woff2", "font/woff2"},
      {"woff", "font/woff"},                {"txt", "text/plain;charset=utf-8"},
  };
  auto found = types.find(extension(path));
  return found == types.end() ? "application/octet-stream" : found->second;
}

std::string csp_hash(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
  std::string base64(4 * ((length + 2) / 3) + 1, '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), digest, static_cast<int>(length));
  base64.resize(static_cast<std::size_t>(written));
  return "'sha256-" + base64 + "'";
}

// The text of every <script> element without a src attribute.
std::vector<std::string> inline_scripts(const std::string& html) {
  std::string lowered = html;
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) { return std::tolower(c); });
  std::vector<std::string> scripts;
  std::size_t at = 0;
  while ((at = lowered.find("<script", at)) != std::string::npos) {
    auto tag_end = lowered.find('>', at);
    if (tag_end == std::string::npos) break;
    auto close = lowered.find("</script", tag_end);
    if (close == std::string::npos) break;
    std::string tag = lowered.substr(at, tag_end - at);
    bool has_src = tag.find(" src=") != std::string::npos || tag.find("\tsrc=") != std::string::npos ||
                   tag.find("\nsrc=") != std::string::npos;
    if (!has_src) scripts.push_back(html.substr(tag_end + 1, close - tag_end - 1));
    at = close;
  }
  return scripts;
}

std::string compress(const std::string& data) {
  std::size_t size = std::max<std::size_t>(BrotliEncoderMaxCompressedSize(data.size()), 64);
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    throw std::runtime_error("brotli compression failed");
  out.resize(size);
  return out;
}

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') out += '\\', out += static_cast<char>(c);
    else if (c < 0x20 || c >= 0x7f) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\%03o", c);
      out += buffer;
    } else out += static_cast<char>(c);
  }
  return out + "\"";
}

// The seed and slot count of a collision-free placement of the keys.
std::pair<std::uint64_t, std::size_t> perfect_hash(const std::vector<Asset>& assets) {
  std::size_t slots = std::max<std::size_t>(assets.size(), 1);
  for (;; slots += 1) {
    for (std::uint64_t seed = 0; seed < 100000; ++seed) {
      std::vector<bool> taken(slots, false);
      bool clash = false;
      for (const auto& asset : assets) {
        auto slot = kelvora::shell::asset_key_hash(seed, asset.key) % slots;
        if (taken[slot]) {
          clash = true;
          break;
        }
        taken[slot] = true;
      }
      if (!clash) return {seed, slots};
    }
  }
}

void generate(const Options& options) {
  auto split = options.function.rfind("::");
  std::string ns = split == std::string::npos ? "" : options.function.substr(0, split);
  std::string name = split == std::string::npos ? options.function : options.function.substr(split + 2);

  auto [seed, slot_count] = perfect_hash(options.assets);
  std::vector<std::string> slots(slot_count, "      {},\n");
  std::ostringstream arrays, hashes, pages;
  for (std::size_t i = 0; i < options.assets.size(); ++i) {
    const Asset& asset = options.assets[i];
    std::string data = read_file(asset.file);
    std::string packed = compress(data);
    arrays << "const std::uint8_t asset_" << i << "[] = {";
    for (std::size_t b = 0; b < packed.size(); ++b) {
      if (b % 20 == 0) arrays << "\n    ";
      arrays << static_cast<unsigned>(static_cast<unsigned char>(packed[b])) << ",";
    }
    arrays << "\n};\n";
    std::ostringstream entry;
    entry << "      {" << quoted(asset.key) << ", " << quoted(mime_type(asset.key)) << ", {asset_" << i
          << ", sizeof asset_" << i << "}, " << data.size() << "u},\n";
    slots[kelvora::shell::asset_key_hash(seed, asset.key) % slot_count] = entry.str();
    std::string ext = extension(asset.key);
    if (ext == "js" || ext == "mjs") hashes << "      " << quoted(csp_hash(data)) << ",\n";
    if (ext == "html" || ext == "htm") {
      auto scripts = inline_scripts(data);
      if (scripts.empty()) continue;
      pages << "      {" << quoted(asset.key) << ", {";
      for (const auto& script : scripts) pages << quoted(csp_hash(script)) << ", ";
      pages << "}},\n";
    }
  }

  std::ostringstream out;
  out << "// Generated by kelvora-asset-table; do not edit.\n"
      << "#include <cstdint>\n\n#include \"desktop/shell/assets.h\"\n\nnamespace {\n\n"
      << arrays.str() << "\n}  // namespace\n\n";
  if (!ns.empty()) out << "namespace " << ns << " {\n\n";
  out << "kelvora::shell::AssetTable " << name << "() {\n  return kelvora::shell::AssetTable{\n    " << seed
      << "u,\n    {\n";
  for (const auto& slot : slots) out << slot;
  out << "    },\n    {\n" << hashes.str() << "    },\n    {\n" << pages.str() << "    },\n  };\n}\n";
  if (!ns.empty()) out << "\n}  // namespace " << ns << "\n";

  std::string text = out.str();
  std::ofstream file(options.output, std::ios::binary | std::ios::trunc);
  if (!(file << text)) throw std::runtime_error("cannot write " + options.output);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    generate(parse(argc, argv));
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "kelvora-asset-table: " << e.what() << "\n";
    return 1;
  }
}
