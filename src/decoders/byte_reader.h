// A cursor over one datagram in network byte order. Every read checks what is left first;
// a short read returns false and moves nothing. take() splits off one flowset or one record
// as a reader of its own, so a length field can never lead a later read past its set.
// Holds a view only: the bytes must outlive the reader. Never allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace halvex {

class ByteReader {
 public:
  ByteReader() = default;
  explicit ByteReader(std::span<const uint8_t> bytes) : rest_(bytes) {}

  bool u8(uint8_t* out) { return fixed(1, out); }
  bool u16(uint16_t* out) { return fixed(2, out); }
  bool u32(uint32_t* out) { return fixed(4, out); }
  bool u64(uint64_t* out) { return fixed(8, out); }

  // The next n bytes as a view into the datagram.
  bool bytes(size_t n, std::span<const uint8_t>* out) {
    if (rest_.size() < n) return false;
    *out = rest_.first(n);
    rest_ = rest_.subspan(n);
    return true;
  }
  // The next n bytes as a reader of their own.
  bool take(size_t n, ByteReader* out) {
    std::span<const uint8_t> b;
    if (!bytes(n, &b)) return false;
    *out = ByteReader(b);
    return true;
  }
  bool skip(size_t n) {
    std::span<const uint8_t> b;
    return bytes(n, &b);
  }

  size_t size() const { return rest_.size(); }
  bool empty() const { return rest_.empty(); }
  std::span<const uint8_t> rest() const { return rest_; }

 private:
  template <typename T>
  bool fixed(size_t n, T* out) {
    if (rest_.size() < n) return false;
    T v = 0;
    for (size_t i = 0; i < n; ++i) v = static_cast<T>((v << 8) | rest_[i]);
    *out = v;
    rest_ = rest_.subspan(n);
    return true;
  }

  std::span<const uint8_t> rest_;
};

}  // namespace halvex
