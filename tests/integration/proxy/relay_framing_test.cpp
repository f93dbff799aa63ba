// A runner's answer must never frame the browser's connection: the service binary between a
// keep-alive client on the UI socket and a scripted runner whose status and body do not go
// together. After every relayed answer, the next response on the same connection is the
// service's own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "fake_runner.hpp"
#include "service.hpp"

namespace kova::proxy {
namespace {

using kova::test::Client;
using kova::test::FakeRunner;
using kova::test::Service;
using kova::test::ServiceOptions;
using kova::test::TempDir;

struct Message {
  int status = 0;
  std::string head;
  std::string body;
};

std::optional<std::size_t> content_length(std::string_view head) {
  const auto v = kova::test::header_of(std::string(head) + "\r\n\r\n", "content-length");
  if (!v) return std::nullopt;
  return std::stoul(*v);
}

// Splits what arrived into responses the way an HTTP/1.1 client frames them: 1xx, 204 and 304
// end with their head whatever follows; others carry Content-Length bytes, chunks, or
// everything up to the close.
std::vector<Message> as_a_client_reads(std::string_view bytes) {
  std::vector<Message> out;
  while (!bytes.empty()) {
    const auto end = bytes.find("\r\n\r\n");
    if (end == std::string_view::npos) break;
    Message m;
    m.head = std::string(bytes.substr(0, end));
    m.status = kova::test::status_of(m.head);
    bytes.remove_prefix(end + 4);
    const bool bodiless = (m.status >= 100 && m.status < 200) || m.status == 204 || m.status == 304;
    const auto encoding = kova::test::header_of(m.head + "\r\n\r\n", "transfer-encoding");
    if (bodiless) {
    } else if (encoding && *encoding == "chunked") {
      for (;;) {
        const auto eol = bytes.find("\r\n");
        if (eol == std::string_view::npos) break;
        const std::size_t size =
            std::strtoul(std::string(bytes.substr(0, eol)).c_str(), nullptr, 16);
        bytes.remove_prefix(eol + 2);
        if (size == 0) {
          bytes.remove_prefix(std::min<std::size_t>(2, bytes.size()));
          break;
        }
        m.body += bytes.substr(0, size);
        bytes.remove_prefix(std::min(bytes.size(), size + 2));
      }
    } else if (const auto length = content_length(m.head)) {
      m.body = std::string(bytes.substr(0, *length));
      bytes.remove_prefix(std::min(bytes.size(), *length));
    } else {
      m.body = std::string(bytes);
      bytes = {};
    }
    out.push_back(std::move(m));
  }
  return out;
}

// What a page injected by the runner would look like to a client that took it for an answer.
const std::string injected =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 17\r\n\r\n<h1>injected</h1>";

class RelayFraming : public testing::Test {
 protected:
  void SetUp() override {
    ServiceOptions options;
    options.env = {{"KOVA_SOCKET_DIR", dir.path().string()},
                   {"HOME", dir.path().string()},
                   {"USER", "tester"}};
    service.emplace(options);
    ASSERT_TRUE(service->wait_listening(ui_socket)) << service->err();
    const std::string health = kova::test::round_trip(
        ui_socket, "GET /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    ASSERT_EQ(kova::test::status_of(health), 200) << health;
    health_body = kova::test::body_of(health);
  }

  // Sends `request` and then GET /health on one connection, the runner answering the first
  // with `answer`; gives the responses as the client frames them.
  std::vector<Message> relay_then_health(const std::string& request, const std::string& answer) {
    FakeRunner runner(
        [&](int fd) {
          kova::test::read_request(fd);
          kova::test::write_all(fd, answer);
        },
        1, runner_socket);
    Client client(ui_socket, std::chrono::seconds(10));
    EXPECT_TRUE(client.send(request + "GET /health HTTP/1.1\r\nHost: localhost\r\n"
                                      "Connection: close\r\n\r\n"));
    const std::string got = client.until_close();
    runner.join();
    return as_a_client_reads(got);
  }

  TempDir dir;
  const std::string runner_socket = (dir / "kova_runner_rhai/rpc.sock").string();
  const std::string ui_socket = (dir / "kova_runner_rhai/ui.sock").string();
  std::optional<Service> service;
  std::string health_body;
};

const std::string rpc_call =
    "POST /rpc HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
    "Content-Length: 2\r\n\r\n{}";
const std::string stream_open = "GET /sse/session/1 HTTP/1.1\r\nHost: localhost\r\n\r\n";

struct Case {
  const char* name;
  std::string answer;  // the runner's whole answer
  int status;          // what the client must get for the relayed request
  std::string body;    // its body; "*" for a reason text that names the status
};

void expect_framed(const std::vector<Message>& got, const Case& c, const std::string& health) {
  ASSERT_EQ(got.size(), 2u) << "the client must see exactly two answers";
  EXPECT_EQ(got[0].status, c.status) << got[0].head;
  if (c.body == "*") {
    EXPECT_TRUE(got[0].body.starts_with("invalid answer from the runner: status ")) << got[0].body;
    EXPECT_NE(kova::test::header_of(got[0].head + "\r\n\r\n", "content-type"), std::nullopt);
    EXPECT_EQ(*kova::test::header_of(got[0].head + "\r\n\r\n", "content-type"),
              "text/plain; charset=utf-8");
  } else {
    EXPECT_EQ(got[0].body, c.body);
  }
  EXPECT_EQ(got[1].status, 200) << got[1].head;
  EXPECT_EQ(got[1].body, health) << "the next answer on the connection is not the service's own";
}

TEST_F(RelayFraming, RpcAnswersNeverFrameTheNextResponse) {
  const Case cases[] = {
      {"304 with a page", "HTTP/1.1 304 Not Modified\r\n\r\n" + injected, 502, "*"},
      {"204 with a page", "HTTP/1.1 204 No Content\r\n\r\n" + injected, 502, "*"},
      {"101 then a page", "HTTP/1.1 101 Switching Protocols\r\n\r\n" + injected, 502, "*"},
      {"100 alone", "HTTP/1.1 100 Continue\r\n\r\n", 502, "*"},
      {"199 alone", "HTTP/1.1 199 X\r\n\r\n", 502, "*"},
      {"700 with a body", "HTTP/1.1 700 X\r\n\r\nseven", 502, "*"},
      {"999 without a body", "HTTP/1.1 999 X\r\n\r\n", 502, "*"},
      // What may pass passes as before.
      {"304 without a body", "HTTP/1.1 304 Not Modified\r\n\r\n", 304, ""},
      {"204 without a body", "HTTP/1.1 204 No Content\r\n\r\n", 204, ""},
      {"200 json", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"result\":1}", 200,
       "{\"result\":1}"},
      {"599", "HTTP/1.1 599 X\r\n\r\nlast", 599, "last"},
      {"status 42 is a server error", "HTTP/1.1 42 X\r\n\r\nodd", 500, "odd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_framed(relay_then_health(rpc_call, c.answer), c, health_body);
  }
}

TEST_F(RelayFraming, StreamRefusalsNeverFrameTheNextResponse) {
  const Case cases[] = {
      {"304 with a page", "HTTP/1.1 304 Not Modified\r\n\r\n" + injected, 502, "*"},
      {"101 then a page", "HTTP/1.1 101 Switching Protocols\r\n\r\n" + injected, 502, "*"},
      {"100 alone", "HTTP/1.1 100 Continue\r\n\r\n", 502, "*"},
      {"700 with a body", "HTTP/1.1 700 X\r\n\r\nseven", 502, "*"},
      // What may pass passes as before.
      {"304 without a body", "HTTP/1.1 304 Not Modified\r\n\r\n", 304, ""},
      {"404 with a text", "HTTP/1.1 404 Not Found\r\n\r\nno such session", 404, "no such session"},
      {"status 1500 shows the runner's text", "HTTP/1.1 1500 X\r\n\r\nodd", 502, "odd"},
      {"204 streams as 200", "HTTP/1.1 204 No Content\r\n\r\ndata: x\n\n", 200, "data: x\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_framed(relay_then_health(stream_open, c.answer), c, health_body);
  }
}

}  // namespace
}  // namespace kova::proxy
