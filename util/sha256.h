#ifndef SCAN_UTIL_SHA256_H_
#define SCAN_UTIL_SHA256_H_

// SHA-256 of data that arrives in parts: a document's checksum is taken as
// its rows stream by, so nothing but the 32-byte state is kept.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace scan {

class Sha256 {
 public:
  Sha256();
  // Adds `bytes` to the data.
  void Update(std::string_view bytes);
  // The digest of everything added, as 64 lower-case hex digits. The
  // object is spent afterwards: Reset before adding again.
  std::string HexDigest();
  void Reset();

 private:
  void Block(const uint8_t* p);

  std::array<uint32_t, 8> h_;
  std::array<uint8_t, 64> buffer_;
  size_t buffered_ = 0;
  uint64_t length_ = 0;  // bytes added
};

}  // namespace scan

#endif  // SCAN_UTIL_SHA256_H_
