// The status document in the Prometheus text exposition format, for node_exporter's
// textfile collector, and the atomic write of that file. The collector itself sends
// nothing on the network; a site scrapes what halvex-status writes.
//
// Every series has the halvex_ prefix. An unusable document (missing, partial, invalid
// or stale) still gives a file: halvex_status_up 0 (and the document's age when it could
// be read), so that an alert fires on it instead of on the absence of data.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error.h"
#include "status_tool/document.h"

namespace halvex {

// The exposition text for what was read at wall-clock time `now` (ms).
std::string prometheusText(const DocumentRead& read, int64_t now);

// Writes `text` to `path` through `path`.tmp in the same directory: write, fsync, rename,
// so node_exporter reads the previous file or the new one, never a partial one. The file
// is created with permission bits 0644 (subject to the umask): node_exporter runs as
// another user. A symlink or FIFO planted at FILE.tmp is refused, not followed or waited
// on. The error names the step and the path.
MaybeError writeFileAtomically(const std::string& path, std::string_view text);

}  // namespace halvex
