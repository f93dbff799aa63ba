// The two relays with the runner's socket path and the bounds passed in, so that they can be
// driven against any socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "client.hpp"
#include "http.hpp"
#include "routes.hpp"

namespace kova::proxy {

// Relayed answers below this size go as they are: the coding's own framing and the two header
// fields it adds take back most of what compressing a few hundred bytes saves.
inline constexpr std::size_t min_compressed_answer_bytes = 1024;
// Relayed answers above this size go as they are too: compressing runs on the worker thread that
// other connections wait for. At the fast settings gzip does about 200 MB/s and Brotli about
// 550 MB/s on the two-core benchmark machine (bench/relay), so one answer holds a worker for
// 20 ms at most; a list of 20,000 sessions (3 MB) is still compressed.
inline constexpr std::size_t max_compressed_answer_bytes = 4 * 1024 * 1024;

struct Limits {
  std::size_t answer_bytes = max_answer_bytes;
  std::chrono::milliseconds answer_time = rpc_time_limit;
};

struct PostAnswer {
  std::uint16_t status = 0;
  std::string content_type;
  std::string body;
};

// One POST exchange with the runner: the whole answer body up to the runner's close. Fails with
// kind timed_out when `limits.answer_time` passes first.
awaitable<Result<PostAnswer>> http_post_uds(std::string_view socket_path, std::string_view path,
                                            std::string_view content_type, std::string_view body,
                                            const Limits& limits = {});

// The answer of rpc_proxy for a runner at `socket_path`. The runner's answer goes in `coding`
// (the one the browser prefers) when its size lies within the bounds above and coding makes it
// smaller; the body then decodes to exactly the runner's bytes.
awaitable<http::Response> rpc_answer(std::string socket_path, std::string body,
                                     const Limits& limits = {},
                                     routes::Coding coding = routes::Coding::identity);

// The answer of sse_proxy for a runner at `socket_path`. A refusal (non-2xx) is read within
// `limits`; an accepted stream has no limits.
awaitable<http::Reply> sse_answer(std::string socket_path, std::string_view id,
                                  const Limits& limits = {});

// The answer of summary_proxy for a runner at `socket_path`: the session's result in brief
// (summary.hpp), read from session_result as it arrives. `id` is the route's capture; anything but
// a session id (1 to 4294967295) is a 400.
awaitable<http::Response> summary_answer(std::string socket_path, std::string_view id,
                                         const Limits& limits = {});

}  // namespace kova::proxy
