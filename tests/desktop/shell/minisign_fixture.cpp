/*
 * Makes a key pair by running the minisign program in a fresh temporary directory, and signs by
 * writing the data to a file there and running the program again. Key and signature files are read
 * back and Base64-encoded whole, comment lines included. The directory must last as long as the
 * object, because sign reads the secret key from it.
 */
#include "minisign_fixture.h"

#include <openssl/evp.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kelvora::shell::testing {
namespace {

std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void run(const std::string& command) {
  int status = std::system((command + " >/dev/null 2>&1 </dev/null").c_str());
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("failed: " + command);
}

}  // namespace

std::string base64(const std::string& data) {
  // Four characters per three bytes begun, plus one for the NUL that EVP_EncodeBlock also writes:
  // 4 bytes give 9 here, and resize then cuts to n = 8.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

MinisignKey::MinisignKey() {
  char tmpl[] = "/tmp/kelvora-minisign-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("cannot create a directory for the test key");
  dir_ = tmpl;
  run("minisign -G -W -p '" + dir_ + "/key.pub' -s '" + dir_ + "/key.sec'");
  pubkey_ = base64(read(dir_ + "/key.pub"));
}

MinisignKey::~MinisignKey() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string MinisignKey::sign(const std::string& data, bool legacy, const std::string& comment) const {
  // Shared by all keys, so concurrent calls still get different file names.
  static std::atomic<int> counter{0};
  std::string file = dir_ + "/data-" + std::to_string(++counter);
  std::ofstream(file, std::ios::binary) << data;
  run(std::string("minisign -S ") + (legacy ? "-l " : "") + "-s '" + dir_ + "/key.sec' -m '" + file + "' -x '" + file +
      ".sig' -t '" + comment + "'");
  return base64(read(file + ".sig"));
}

}  // namespace kelvora::shell::testing
