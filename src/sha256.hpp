#pragma once
// SHA-256 over data that arrives in pieces (OpenSSL EVP), written as lower-case hex.

#include <memory>
#include <string>
#include <string_view>

namespace qz {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view data);
  // The digest of everything given so far as 64 lower-case hexadecimal digits; ends the
  // computation.
  std::string hexDigest();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The digest of one whole text.
std::string sha256Hex(std::string_view data);

}  // namespace qz
