#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace brevault::server {

enum class Role { RoleUser, RoleAdmin };

// The users a server with `server.users_file` lets in. The file is text, one user per line:
//
//   <name> <role> <hash>
//
// where the role is "admin" or "user" and the hash is libsodium's Argon2id string
// (crypto_pwhash_str: algorithm, its costs, a random salt and the digest, in one ASCII
// word). Lines that are empty or start with '#' are skipped. Passwords themselves are never
// stored, and the file is written readable by its owner only.
class UsersFile {
 public:
  // Reads the file at `path`. Fails with "cannot read users file %s: %s", or "users file
  // %s, line %d: %s" for a line of another shape.
  [[nodiscard]] static Result<UsersFile> Load(const std::string& path);
  // As Load, but a missing file is an empty list of users (for --add-user).
  [[nodiscard]] static Result<UsersFile> LoadOrEmpty(const std::string& path);

  // Writes the list to `path` (a temporary file, synced, then renamed into place), mode 0600.
  [[nodiscard]] Status Save(const std::string& path) const;

  // Adds the user or gives an existing one a new password and role. Names are 1 to 64
  // letters, digits, '_', '-' or '.'; "invalid user name: %s" otherwise. The password
  // must not be empty.
  [[nodiscard]] Status SetUser(const std::string& name, Role role, std::string_view password);
  // "user %s not found" when absent.
  [[nodiscard]] Status RemoveUser(const std::string& name);
  // Puts an entry already hashed in place, as Load does for each line.
  [[nodiscard]] Status Restore(const std::string& name, Role role, std::string hash);

  // The user's role when `password` is theirs. Costs one slow hash whether or not the name
  // is known, so that a wrong name cannot be told from a wrong password by the time taken.
  std::optional<Role> Verify(std::string_view name, std::string_view password) const;

  std::size_t Size() const { return users_.size(); }

 private:
  struct User {
    Role role = Role::RoleUser;
    std::string hash;
  };
  std::map<std::string, User, std::less<>> users_;
};

// Whether the library behind the hashes is ready; Load and SetUser call it.
[[nodiscard]] Status InitPasswordHashing();

}  // namespace brevault::server
