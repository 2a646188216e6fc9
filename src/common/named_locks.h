#pragma once

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace brevault {

// Exclusive locks on names, made on first use and forgotten when the last holder lets go:
// statements that change one object (CREATE and DROP of one table) run one after the other,
// while those on other names go on side by side.
class NamedLocks {
 public:
  class Guard {
   public:
    Guard(NamedLocks& locks, std::string name) : locks_(&locks), name_(std::move(name)) { locks_->lock(name_); }
    Guard(Guard&& other) noexcept : locks_(std::exchange(other.locks_, nullptr)), name_(std::move(other.name_)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (locks_ != nullptr) locks_->unlock(name_);
    }

   private:
    NamedLocks* locks_;
    std::string name_;
  };

  [[nodiscard]] Guard Lock(std::string name) { return Guard(*this, std::move(name)); }

 private:
  void lock(const std::string& name) {
    std::unique_lock lock(mu_);
    released_.wait(lock, [&] { return !held_.contains(name); });
    held_.insert(name);
  }
  void unlock(const std::string& name) {
    {
      std::lock_guard lock(mu_);
      held_.erase(name);
    }
    released_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable released_;
  std::set<std::string> held_;
};

}  // namespace brevault
