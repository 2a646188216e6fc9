/*
 * Keeps the server's users in a map from name to role and Argon2id hash string, and reads and
 * writes that map as a text file with one user per line. Load and LoadOrEmpty share one parser. It
 * checks each line's shape, name, role and hash prefix, then passes the entry to Restore. SetUser
 * hashes a new password and also ends in Restore. Verify runs one password check on every call,
 * against a decoy hash when the name is unknown. Load and SetUser start the hashing library
 * themselves, so callers need not call InitPasswordHashing first.
 */
#include "server/users_file.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace brevault::server {
namespace {

// Argon2id at libsodium's interactive costs (64 MiB, 2 passes): about a tenth of a second
// per guess, for whoever holds the file or knocks at the port.
constexpr unsigned long long kOpsLimit = crypto_pwhash_OPSLIMIT_INTERACTIVE;
constexpr std::size_t kMemLimit = crypto_pwhash_MEMLIMIT_INTERACTIVE;
constexpr std::size_t kMaxNameLength = 64;

// Any role other than RoleAdmin is written as "user". This mirrors the parse in load, so a saved
// file loads back with the same roles.
std::string_view roleName(Role role) { return role == Role::RoleAdmin ? "admin" : "user"; }

// Accepts names of 1 to 64 characters from ASCII letters, digits, '_', '-' and '.'. For example,
// "ada.b-1" passes and "a b" fails on the space. Because names never hold whitespace, load can
// split a line on spaces into exactly three fields.
bool validName(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameLength) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// The result is the whole self-describing string that crypto_pwhash_str writes, NUL-terminated
// inside a buffer of crypto_pwhash_STRBYTES. The only failure reported is libsodium's nonzero
// return.
Result<std::string> hashPassword(std::string_view password) {
  char hash[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(hash, password.data(), password.size(), kOpsLimit, kMemLimit) != 0) {
    return InternalError("hashing the password failed (out of memory)");
  }
  return std::string(hash);
}

// A hash no password matches, so that an unknown name costs what a known one does.
const std::string& decoyHash() {
  // Built once, on first use, by hashing 32 random bytes as if they were a password. The random
  // input is never kept, so Verify can spend the same work on unknown names as on known ones.
  static const std::string decoy = [] {
    unsigned char random[32];
    randombytes_buf(random, sizeof random);
    return hashPassword(std::string_view(reinterpret_cast<const char*>(random), sizeof random)).value_or("");
  }();
  return decoy;
}

// Reads errno at the moment of the call, so callers must take it before any other system call can
// overwrite it, as Save does before close.
std::string errnoText() { return std::strerror(errno); }

// Declared ahead so the public Load and LoadOrEmpty below can forward to it before its body
// appears.
Result<UsersFile> load(const std::string& path, bool missing_is_empty);

}  // namespace

// sodium_init returns a negative value only on failure; a repeat call after success is not
// negative, so calling this more than once is harmless.
Status InitPasswordHashing() {
  if (sodium_init() < 0) return InternalError("the password hashing library could not start");
  return OkStatus();
}

Result<UsersFile> UsersFile::Load(const std::string& path) { return load(path, false); }
Result<UsersFile> UsersFile::LoadOrEmpty(const std::string& path) { return load(path, true); }

namespace {

Result<UsersFile> load(const std::string& path, bool missing_is_empty) {
  BV_TRY(InitPasswordHashing());
  UsersFile users;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Only a file that does not exist counts as empty; a file that exists but cannot be opened
    // still fails, even through LoadOrEmpty.
    if (missing_is_empty && errno == ENOENT) return users;
    return IoError("cannot read users file " + path + ": " + errnoText());
  }
  std::string line;
  // Counts every line, including skipped blank and comment lines, so an error names the line's
  // real position in the file.
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    // A line of only spaces is not empty, so it reaches the field check and fails as "expected
    // <name> <role> <hash>".
    if (line.empty() || line.front() == '#') continue;
    std::istringstream fields(line);
    std::string name, role, hash, extra;
    fields >> name >> role >> hash;
    auto bad = [&](const std::string& why) {
      return InvalidArgumentError("users file " + path + ", line " + std::to_string(number) + ": " + why);
    };
    // An empty hash means fewer than three words; a successful read into extra means a fourth. For
    // example, "ada admin" fails on the first test and "ada admin $argon2id$x y" on the second.
    if (hash.empty() || (fields >> extra)) return bad("expected <name> <role> <hash>");
    if (!validName(name)) return bad("invalid user name");
    if (role != "admin" && role != "user") return bad("role must be admin or user");
    // Only the prefix is checked, so a well-formed hash body is not confirmed until Verify hands
    // it to crypto_pwhash_str_verify.
    if (!hash.starts_with("$argon2")) return bad("not an Argon2 password hash");
    // A repeated name is not an error: Restore overwrites, so the last line for that name wins.
    BV_TRY(users.Restore(name, role == "admin" ? Role::RoleAdmin : Role::RoleUser, hash));
  }
  // getline stops both at end of file and on a read error; bad() tells the error apart from a
  // normal end.
  if (in.bad()) return IoError("cannot read users file " + path + ": " + errnoText());
  return users;
}

}  // namespace

// Overwrites any entry of the same name and checks neither the name nor the hash.
Status UsersFile::Restore(const std::string& name, Role role, std::string hash) {
  users_[name] = User{role, std::move(hash)};
  return OkStatus();
}

// Entries come out in the map's name order, so saving the same users always gives the same text.
Status UsersFile::Save(const std::string& path) const {
  std::string text = "# Brevault users: <name> <role> <Argon2id hash>. Manage with server --add-user / --remove-user.\n";
  for (const auto& [name, user] : users_) {
    text.append(name).append(" ").append(roleName(user.role)).append(" ").append(user.hash).append("\n");
  }
  // Writing beside the target and then renaming means a reader sees either the old file or the
  // complete new one. The ".tmp" suffix keeps the temporary file in the same directory, which
  // rename needs in order to replace the target in one step.
  const std::string temp = path + ".tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return IoError("cannot write users file " + temp + ": " + errnoText());
  std::string_view rest = text;
  // write may take only part of the buffer, so the loop advances past what was written and retries
  // a call interrupted by a signal (EINTR).
  while (!rest.empty()) {
    ssize_t wrote = ::write(fd, rest.data(), rest.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) {
      std::string error = errnoText();
      ::close(fd);
      return IoError("cannot write users file " + temp + ": " + error);
    }
    rest.remove_prefix(static_cast<std::size_t>(wrote));
  }
  // fsync runs before rename so the new contents are on disk before the name points at them.
  if (::fsync(fd) != 0 || ::close(fd) != 0) return IoError("cannot write users file " + temp + ": " + errnoText());
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    return IoError("cannot write users file " + path + ": " + errnoText());
  }
  return OkStatus();
}

Status UsersFile::SetUser(const std::string& name, Role role, std::string_view password) {
  if (!validName(name)) return InvalidArgumentError("invalid user name: " + name);
  if (password.empty()) return InvalidArgumentError("the password must not be empty");
  BV_TRY(InitPasswordHashing());
  BV_ASSIGN_OR_RETURN(std::string hash, hashPassword(password));
  return Restore(name, role, std::move(hash));
}

Status UsersFile::RemoveUser(const std::string& name) {
  // For a map, erase returns 0 or 1, so 0 means the name was absent.
  if (users_.erase(name) == 0) return NotFoundError("user " + name + " not found");
  return OkStatus();
}

std::optional<Role> UsersFile::Verify(std::string_view name, std::string_view password) const {
  auto it = users_.find(name);
  // An unknown name still gets a real hash to check against, so both paths do the same slow work.
  const std::string& hash = it != users_.end() ? it->second.hash : decoyHash();
  const bool matches =
      crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0 && it != users_.end();
  if (!matches) return std::nullopt;
  // Reached only when it is valid, since matches requires it != users_.end().
  return it->second.role;
}

}  // namespace brevault::server
