// What the account tests share: a runtime to run the client's tasks on, and the fake account
// server reached through RC_SIGNAL_URL.
#pragma once

#include <gtest/gtest.h>

#include <runtime/runtime.h>

#include "account_fixture/fake_account_server.h"
#include "test_env.h"

namespace kelvora::testing {

class AccountServerTest : public ::testing::Test {
 protected:
  void SetUp() override { env.set("RC_SIGNAL_URL", server.signal_url()); }

  template <class T>
  T run(runtime::Task<T> task) {
    return runtime::block_on(rt, std::move(task));
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server.port()) + path;
  }

  static account_fixture::HttpResponse reply(unsigned status, std::string body) {
    account_fixture::HttpResponse r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }

  ScopedEnv env;
  runtime::Runtime rt{2};
  account_fixture::FakeAccountServer server;
};

}  // namespace kelvora::testing
