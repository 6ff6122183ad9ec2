// halvex-collector: parses the command line, loads the configuration and starts the
// process in its fixed order (engine, status directory, exporter set, queue and pool,
// receivers, status writer, main loop). Every log line and every exit is here.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli.h"
#include "config.h"
#include "datagram_queue.h"
#include "engine.h"
#include "log.h"
#include "main_loop.h"
#include "platform.h"
#include "receiver.h"
#include "status_writer.h"

namespace halvex {
namespace {

void writeStderr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Ends the process from any thread. _Exit, not exit: the receivers, the writer and the
// main loop are still running, and static destructors must not run under them.
[[noreturn]] void fatal(std::string_view message) {
  logLine(message);
  std::_Exit(1);
}

int run(int argc, char** argv) {
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  CommandLine cl = parseCommandLine(args);
  switch (cl.What) {
    case CommandLine::Outcome::kHelp:
      writeStderr(usage());
      return 0;
    case CommandLine::Outcome::kUsageError:
      writeStderr(cl.Complaint + "\n" + usage());
      return 2;
    case CommandLine::Outcome::kRun:
      break;
  }

  Result<Config> loaded = load(cl.Opts.ConfigPath);
  if (!loaded.ok()) fatal(loaded.error().message);
  if (cl.Opts.Check) return 0;  // nothing created, nothing opened
  const Config& config = loaded.value();

  Platform platform = realPlatform();
  std::unique_ptr<Engine> engine = New(config, platform);

  if (MaybeError e = makeStatusDir(config.Status)) fatal(e->message);

  // These live until the process ends: run() never returns from here on.
  const ExporterSet exporters(config.Exporters);  // read-only, shared by every receiver
  DatagramQueue queue(kQueueEntries);
  BufferPool pool;
  // Every buffer that can be in use at once: a full queue, each receiver's read batch and
  // the one being decoded. Made and paged in now, the first burst finds them ready instead
  // of growing the heap and faulting in pages while the queue fills. Should the mapping
  // fail, the pool makes buffers as they are needed.
  (void)pool.reserve(kQueueEntries + config.Listen.size() * kReadBatch + 1);

  // Receivers run for the life of the process.
  std::vector<std::unique_ptr<Receiver>> receivers;
  for (const std::string& listen : config.Listen) {
    ReceiverShared shared;
    shared.Pool = &pool;
    shared.Queue = &queue;
    shared.Exporters = &exporters;
    shared.QueueDrops = &engine->QueueDrops;
    shared.KernelDrops = &engine->KernelDrops;
    shared.Fatal = [](const std::string& message) { fatal(message); };
    Result<std::unique_ptr<Receiver>> r = startReceiver(listen, std::move(shared));
    if (!r.ok()) fatal(r.error().message);
    receivers.push_back(std::move(r.value()));
  }

  const std::string status_path = config.Status;
  StatusWriter writer([status_path](const Status& st) { return atomicJSON(status_path, st); },
                      [](const Error& e) { logLine("status_write: " + e.message); });

  // Never waits: a document that finds one still waiting is dropped.
  auto offer = [&writer](Status st) { writer.offer(std::move(st)); };
  MainLoop loop(engine.get(), &queue, &pool, offer, platform);
  loop.run();
}

}  // namespace
}  // namespace halvex

int main(int argc, char** argv) { return halvex::run(argc, argv); }
