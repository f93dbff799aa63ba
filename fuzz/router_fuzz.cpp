// Path matching and percent-decoding of the route table: any method byte and any path.
#include <cstdint>
#include <string>

#include "http.hpp"
#include "utf8.hpp"

using namespace kova;

namespace {
// Every route shares this handler; the fuzzer only matches targets and never calls it.
awaitable<http::Reply> nothing(http::Request&) {
  co_return http::Response{};
}

const http::Router& table() {
  static const http::Router router = [] {
    http::Router r;
    r.route(bhttp::verb::get, "/", nothing)
        .route(bhttp::verb::get, "/health", nothing)
        .route(bhttp::verb::get, "/.well-known/kovaservice.json", nothing)
        .route(bhttp::verb::get, "/static/{*path}", nothing)
        .route(bhttp::verb::post, "/rpc", nothing, true)
        .route(bhttp::verb::get, "/sse/session/{id}", nothing);
    return r;
  }();
  return router;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const bhttp::verb verbs[] = {bhttp::verb::get, bhttp::verb::head, bhttp::verb::post,
                                      bhttp::verb::put, bhttp::verb::delete_};
  // The first byte picks the method and the rest is the target: a first byte of 0x07 gives 7 % 5 =
  // 2, which is post.
  bhttp::verb method = verbs[data[0] % 5];
  std::string_view target(reinterpret_cast<const char*>(data + 1), size - 1);
  auto m = table().match(method, target);
  // A found route's parameter, such as the tail captured by {*path}, must be valid UTF-8.
  if (m.kind == http::Router::Match::Kind::found && !valid_utf8(m.param)) __builtin_trap();
  std::string decoded = http::percent_decode(target);
  // Percent-decoding must never lengthen the target, and the lossy conversion must give valid
  // UTF-8.
  if (decoded.size() > target.size()) __builtin_trap();
  std::string lossy = utf8_lossy(target);
  if (!valid_utf8(lossy)) __builtin_trap();
  return 0;
}
