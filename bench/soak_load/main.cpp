// soak_load: the load of bench/soak. Runs every kind of client against a
// running server for the given time, checks every reply, samples the server
// process every 10 s, and judges the run. Exit status 0 when it passed, 1
// when it failed, 2 for bad arguments.

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

#include "bench/soak_load/clients.h"
#include "bench/soak_load/options.h"
#include "bench/soak_load/report.h"

namespace {

using namespace std::chrono_literals;
using soak::Clock;

constexpr auto sample_period = 10s;
constexpr auto reading_period = 200ms;

long checked_so_far(const soak::Ledger& ledger) {
  long total = 0;
  for (std::size_t i = 0; i < ledger.done.size(); ++i) {
    if (i != static_cast<std::size_t>(soak::Kind::probe)) total += ledger.done[i].load();
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = soak::parse_options(argc, argv);
  if (!options) {
    std::fputs(options.failure.c_str(), stderr);
    return 2;
  }
  std::ofstream samples_file(options->samples_file);
  if (!samples_file) {
    std::fprintf(stderr, "soak_load: can't write %s\n", options->samples_file.c_str());
    return 2;
  }

  const soak::Documents documents = soak::make_documents();
  soak::Ledger ledger;
  std::atomic<bool> stopping{false};
  std::atomic<std::uint32_t> next_sign_in{0};
  std::atomic<std::uint32_t> next_limit_round{0};
  soak::SoakContext context{options->port, ledger, documents, stopping, next_sign_in, next_limit_round};

  std::vector<std::unique_ptr<boost::asio::io_context>> owned;
  std::vector<boost::asio::io_context*> load;
  for (int i = 0; i < options->threads; ++i) {
    owned.push_back(std::make_unique<boost::asio::io_context>(1));
    load.push_back(owned.back().get());
  }
  boost::asio::io_context probe(1);
  soak::spawn_clients(*options, context, load, probe);
  std::vector<std::thread> threads;
  for (auto* io : load) threads.emplace_back([io] { io->run(); });
  threads.emplace_back([&probe] { probe.run(); });

  std::printf("%s\n", soak::table_header().c_str());
  std::fflush(stdout);
  samples_file << soak::tsv_header() << "\n";
  std::vector<soak::Sample> samples;
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(options->seconds);
  long checked_before = 0;
  bool died = false;
  for (auto next = start + sample_period; next <= end && !died; next += sample_period) {
    // Read often, so that a sample is the interval's level rather than one
    // instant's, and a crash ends the run at once.
    soak::Readings readings;
    while (Clock::now() < next) {
      std::this_thread::sleep_for(std::min<Clock::duration>(reading_period, next - Clock::now()));
      const soak::ProcessReading reading = soak::read_process(options->server_pid);
      if (!reading.alive) {
        died = true;
        break;
      }
      soak::add_reading(readings, reading);
    }
    if (died) break;
    soak::Sample sample = soak::sample_of(std::chrono::duration<double>(Clock::now() - start).count(), readings);
    const std::vector<double> latencies = soak::take_probe_latencies(ledger);
    sample.me_p99_ms = soak::p99(latencies);
    sample.probes = static_cast<long>(latencies.size());
    const long checked = checked_so_far(ledger);
    sample.checked_per_s =
        static_cast<double>(checked - checked_before) / std::chrono::duration<double>(sample_period).count();
    checked_before = checked;
    sample.failures = ledger.failures.load();
    samples.push_back(sample);
    std::printf("%s\n", soak::table_row(sample).c_str());
    std::fflush(stdout);
    samples_file << soak::tsv_row(sample) << "\n" << std::flush;
  }
  if (died) std::printf("soak: the server (pid %d) is gone\n", options->server_pid);

  // Exchanges still in flight are dropped unjudged: the io_contexts stop
  // without running another step of them.
  stopping = true;
  for (auto* io : load) io->stop();
  probe.stop();
  for (std::thread& thread : threads) thread.join();

  const bool passed = soak::report_verdict(ledger, samples, options->seconds, died);
  return passed ? 0 : 1;
}
