#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "server/users_file.h"

namespace brevault::server {

// Signs connections in against a UsersFile, so that guessing is slow and tells nothing:
// every failure, for a name that does not exist as for a wrong password, answers after the
// same pause; failures from one address in a row lengthen that address's pause; and only
// one password is hashed at a time, so that a crowd of guessers takes one core and 64 MiB at
// most while the other clients go on. Thread-safe.
class Authenticator {
 public:
  struct Timing {
    std::chrono::milliseconds failure_pause{200};  // every failure waits this long
    int free_failures = 5;                          // failures in a row an address may have before
    std::chrono::milliseconds max_extra_pause{5000};  // ... each next one doubles its extra pause, up to this
  };

  explicit Authenticator(UsersFile users) : Authenticator(std::move(users), Timing{}) {}
  Authenticator(UsersFile users, Timing timing) : users_(std::move(users)), timing_(timing) {}

  // The role of `name` when `password` is theirs, after the hash; nullopt after the pause
  // of a failure. `address` is the client's address, without its port.
  std::optional<Role> SignIn(const std::string& address, std::string_view name, std::string_view password);

 private:
  std::chrono::milliseconds extraPause(int failures) const;

  const UsersFile users_;
  const Timing timing_;
  std::mutex hash_mu_;  // one hash at a time
  std::mutex mu_;       // guards failures_
  // Failures in a row by address; an entry goes with a success, or when the map grows past
  // its bound (the oldest guessers then start afresh, which costs them a hash each anyway).
  std::unordered_map<std::string, int> failures_;
};

}  // namespace brevault::server
