// What compressing a relayed session list costs: for lists of growing size, the time the worker
// spends in each coding at the fast setting the relay uses and at the thorough one the page uses
// (its peer in this run), and the share of the bytes that remains.
//
// Usage: relay_compress_bench [ROUNDS]   best of ROUNDS (default 5) per line
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "routes.hpp"

namespace {

using namespace kova;
using Clock = std::chrono::steady_clock;

// A session_list answer as the runner stand-in writes it: finished sessions of mixed statuses.
std::string session_list(int n) {
  static const char* statuses[] = {"succeeded", "failed", "cancelled", "succeeded"};
  std::string out = R"({"jsonrpc":"2.0","id":1,"result":{"sessions":[)";
  const long long t0 = 1797433600523;
  for (int i = 1; i <= n; ++i) {
    if (i > 1) out += ',';
    const long long start = t0 + 1000LL * i;
    out += R"({"id":)" + std::to_string(i) + R"(,"status":")" + statuses[i % 4] +
           R"(","started_at_ms":)" + std::to_string(start) + R"(,"ended_at_ms":)" +
           std::to_string(start + 100 + (i * 37) % 900) +
           R"(,"child_pid":null,"forward_logs":false,"script":"print(\"job )" + std::to_string(i) +
           R"(\");"})";
  }
  return out + "]}}";
}

struct Figure {
  double ms;
  std::size_t bytes;
};

Figure measure(const std::string& in, routes::Coding coding, routes::Effort effort, int rounds) {
  Figure best{1e18, 0};
  for (int r = 0; r < rounds; ++r) {
    const auto t = Clock::now();
    const auto out = routes::encode(in, coding, effort);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
    if (!out) std::abort();
    best = {std::min(best.ms, ms), out->size()};
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::printf("%9s %10s %6s %11s %9s %9s %12s %9s\n", "sessions", "bytes", "coding", "fast ms",
              "MB/s", "remains", "thorough ms", "fast/th");
  for (const int n : {2000, 20000, 100000}) {
    const std::string list = session_list(n);
    for (const auto coding : {routes::Coding::gzip, routes::Coding::brotli}) {
      const Figure fast = measure(list, coding, routes::Effort::fast, rounds);
      const Figure thorough = measure(list, coding, routes::Effort::thorough, rounds);
      std::printf("%9d %10zu %6s %11.2f %9.0f %8.1f%% %12.2f %9.2f\n", n, list.size(),
                  coding == routes::Coding::gzip ? "gzip" : "br", fast.ms,
                  double(list.size()) / 1e3 / fast.ms,
                  100.0 * double(fast.bytes) / double(list.size()), thorough.ms,
                  fast.ms / thorough.ms);
    }
  }
}
