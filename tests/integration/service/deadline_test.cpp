// A request that has begun to arrive must arrive in time: its head within a deadline counted
// from its first byte, its body within one counted from the end of the head, however often the
// client sends a byte. A connection with nothing of a request on it has no deadline.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "service.hpp"

namespace kova::test {
namespace {

using Clock = std::chrono::steady_clock;

// Short deadlines, so that the cases take seconds; the defaults are 10 s and 30 s.
constexpr auto head_deadline = 1000ms;
constexpr auto body_deadline = 1500ms;
// A client trickling one byte per pace would take this long to finish: far past the deadlines.
constexpr auto trickle_pace = 100ms;
constexpr auto trickle_for = 8s;

class Deadlines : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = std::make_unique<TempDir>();
    ServiceOptions options = default_options(*root_);
    options.env["KOVA_UI_HEAD_TIMEOUT_MS"] = std::to_string(head_deadline.count());
    options.env["KOVA_UI_BODY_TIMEOUT_MS"] = std::to_string(body_deadline.count());
    service_ = std::make_unique<Service>(options);
    ASSERT_TRUE(service_->wait_listening(sock())) << service_->err();
  }
  static void TearDownTestSuite() {
    service_.reset();
    root_.reset();
  }
  static fs::path sock() { return ui_socket(*root_ / "sock"); }
  static std::unique_ptr<TempDir> root_;
  static std::unique_ptr<Service> service_;
};
std::unique_ptr<TempDir> Deadlines::root_;
std::unique_ptr<Service> Deadlines::service_;

// Reads on for up to a few seconds in steps of the client's short read time-out.
bool arrives(Client& client, std::string_view needle) {
  for (int i = 0; i < 50; ++i) {
    if (client.wait_for(needle)) return true;
  }
  return false;
}

bool closes(Client& client) {
  for (int i = 0; i < 50; ++i) {
    if (client.closed()) return true;
  }
  return false;
}

// Sends `start`, then one more byte per trickle_pace until an answer's head has arrived or
// trickle_for has passed. Gives the time from the first byte to the answer (nothing when none
// came); the answer is left in `client`.
std::optional<Clock::duration> trickle(Client& client, const std::string& start,
                                       Clock::time_point first_byte) {
  if (!client.send(start)) return std::nullopt;
  while (Clock::now() - first_byte < trickle_for) {
    // Waits up to one pace (the client's read time-out) for an answer.
    if (client.wait_for("\r\n\r\n")) return Clock::now() - first_byte;
    if (!client.send("x")) break;
  }
  if (arrives(client, "\r\n\r\n")) return Clock::now() - first_byte;
  return std::nullopt;
}

std::string timeout_answer(std::string_view body) {
  return "HTTP/1.1 408 Request Timeout\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "X-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

TEST_F(Deadlines, HeadMustArriveWithinItsDeadlineFromItsFirstByte) {
  // Idle, then a head in two pieces inside the deadline, then idle again: all served.
  {
    Client client(sock());
    std::this_thread::sleep_for(head_deadline + 500ms);
    ASSERT_TRUE(client.send("GET /health HTTP/1.1\r\nHost: localhost\r\n"));
    std::this_thread::sleep_for(head_deadline / 3);
    ASSERT_TRUE(client.send("\r\n"));
    auto first = client.response();
    ASSERT_TRUE(first) << "a head that arrived in time was cut";
    EXPECT_EQ(status_of(*first), 200);
    std::this_thread::sleep_for(head_deadline + 500ms);
    ASSERT_TRUE(client.send("GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    auto second = client.response();
    ASSERT_TRUE(second) << "a kept connection was cut while it waited for its next request";
    EXPECT_EQ(status_of(*second), 200);
  }
  // A head trickled a byte at a time, on a fresh connection and after an answered request.
  for (const bool after_request : {false, true}) {
    SCOPED_TRACE(after_request ? "after a request" : "fresh connection");
    Client client(sock(), trickle_pace);
    if (after_request) {
      ASSERT_TRUE(client.send("GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n"));
      ASSERT_TRUE(arrives(client, "\"ok\"")) << "no answer to the first request";
      ASSERT_TRUE(client.response());
    }
    const auto first_byte = Clock::now();
    const auto waited =
        trickle(client, "GET /health HTTP/1.1\r\nHost: localhost\r\nX-Slow: ", first_byte);
    ASSERT_TRUE(waited) << "no answer while the head trickled in for " << trickle_for.count()
                        << " s";
    EXPECT_GE(*waited, head_deadline) << "answered before the deadline";
    EXPECT_EQ(without_date(client.response()),
              timeout_answer("Timed out reading the request head"));
    EXPECT_TRUE(closes(client));
  }
}

TEST_F(Deadlines, BodyMustArriveWithinItsDeadlineFromTheEndOfTheHead) {
  const std::string head = "POST /rpc HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\n";
  // A body in two pieces inside the deadline reaches the relay, which answers 502 with no runner.
  {
    Client client(sock());
    ASSERT_TRUE(client.send(head + std::string(50, ' ')));
    std::this_thread::sleep_for(body_deadline / 3);
    ASSERT_TRUE(client.send(std::string(50, ' ')));
    auto r = client.response();
    ASSERT_TRUE(r) << "a body that arrived in time was cut";
    EXPECT_EQ(status_of(*r), 502) << *r;
  }
  // A body trickled a byte at a time, after a head that itself took most of its deadline.
  Client client(sock(), trickle_pace);
  ASSERT_TRUE(client.send(head.substr(0, 10)));
  std::this_thread::sleep_for(head_deadline * 2 / 3);
  const auto head_end = Clock::now();
  const auto waited = trickle(client, head.substr(10) + "{", head_end);
  ASSERT_TRUE(waited) << "no answer while the body trickled in for " << trickle_for.count() << " s";
  EXPECT_GE(*waited, body_deadline) << "answered before the deadline";
  EXPECT_EQ(without_date(client.response()),
            timeout_answer("Failed to buffer the request body: timed out"));
  EXPECT_TRUE(closes(client));
}

// A deadline the service cannot use stops it with a message naming the variable.
TEST(DeadlineSettings, UnusableValuesStopTheStart) {
  for (const char* variable : {"KOVA_UI_HEAD_TIMEOUT_MS", "KOVA_UI_BODY_TIMEOUT_MS"}) {
    for (const char* value : {"0", "-5", "abc", "10s", " 10", "3600001", "99999999999999999999"}) {
      SCOPED_TRACE(std::string(variable) + "=" + value);
      TempDir root;
      ServiceOptions options = default_options(root);
      options.env[variable] = value;
      Service service(options);
      auto status = service.wait_exit();
      ASSERT_TRUE(status) << "still running";
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
      EXPECT_EQ(service.err(), "Error: " + std::string(variable) +
                                   " must be a whole number of milliseconds from 1 to 3600000\n");
    }
  }
  // The bounds themselves, and an empty value (the default), are taken.
  for (const char* value : {"1", "3600000", ""}) {
    SCOPED_TRACE(value);
    TempDir root;
    ServiceOptions options = default_options(root);
    options.env["KOVA_UI_HEAD_TIMEOUT_MS"] = value;
    options.env["KOVA_UI_BODY_TIMEOUT_MS"] = value;
    Service service(options);
    ASSERT_TRUE(service.wait_listening(ui_socket(root / "sock"))) << service.err();
    EXPECT_EQ(status_of(round_trip(ui_socket(root / "sock"),
                                   "GET /health HTTP/1.1\r\nConnection: close\r\n\r\n")),
              200);
  }
}

}  // namespace
}  // namespace kova::test
