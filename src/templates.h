// Per-exporter NetFlow v9 / IPFIX template store. (Placeholder: the real store replaces
// this file.)
#pragma once

#include <cstdint>
#include <functional>

namespace halvex {

class Templates {
 public:
  explicit Templates(const std::function<int64_t()>* monotonic_ns = nullptr)
      : clock_(monotonic_ns) {}

 private:
  const std::function<int64_t()>* clock_;
};

}  // namespace halvex
