// The service binary started in a temporary socket directory of its own, with the runner's
// socket path beside it for a scripted runner to listen on.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "service.hpp"

namespace kova::proxy {

class ServiceWithRunnerSocket : public testing::Test {
 protected:
  void SetUp() override {
    kova::test::ServiceOptions options;
    options.env = {{"KOVA_SOCKET_DIR", dir.path().string()},
                   {"HOME", dir.path().string()},
                   {"USER", "tester"}};
    service.emplace(options);
    ASSERT_TRUE(service->wait_listening(ui_socket)) << service->err();
  }

  kova::test::TempDir dir;
  const std::string runner_socket = (dir / "kova_runner_rhai/rpc.sock").string();
  const std::string ui_socket = (dir / "kova_runner_rhai/ui.sock").string();
  std::optional<kova::test::Service> service;
};

}  // namespace kova::proxy
