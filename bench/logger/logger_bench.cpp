// Throughput (2,000,000 records of ~100-byte lines, 1 and 2 producers, blocking overflow, until
// every line is in its file) and the median cost of one log call with the non-blocking policy,
// for kovalib_core and for spdlog's async logger. Prints each figure and the ratios.
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "logger/logger.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
namespace kl = kova::logger;

namespace {

// Total records per throughput run, shared among the producers. Each figure is kRecords over
// elapsed seconds, e.g. 2,000,000 in 0.8 s gives 2.5 M rec/s.
constexpr std::size_t kRecords = 2'000'000;
constexpr std::size_t kLatencySamples = 200'000;
// Throughput keeps the highest of kRounds runs; latency keeps the lowest of kRounds medians.
constexpr int kRounds = 3;
// Our line: "1700000000\t0\t10\t-\t" + content + "\n" = 99 bytes; spdlog's pattern makes the same.
const std::string kContent(80, 'x');

// A fresh temporary directory per run, so count_lines sees only that run's output. mkdtemp fills
// in XXXXXX in place, hence the writable string, and failure aborts. The destructor deletes the
// directory with its contents.
struct Scratch {
  fs::path dir;
  Scratch() {
    std::string tmpl = (fs::temp_directory_path() / "kova-logger-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
  }
  ~Scratch() { fs::remove_all(dir); }
};

// Counts newline bytes in every regular file under root at any depth, whatever number or names of
// files the logger used.
std::size_t count_lines(const fs::path& root) {
  std::size_t n = 0;
  for (const auto& f : fs::recursive_directory_iterator(root)) {
    if (!f.is_regular_file()) continue;
    std::ifstream in(f.path(), std::ios::binary);
    n += static_cast<std::size_t>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
  }
  return n;
}

template <class F>
void run_producers(int producers, F&& per_record) {
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    // p is copied because the loop variable changes; per_record is shared by reference and called
    // from all threads at once.
    threads.emplace_back([&, p] {
      // The remainder goes to the lowest-numbered producers. For 2,000,000 over 3, that is 666,666
      // rest 2, so producers 0 and 1 run 666,667 and producer 2 runs 666,666.
      const std::size_t n =
          kRecords / producers + (static_cast<std::size_t>(p) < kRecords % producers ? 1 : 0);
      for (std::size_t i = 0; i < n; ++i) per_record();
    });
  }
  for (auto& t : threads) t.join();
}

kl::LoggerConfig our_config(const fs::path& root) {
  kl::LoggerConfig c = kl::LoggerConfig::defaults();
  c.root = root;
  // Clearing the optional limit gives the "rate limiting off" workload main prints; the line check
  // expects every record.
  c.rate_limit_per_sec.reset();
  return c;
}

double ours_throughput(int producers) {
  Scratch s;
  // Timing spans logger creation through shutdown, so it includes draining every line to the file.
  const auto start = Clock::now();
  auto logger =
      std::move(kl::Logger::with_overflow(our_config(s.dir), kl::OverflowPolicy::Block)).value();
  run_producers(producers, [&] {
    kl::LogEntry e("bench", 10, kContent);
    logger->log(std::move(e));
  });
  logger->shutdown();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  // A shortfall is only reported; the figure is still returned.
  if (count_lines(s.dir) != kRecords) std::fprintf(stderr, "ours: lines missing\n");
  return kRecords / secs;
}

std::shared_ptr<spdlog::async_logger> make_spdlog(const fs::path& file,
                                                  std::shared_ptr<spdlog::details::thread_pool> tp,
                                                  spdlog::async_overflow_policy policy) {
  auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file.string(), true);
  auto logger = std::make_shared<spdlog::async_logger>("bench", sink, std::move(tp), policy);
  // %E is epoch seconds and %v the message, giving the same 99-byte line as ours.
  logger->set_pattern("%E\t0\t10\t-\t%v");
  return logger;
}

double spdlog_throughput(int producers) {
  Scratch s;
  const auto start = Clock::now();
  // A queue of 8192 messages served by one worker thread.
  auto tp = std::make_shared<spdlog::details::thread_pool>(8192, 1);
  auto logger = make_spdlog(s.dir / "bench.log", tp, spdlog::async_overflow_policy::block);
  run_producers(producers, [&] { logger->info(std::string_view(kContent)); });
  logger->flush();
  logger.reset();
  tp.reset();  // joins the worker after it has handled everything queued
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (count_lines(s.dir) != kRecords) std::fprintf(stderr, "spdlog: lines missing\n");
  return kRecords / secs;
}

// prepare() runs outside the timed region and hands its result to call().
template <class P, class F>
double median_call_ns(P&& prepare, F&& call) {
  std::vector<double> ns(kLatencySamples);
  for (std::size_t i = 0; i < 10'000; ++i) call(prepare());  // warm-up
  for (std::size_t i = 0; i < kLatencySamples; ++i) {
    auto arg = prepare();
    const auto t0 = Clock::now();
    call(std::move(arg));
    const auto t1 = Clock::now();
    ns[i] = std::chrono::duration<double, std::nano>(t1 - t0).count();
  }
  // Only the middle element is put in place. With 200,000 samples that is index 100,000, the upper
  // of the two middle values.
  std::nth_element(ns.begin(), ns.begin() + ns.size() / 2, ns.end());
  return ns[ns.size() / 2];
}

// The log call alone: the entry (our API takes an owned record) is built before the timer.
double ours_latency() {
  Scratch s;
  auto logger = std::move(kl::Logger::create(our_config(s.dir))).value();
  const double m = median_call_ns([] { return kl::LogEntry("bench", 10, kContent); },
                                  [&](kl::LogEntry e) { logger->log(std::move(e)); });
  logger->shutdown();
  return m;
}

// The same with building the entry inside the timed region.
double ours_latency_with_entry() {
  Scratch s;
  auto logger = std::move(kl::Logger::create(our_config(s.dir))).value();
  // The dummy int puts LogEntry construction inside the timed call.
  const double m = median_call_ns([] { return 0; },
                                  [&](int) { logger->log(kl::LogEntry("bench", 10, kContent)); });
  logger->shutdown();
  return m;
}

double spdlog_latency() {
  Scratch s;
  auto tp = std::make_shared<spdlog::details::thread_pool>(8192, 1);
  // When the queue is full, overrun_oldest overwrites the oldest queued message instead of making
  // the caller wait.
  auto logger = make_spdlog(s.dir / "bench.log", tp, spdlog::async_overflow_policy::overrun_oldest);
  const double m =
      median_call_ns([] { return 0; }, [&](int) { logger->info(std::string_view(kContent)); });
  // No line check here, since overrun_oldest may drop messages.
  logger.reset();
  tp.reset();
  return m;
}

double best_of(double (*f)(int), int arg) {
  double best = 0;
  for (int r = 0; r < kRounds; ++r) best = std::max(best, f(arg));
  return best;
}

double lowest_of(double (*f)()) {
  std::vector<double> v;
  for (int r = 0; r < kRounds; ++r) v.push_back(f());
  return *std::min_element(v.begin(), v.end());
}

}  // namespace

int main() {
  // 19 is the 18-byte prefix "1700000000\t0\t10\t-\t" plus the newline, so 80 + 19 = 99.
  std::printf(
      "workload: %zu records, %zu-byte lines, one file, rate limiting off, best of %d rounds\n",
      kRecords, kContent.size() + 19, kRounds);
  for (int producers : {1, 2}) {
    const double ours = best_of(ours_throughput, producers);
    const double theirs = best_of(spdlog_throughput, producers);
    // Ours over spdlog's: 3.0 against 2.0 M rec/s prints 1.50x.
    std::printf(
        "throughput, %d producer%s, blocking: kovalib_core %.2f M rec/s, spdlog async %.2f M "
        "rec/s, "
        "ratio %.2fx (target >= 1.50x)\n",
        producers, producers == 1 ? "" : "s", ours / 1e6, theirs / 1e6, ours / theirs);
  }
  const double ours = lowest_of(ours_latency);
  const double ours_entry = lowest_of(ours_latency_with_entry);
  const double theirs = lowest_of(spdlog_latency);
  // Inverted, spdlog over ours, because fewer nanoseconds is better; above 1 favours kovalib_core.
  std::printf(
      "median log call, non-blocking policy (timer overhead included in both): kovalib_core %.0f "
      "ns, "
      "spdlog async %.0f ns, ratio (spdlog / ours) %.2fx (target >= 1.00x)\n",
      ours, theirs, theirs / ours);
  std::printf(
      "  with the LogEntry built inside the timed call: kovalib_core %.0f ns, ratio %.2fx\n",
      ours_entry, theirs / ours_entry);
}
