// The two relays with the runner's socket path and the bounds passed in, so that they can be
// driven against any socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "client.hpp"
#include "http.hpp"

namespace kova::proxy {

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

// The answer of rpc_proxy for a runner at `socket_path`.
awaitable<http::Response> rpc_answer(std::string socket_path, std::string body,
                                     const Limits& limits = {});

// The answer of sse_proxy for a runner at `socket_path`. A refusal (non-2xx) is read within
// `limits`; an accepted stream has no limits.
awaitable<http::Reply> sse_answer(std::string socket_path, std::string_view id,
                                  const Limits& limits = {});

}  // namespace kova::proxy
