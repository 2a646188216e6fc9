/*
 * Tests the users file end to end in a scratch directory under /tmp. The tests add users, save
 * them, check the file's mode and contents, reload them and verify passwords, and check that
 * malformed input is refused with exact messages. A last test checks that the authenticator pauses
 * longer after repeated failures from one address.
 */
#include "server/users_file.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "server/authenticator.h"

namespace brevault::server {
namespace {

// A fresh directory, removed with what it holds.
struct ScratchDir {
  // mkdtemp rewrites the XXXXXX in the writable array and creates a directory of that unique name,
  // once per ScratchDir.
  std::string path = [] {
    char name[] = "/tmp/brevault_users_XXXXXX";
    return std::string(::mkdtemp(name));
  }();
  // Removes the directory and everything in it, including the users file each test writes.
  ~ScratchDir() { std::filesystem::remove_all(path); }
  const std::string& Path() const { return path; }
};

TEST(UsersFileTest, SavedUsersVerifyAfterLoadingAndWrongNamesAndPasswordsFailAlike) {
  ScratchDir dir;
  const std::string path = dir.Path() + "/users";
  // The path does not exist yet, so this yields an empty list; the same path is saved to and
  // reloaded below.
  auto users = UsersFile::LoadOrEmpty(path);
  ASSERT_TRUE(users.has_value()) << users.error().Message();
  ASSERT_TRUE(users->SetUser("ada", Role::RoleAdmin, "s3cret pass").has_value());
  ASSERT_TRUE(users->SetUser("bob", Role::RoleUser, "hunter2").has_value());
  ASSERT_TRUE(users->Save(path).has_value());

  struct stat info{};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // Masks off the file-type bits to compare only the permission bits that Save asks for.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::ifstream in(path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find("hunter2"), std::string::npos);  // never the password itself

  auto loaded = UsersFile::Load(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
  EXPECT_EQ(loaded->Verify("ada", "s3cret pass"), Role::RoleAdmin);
  EXPECT_EQ(loaded->Verify("bob", "hunter2"), Role::RoleUser);
  EXPECT_EQ(loaded->Verify("bob", "hunter3"), std::nullopt);
  EXPECT_EQ(loaded->Verify("nobody", "hunter2"), std::nullopt);
  // Verify does not refuse an empty password by itself; the call returns nullopt here only because
  // the password does not match.
  EXPECT_EQ(loaded->Verify("ada", ""), std::nullopt);

  ASSERT_TRUE(loaded->RemoveUser("bob").has_value());
  // A second removal of the same name reports it as not found.
  EXPECT_EQ(loaded->RemoveUser("bob").error().Message(), "user bob not found");
  // Once removed, the name fails like any unknown one.
  EXPECT_EQ(loaded->Verify("bob", "hunter2"), std::nullopt);
}

TEST(UsersFileTest, RefusesBadNamesEmptyPasswordsAndMalformedFiles) {
  UsersFile users;
  // Validation runs before any hashing, so these fail fast on a list that was never loaded.
  EXPECT_EQ(users.SetUser("a b", Role::RoleUser, "x").error().Message(), "invalid user name: a b");
  EXPECT_EQ(users.SetUser("ok", Role::RoleUser, "").error().Message(), "the password must not be empty");

  ScratchDir dir;
  const std::string path = dir.Path() + "/users";
  // rfind with position 0 acts as a prefix test, since the text after the path comes from
  // strerror.
  EXPECT_EQ(UsersFile::Load(path).error().Message().rfind("cannot read users file " + path, 0), 0u);
  const std::pair<const char*, const char*> bad[] = {
      {"ada admin\n", "expected <name> <role> <hash>"},
      {"ada root $argon2id$x\n", "role must be admin or user"},
      {"ada admin plaintext\n", "not an Argon2 password hash"},
  };
  for (const auto& [line, why] : bad) {
    std::ofstream(path) << "# comment\n\n" << line;
    auto loaded = UsersFile::Load(path);
    ASSERT_FALSE(loaded.has_value()) << line;
    EXPECT_EQ(loaded.error().Message(), "users file " + path + ", line 3: " + why);
  }
}

TEST(AuthenticatorTest, RepeatedFailuresFromOneAddressWaitLonger) {
  UsersFile users;
  ASSERT_TRUE(users.SetUser("ada", Role::RoleAdmin, "pw").has_value());
  Authenticator::Timing timing{std::chrono::milliseconds(1), 2, std::chrono::milliseconds(1000)};
  Authenticator authenticator(std::move(users), timing);
  EXPECT_EQ(authenticator.SignIn("10.0.0.1", "ada", "pw"), Role::RoleAdmin);
  // Four failures from the same address build up the count before the timed fifth attempt.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(authenticator.SignIn("10.0.0.1", "ada", "nope"), std::nullopt);
  // The fifth failure in a row waits its base pause and 2^3 of them more.
  auto began = std::chrono::steady_clock::now();
  // An unknown name is used, so the test expects the pause to follow the address rather than the
  // name.
  EXPECT_EQ(authenticator.SignIn("10.0.0.1", "ghost", "nope"), std::nullopt);
  // The bound is 1 ms plus 2^3 × 1 ms = 9 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(9));
  // A success forgets the address's failures.
  EXPECT_EQ(authenticator.SignIn("10.0.0.1", "ada", "pw"), Role::RoleAdmin);
}

}  // namespace
}  // namespace brevault::server
