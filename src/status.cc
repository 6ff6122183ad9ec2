#include "engine.h"

namespace halvex {

// Placeholder until the snapshot frame lands.
Status Engine::snapshot(int64_t now) {
  Status st;
  st.Schema = 1;
  st.Generated = now;
  walkPrefixes(now, &st);
  return st;
}

}  // namespace halvex
