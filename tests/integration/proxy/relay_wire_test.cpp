// The relays on the wire: the service binary between a keep-alive client on the UI socket and a
// scripted runner. A runner's answer must never frame the browser's connection (after every
// relayed answer the next response on it is the service's own), and answers go compressed
// exactly as the client's Accept-Encoding asks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "decode.hpp"
#include "fake_runner.hpp"
#include "service.hpp"
#include "service_fixture.hpp"

namespace kova::proxy {
namespace {

using kova::test::Client;
using kova::test::FakeRunner;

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

class RelayWire : public ServiceWithRunnerSocket {
 protected:
  void SetUp() override {
    ServiceWithRunnerSocket::SetUp();
    if (HasFatalFailure()) return;
    const std::string health = kova::test::round_trip(
        ui_socket, "GET /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    ASSERT_EQ(kova::test::status_of(health), 200) << health;
    health_body = kova::test::body_of(health);
  }

  // Sends `requests` on one connection, the last of which must close it; the runner answers
  // the one relayed request with `answer`. Gives every byte the client received.
  std::string exchange(const std::string& requests, const std::string& answer) {
    FakeRunner runner(
        [&](int fd) {
          kova::test::read_request(fd);
          kova::test::write_all(fd, answer);
        },
        1, runner_socket);
    Client client(ui_socket, std::chrono::seconds(10));
    EXPECT_TRUE(client.send(requests));
    std::string got = client.until_close();
    runner.join();
    return got;
  }

  // Sends `request` and then GET /health on one connection; gives the responses as the client
  // frames them.
  std::vector<Message> relay_then_health(const std::string& request, const std::string& answer) {
    return as_a_client_reads(exchange(
        request + "GET /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", answer));
  }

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

TEST_F(RelayWire, RpcAnswersNeverFrameTheNextResponse) {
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

TEST_F(RelayWire, StreamRefusalsNeverFrameTheNextResponse) {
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

TEST_F(RelayWire, AnswersGoCompressedAsTheClientAsks) {
  // A session list of a few hundred sessions, well above the size from which answers are coded.
  std::string list = "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"sessions\":[";
  for (int i = 1; i <= 300; ++i) {
    list += (i > 1 ? "," : "") + std::string("{\"id\":") + std::to_string(i) +
            ",\"status\":\"succeeded\",\"started_at_ms\":1797433600523,\"ended_at_ms\":null}";
  }
  list += "]}}";
  const std::string answer =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n" + list;
  // Without a coding the answer is what it has always been, byte for byte.
  const std::string plain_answer =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-Content-Type-Options: nosniff\r\n"
      "Referrer-Policy: no-referrer\r\nContent-Length: " +
      std::to_string(list.size()) + "\r\nConnection: close\r\n\r\n" + list;

  const std::pair<const char*, const char*> cases[] = {
      {nullptr, nullptr},  // no Accept-Encoding
      {"gzip", "gzip"},
      {"br", "br"},
      {"gzip, deflate, br", "br"},
      {"gzip;q=0", nullptr},
      {"br;q=0, gzip", "gzip"},
      {"br;q=0.5, gzip;q=0.8", "gzip"},
      {"identity", nullptr},
      {"identity;q=1, gzip;q=0.5", nullptr},
      {"*", "br"},
      {"*;q=0, identity", nullptr},
      {"deflate", nullptr},
  };
  for (const auto& [accept, coding] : cases) {
    SCOPED_TRACE(accept ? accept : "no Accept-Encoding");
    const std::string request =
        "POST /rpc HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n" +
        (accept ? "Accept-Encoding: " + std::string(accept) + "\r\n" : std::string()) +
        "Content-Length: 2\r\nConnection: close\r\n\r\n{}";
    const std::string got = exchange(request, answer);
    EXPECT_EQ(kova::test::status_of(got), 200) << got.substr(0, 300);
    const auto encoding = kova::test::header_of(got, "Content-Encoding");
    if (!coding) {
      EXPECT_EQ(kova::test::without_date(got), plain_answer);
      continue;
    }
    EXPECT_EQ(encoding, coding);
    EXPECT_EQ(kova::test::header_of(got, "Vary"), "Accept-Encoding");
    const std::string body = kova::test::body_of(got);
    EXPECT_EQ(kova::test::header_of(got, "Content-Length"), std::to_string(body.size()));
    EXPECT_LT(body.size(), list.size() / 5);
    const auto decoded = kova::test::decoded_body(got);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_TRUE(*decoded == list) << "decodes to exactly the runner's bytes";
  }
}

}  // namespace
}  // namespace kova::proxy
