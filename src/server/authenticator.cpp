/*
 * Signs clients in. Each password check runs under hash_mu_, failure counts by address are kept
 * under mu_, and each failure sleeps only after both locks are released, so one client's pause
 * holds up no other.
 */
#include "server/authenticator.h"

#include <algorithm>
#include <thread>

namespace brevault::server {
namespace {

// Addresses remembered at once; past it the list starts afresh.
constexpr std::size_t kMaxRememberedAddresses = 100000;

}  // namespace

std::chrono::milliseconds Authenticator::extraPause(int failures) const {
  // With the default timing (200 ms pause, 5 free failures), the 6th failure in a row has over 1
  // and waits 200 + 400 ms, and the 7th waits 200 + 800 ms. The extra pause is capped at 5000 ms.
  const int over = failures - timing_.free_failures;
  if (over <= 0) return std::chrono::milliseconds(0);
  // The shift is capped at 20 so the multiplier stays bounded however many failures pile up.
  const auto doubled = timing_.failure_pause * (std::int64_t{1} << std::min(over, 20));
  return std::min(doubled, timing_.max_extra_pause);
}

std::optional<Role> Authenticator::SignIn(const std::string& address, std::string_view name,
                                          std::string_view password) {
  std::optional<Role> role;
  {
    std::lock_guard hashing(hash_mu_);
    role = users_.Verify(name, password);
  }
  int failures = 0;
  {
    std::lock_guard lock(mu_);
    if (role) {
      failures_.erase(address);
      return role;
    }
    // The map is emptied whole when full, which bounds its memory; every address then starts again
    // from zero failures.
    if (failures_.size() >= kMaxRememberedAddresses) failures_.clear();
    failures = ++failures_[address];
  }
  std::this_thread::sleep_for(timing_.failure_pause + extraPause(failures));
  return std::nullopt;
}

}  // namespace brevault::server
