// The status document on disk: its compact JSON form, the atomic replacement of the file,
// and the writer thread that takes documents from the main loop.
//
// The main loop offers each tick's Status to a StatusWriter without ever waiting; one
// document at most waits for the writer thread, later ones are discarded while it waits.
// The writer thread encodes and writes; a failure goes to the failure callback (main.cc
// logs it) and the next tick brings a new document. Nothing here logs or exits.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "error.h"
#include "status.h"

namespace halvex {

// A number whose ascending order is the byte-wise order of the /24 texts ("a.b.c.0/24"):
// "10.0.0.0/24" sorts before "9.0.0.0/24". Keys with equal rank have equal texts.
uint32_t prefixTextRank(uint32_t key);

// Alerts in document order: by prefix text, then by category text, both byte-wise.
void orderAlerts(std::vector<Alert>* alerts);

// The document as compact JSON: keys in field order, empty or zero keys left out where
// the document allows, tables sorted by key text. Fails when a float is NaN or infinite.
Result<std::string> encodeStatus(const Status& st);

// Writes `st` to `path` + ".tmp" (created 0640 subject to the umask, or truncated; a
// symlink there is not followed) and renames it over `path`, so a reader sees either the
// previous document or the new one. An empty path or one ending in '/' fails before any
// file is opened. A failed write or close leaves the old document in place.
MaybeError atomicJSON(const std::string& path, const Status& st);

// Creates the directory of `status_path` (up to its last '/'; nothing to do when there is
// none) with every missing parent, permission bits 0750. An existing directory is fine.
MaybeError makeStatusDir(const std::string& status_path);

class StatusWriter {
 public:
  using WriteFn = std::function<MaybeError(const Status&)>;
  using FailFn = std::function<void(const Error&)>;

  // Starts the writer thread, which calls `write` for every document it takes and
  // `on_failure` with each write's error.
  StatusWriter(WriteFn write, FailFn on_failure);
  StatusWriter(const StatusWriter&) = delete;
  StatusWriter& operator=(const StatusWriter&) = delete;
  // Discards a waiting document, lets the one being written finish and joins the thread.
  ~StatusWriter();

  // Never waits. Hands `st` to the writer thread, or discards it and returns false when a
  // document is still waiting. Called from one thread only (the main loop).
  bool offer(Status st);

 private:
  void run();

  WriteFn write_;
  FailFn on_failure_;
  // The one-slot hand-off: null when empty. The owner thread only ever fills an empty
  // slot; the writer thread only ever empties it.
  std::atomic<Status*> slot_{nullptr};
  Status stop_;  // its address in the slot tells the writer thread to end
  std::thread thread_;
};

}  // namespace halvex
