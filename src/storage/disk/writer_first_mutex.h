#pragma once

#include <pthread.h>

#include <cassert>

namespace brevault::storage {

// A reader-writer lock that lets no new reader in while a writer waits. std::shared_mutex
// (glibc's default rwlock) admits readers as long as any reader holds it, so under a steady
// overlap of readers a writer can wait indefinitely. Usable with std::unique_lock and
// std::shared_lock. REQUIRES: a thread never takes it shared twice (with a writer waiting
// between, the second would wait for the writer, which waits for the first).
class WriterFirstSharedMutex {
 public:
  WriterFirstSharedMutex() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    [[maybe_unused]] int made = pthread_rwlock_init(&lock_, &attr);
    assert(made == 0);
    pthread_rwlockattr_destroy(&attr);
  }
  ~WriterFirstSharedMutex() { pthread_rwlock_destroy(&lock_); }
  WriterFirstSharedMutex(const WriterFirstSharedMutex&) = delete;
  WriterFirstSharedMutex& operator=(const WriterFirstSharedMutex&) = delete;

  void lock() { pthread_rwlock_wrlock(&lock_); }
  bool try_lock() { return pthread_rwlock_trywrlock(&lock_) == 0; }
  void unlock() { pthread_rwlock_unlock(&lock_); }
  void lock_shared() { pthread_rwlock_rdlock(&lock_); }
  bool try_lock_shared() { return pthread_rwlock_tryrdlock(&lock_) == 0; }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

}  // namespace brevault::storage
