// Per-/24 bucket rings. (Placeholder: the accounting work replaces this file.)
#pragma once

#include <cstddef>
#include <cstdint>

#include "config.h"

namespace halvex {

// What the configuration asks of the accounting, worked out once when the Engine is made.
struct AccountingPlan {};

class PrefixTable {
 public:
  size_t size() const { return 0; }
};

}  // namespace halvex
