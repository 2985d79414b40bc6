// A value that a whole test suite (or test binary) shares: made once before
// its first test, destroyed after its last, and checked by every test.
//
//   class NetworkTest : public ::testing::Test {
//    protected:
//     static void SetUpTestSuite() {
//       net_.Start([] { return testnet::Network::Start({.StorageNodes = 10}); });
//     }
//     static void TearDownTestSuite() { net_.Stop(); }
//     void SetUp() override { ASSERT_TRUE(net_.Ready()); }
//     static inline testsupport::SuiteScoped<testnet::Network> net_;
//   };
//
// Start takes a function that returns a std::unique_ptr<T> or a
// Result<std::unique_ptr<T>>. A failure is reported where it happens and kept:
// Ready() then fails every test of the suite with the same text, instead of
// letting it run into an empty holder. For a value that the whole binary
// shares, AddGlobalEnvironment registers a gtest environment that starts and
// stops it.
//
// Thread safety: Start and Stop on the test's main thread (gtest calls the
// suite hooks there); the value itself is as thread-safe as T.
#pragma once

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <gtest/gtest.h>

#include "platform/errs/errs.h"

namespace nyrda::testsupport {

template <typename T>
class SuiteScoped {
 public:
  SuiteScoped() = default;
  SuiteScoped(const SuiteScoped&) = delete;
  SuiteScoped& operator=(const SuiteScoped&) = delete;

  template <typename Make>
  void Start(Make make) {
    value_.reset();
    failure_.clear();
    auto made = make();
    if constexpr (std::is_same_v<decltype(made), std::unique_ptr<T>>) {
      value_ = std::move(made);
    } else if (made) {
      value_ = std::move(*made);
    } else {
      failure_ = made.error().Text();
    }
    if (!value_ && failure_.empty()) failure_ = "nothing was made";
    if (!value_) ADD_FAILURE() << "suite set-up: " << failure_;
  }

  // Destroys the value (when there is one).
  void Stop() { value_.reset(); }

  // Success when the value is there; else the failure of Start.
  ::testing::AssertionResult Ready() const {
    if (value_) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "suite set-up failed: " << (failure_.empty() ? "not started" : failure_);
  }

  T& operator*() const { return *value_; }
  T* operator->() const { return value_.get(); }
  T* get() const { return value_.get(); }

 private:
  std::unique_ptr<T> value_;
  std::string failure_;
};

// Registers a gtest environment that starts holder with make before the
// first test of the binary and stops it after the last. Call it while
// initialising a global, before main runs the tests.
template <typename T, typename Make>
::testing::Environment* AddGlobalEnvironment(SuiteScoped<T>& holder, Make make) {
  class Env : public ::testing::Environment {
   public:
    Env(SuiteScoped<T>& h, Make m) : holder_(h), make_(std::move(m)) {}
    void SetUp() override { holder_.Start(make_); }
    void TearDown() override { holder_.Stop(); }

   private:
    SuiteScoped<T>& holder_;
    Make make_;
  };
  return ::testing::AddGlobalTestEnvironment(new Env(holder, std::move(make)));
}

}  // namespace nyrda::testsupport
