// The process-wide login record that the login status (login.cpp) and the
// browser login (browser_login.cpp) share under one lock. Internal to the
// package.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "agy/login.h"
#include "jsonrpc/conn.h"

namespace vesk::agy::loginstate {

using Clock = std::chrono::steady_clock;

struct loginState {
  std::mutex mu;
  Clock::time_point statusAt{};
  std::string bin;
  bool hasStatus = false;
  bool probed = false;
  bool loggedIn = false;
  std::string identity;
  std::string account;
  bool refreshing = false;
  uint64_t refreshGen = 0;
  std::optional<jsonrpc::Signal> refreshDone;
  bool refreshAgain = false;
  uint64_t gen = 0;
  LoginChangeFn onChange;

  // The browser login's fields.
  std::function<void()> loginCancel;
  uint64_t loginGen = 0;
  bool loginActive = false;
  std::string loginBin;
  std::string loginURL;
  Clock::time_point loginURLAt{};
  std::function<void(bool)> onLoginDone;

  bool holdsFor(const std::string& path) const { return hasStatus && !path.empty() && bin == path; }
  bool probedFor(const std::string& path) const { return holdsFor(path) && probed; }
  // A finished login offers its address no more.
  void clearLoginURL() {
    loginURL.clear();
    loginURLAt = {};
  }
  void clearLoginLocked() {
    loginCancel = nullptr;
    loginActive = false;
    loginBin.clear();
    clearLoginURL();
    onLoginDone = nullptr;
  }
  // Forgets the cached status (not the browser login).
  void forgetLocked() {
    statusAt = {};
    bin.clear();
    hasStatus = probed = false;
    identity.clear();
    account.clear();
    ++gen;
    refreshAgain = false;
  }
};

// Never destroyed: a refresh task or a login waiter may still run at exit.
loginState& state();

}  // namespace vesk::agy::loginstate
