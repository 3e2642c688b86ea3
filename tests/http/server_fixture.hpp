#pragma once

#include "core/runtime/runtime.hpp"
#include "http/server/server.hpp"
#include "support/http_client.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace ombrel::test {

// A real server on 127.0.0.1 with an ephemeral port, on a two-worker runtime.
class ServerFixture : public ::testing::Test {
 protected:
  // `clock` is the server's: its connections read time from it.
  void serve(http::Router app, http::ServerOptions options = {}, core::Clock& clock = core::real_clock()) {
    server_ = std::make_unique<http::Server>(runtime_, clock, std::move(app), options);
    auto bound = server_->listen("127.0.0.1", 0);
    ASSERT_TRUE(bound.has_value()) << bound.error().message;
    ASSERT_NE(server_->port(), 0);
    server_->start();
    runtime_.start();
  }

  void TearDown() override {
    if (server_) {
      server_->shutdown();
      server_->wait();
    }
    runtime_.stop();
    runtime_.join();
  }

  std::unique_ptr<HttpClient> client() { return std::make_unique<HttpClient>("127.0.0.1", server_->port()); }

  core::Runtime runtime_{2};
  std::unique_ptr<http::Server> server_;
};

}  // namespace ombrel::test
