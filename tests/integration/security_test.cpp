// Users, roles, TLS and the function-kind switches of the real server.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "testutil/server_process.h"

namespace brevault::testutil {
namespace {

// Whole reply to a statement that returns no rows: an empty header line, then the affected-rows
// line with zero. AUTH, CREATE and USE all answer with it.
constexpr const char* kOk = "\nAffected rows: 0\n";

// Streams the file's whole buffer into one string. The tests use it to look at users.txt as the
// server left it on disk.
std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs `server` with `args` in `dir`, `input` on its standard input; its exit status.
int RunServer(const std::filesystem::path& dir, const std::vector<std::string>& args, const std::string& input,
              std::string* out = nullptr) {
  // A failed spawn and a Wait that gives no status both come back as -1.
  Result<std::unique_ptr<ChildProcess>> child = ChildProcess::Spawn(BuildBinary("server"), args, dir);
  if (!child) return -1;
  (void)(*child)->WriteStdin(input);
  (*child)->CloseStdin();
  // Standard input is written and closed before the wait, so a mode that reads a password line
  // sees the end of its input.
  int status = (*child)->Wait(kTestWait).value_or(-1);
  if (out != nullptr) *out = (*child)->Stdout() + (*child)->Stderr();
  return status;
}

std::string SettingsWith(int port, const std::string& server_extra, const std::string& rest = "") {
  return R"({"server": {"host": "127.0.0.1", "port": )" + std::to_string(port) + server_extra +
         R"(}, "storage": {"data_dir": "./data"})" + rest + "}";
}

// A server with the users ada (admin, "correct horse") and bob (user, "b0b pass").
class UsersTest : public ::testing::Test {
 protected:
  // Both users are written by the server binary's --add-user mode in the server's directory before
  // Start, so the running server reads a users file that already holds them. Each password goes in
  // on standard input, ended by a newline.
  void SetUp() override {
    port_ = FreeLoopbackPort();
    server_ = std::make_unique<ServerProcess>(SettingsWith(port_, R"(, "users_file": "users.txt")"));
    const auto& dir = server_->Dir();
    std::string said;
    ASSERT_EQ(RunServer(dir, {"--add-user", "ada", "--admin"}, "correct horse\n", &said), 0) << said;
    ASSERT_EQ(RunServer(dir, {"--add-user", "bob"}, "b0b pass\n", &said), 0) << said;
    ASSERT_TRUE(server_->Start().has_value());
  }

  // Reads the greeting line first, so every later Ask on the returned client lines up with the
  // reply to its own request.
  TcpClient Connect() {
    Result<TcpClient> client = server_->Connect(port_);
    EXPECT_TRUE(client.has_value());
    EXPECT_EQ(client->ReadLine().value_or(""), "Welcome to Brevault server!\n");
    return std::move(*client);
  }

  int port_ = 0;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(UsersTest, RequestsWaitForASignInAndOnlyAdminsManageDatabasesAndFunctions) {
  TcpClient client = Connect();
  // Before a successful AUTH every request is refused, and a failed AUTH does not change that.
  EXPECT_EQ(client.Ask("SELECT 1").value_or(""), "Error: authentication required\n");
  EXPECT_EQ(client.Ask("AUTH ada wrong").value_or(""), "Error: authentication failed\n");
  // An unknown name gets the same answer as a wrong password. Everything after the name, spaces
  // included, is taken as the password.
  EXPECT_EQ(client.Ask("AUTH nobody correct horse").value_or(""), "Error: authentication failed\n");
  EXPECT_EQ(client.Ask("SELECT 1").value_or(""), "Error: authentication required\n");
  EXPECT_EQ(client.Ask("AUTH ada correct horse").value_or(""), kOk);
  EXPECT_EQ(client.Ask("SELECT 1").value_or(""), "1\n1\n\nAffected rows: 0\n");
  EXPECT_EQ(client.Ask("CREATE DATABASE shop").value_or(""), kOk);

  TcpClient bob = Connect();
  // The command word is accepted in lower case too.
  EXPECT_EQ(bob.Ask("auth bob b0b pass").value_or(""), kOk);
  // Ordinary users get this one message for creating or dropping databases and functions. They may
  // still use a database, create tables and insert rows.
  const std::string denied = "Error: permission denied: only admins may create or drop databases and functions\n";
  for (const char* sql : {"CREATE DATABASE other", "DROP DATABASE shop", "CREATE FUNCTION f AS SQL '$1'",
                          "DROP FUNCTION f"}) {
    EXPECT_EQ(bob.Ask(sql).value_or(""), denied) << sql;
  }
  EXPECT_EQ(bob.Ask("USE shop").value_or(""), kOk);
  EXPECT_EQ(bob.Ask("CREATE TABLE t (a INT)").value_or(""), kOk);
  EXPECT_EQ(bob.Ask("INSERT INTO t VALUES (1)").value_or(""), "\nAffected rows: 1\n");

  // No password is ever written out, in the clear or otherwise, by the server.
  const std::string users = ReadAll(server_->Dir() / "users.txt");
  // The users file holds no password text. Ada's record holds the name, the role and an argon2id
  // hash string.
  EXPECT_EQ(users.find("correct horse"), std::string::npos);
  EXPECT_NE(users.find("ada admin $argon2id$"), std::string::npos) << users;
  // The server is stopped first, so its captured output is complete before it is searched for any
  // part of either password.
  ASSERT_TRUE(server_->Terminate().has_value());
  for (const std::string& said : {server_->Process().Stdout(), server_->Process().Stderr()}) {
    EXPECT_EQ(said.find("horse"), std::string::npos) << said;
    EXPECT_EQ(said.find("b0b"), std::string::npos) << said;
  }
  std::string out;
  // A second removal of the same name exits 1 with a not-found message.
  EXPECT_EQ(RunServer(server_->Dir(), {"--remove-user", "bob"}, "", &out), 0) << out;
  EXPECT_EQ(ReadAll(server_->Dir() / "users.txt").find("bob "), std::string::npos);
  EXPECT_EQ(RunServer(server_->Dir(), {"--remove-user", "bob"}, "", &out), 1);
  EXPECT_EQ(out, "server: user bob not found\n");
}

TEST_F(UsersTest, SqltermSignsInWithThePasswordFromItsEnvironment) {
  // Runs sqlterm through /usr/bin/env, so BREVAULT_PASSWORD is set only in that child's
  // environment. Returns the exit status and both streams joined.
  auto run = [&](const std::string& password) {
    Result<std::unique_ptr<ChildProcess>> child = ChildProcess::Spawn(
        "/usr/bin/env",
        {"BREVAULT_PASSWORD=" + password, BuildBinary("sqlterm"), "-U", "bob", "-p", std::to_string(port_), "-c",
         "SELECT 5 AS five"},
        server_->Dir());
    EXPECT_TRUE(child.has_value());
    const int status = (*child)->Wait(kTestWait).value_or(-1);
    return std::make_pair(status, (*child)->Stdout() + (*child)->Stderr());
  };
  auto [status, said] = run("b0b pass");
  EXPECT_EQ(status, 0) << said;
  EXPECT_EQ(said, "five\n5\n\nAffected rows: 0\n\n");
  auto [wrong_status, wrong] = run("nope");
  // A refused sign-in ends sqlterm with status 2.
  EXPECT_EQ(wrong_status, 2);
  EXPECT_NE(wrong.find("authentication failed"), std::string::npos) << wrong;
}

// A wrong name and a wrong password answer alike, after the same time. Rounds: 4, or
// $BREVAULT_AUTH_ROUNDS (200 for the full comparison of the two medians, within 10%).
TEST_F(UsersTest, WrongNameAndWrongPasswordTakeTheSameTime) {
  // Without the variable only 4 rounds run. That is enough for the pause check below but not for
  // comparing the medians.
  const char* env = std::getenv("BREVAULT_AUTH_ROUNDS");
  const int rounds = env != nullptr ? std::atoi(env) : 4;
  TcpClient client = Connect();
  std::vector<double> wrong_name, wrong_password;
  auto timed = [&](const std::string& request, std::vector<double>& into) {
    auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(client.Ask(request).value_or(""), "Error: authentication failed\n");
    into.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count());
  };
  for (int i = 0; i < rounds; ++i) {
    timed("AUTH ghost" + std::to_string(i) + " correct horse", wrong_name);
    timed("AUTH ada wrong" + std::to_string(i), wrong_password);
    // A success between rounds keeps the address clear of the longer pauses of a guesser.
    ASSERT_EQ(client.Ask("AUTH ada correct horse").value_or(""), kOk);
  }
  // Takes a copy, sorts it and picks the element at size/2: for 4 samples that is the third
  // smallest, for 200 the 101st.
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  // In the full comparison, medians of 200 and 185 ms pass, because the gap of 15 is under 10% of
  // the larger, which is 20.
  const double name_ms = median(wrong_name), password_ms = median(wrong_password);
  std::printf("median wrong name %.1f ms, wrong password %.1f ms over %d rounds\n", name_ms, password_ms, rounds);
  EXPECT_GE(std::min(name_ms, password_ms), 150.0);  // both wait the failure pause
  // A few rounds beside the rest of a parallel suite are too noisy to compare; the full run
  // ($BREVAULT_AUTH_ROUNDS) does.
  if (env != nullptr) EXPECT_LT(std::abs(name_ms - password_ms), 0.1 * std::max(name_ms, password_ms));
}

// Stores an executable function under default settings, then restarts on the same data directory
// with both function kinds off. The stored function must survive the restart and still be refused
// when called.
TEST(FunctionKindsTest, TurnedOffKindsCannotBeMadeOrCalled) {
  const int port = FreeLoopbackPort();
  ServerProcess first(SettingsWith(port, ""));
  ASSERT_TRUE(first.Start().has_value());
  {
    Result<TcpClient> client = first.Connect(port);
    ASSERT_TRUE(client.has_value());
    (void)client->ReadLine();
    ASSERT_EQ(client->Ask("CREATE FUNCTION greet AS EXECUTABLE 'echo'").value_or(""), kOk);
  }
  ASSERT_TRUE(first.Terminate().has_value());
  // The same data directory under settings that turn both kinds off.
  const std::string settings =
      SettingsWith(port, "", R"(, "udf": {"allow_executable": false, "allow_http": false})");
  // The new settings overwrite the file the server reads in that directory. The temporary stream
  // is closed at the end of this statement, before the spawn.
  std::ofstream(first.Dir() / "configs" / "config.json") << settings;
  // Spawned directly in the old directory, so the data directory holding greet is reused as it is.
  Result<std::unique_ptr<ChildProcess>> server = ChildProcess::Spawn(BuildBinary("server"), {}, first.Dir());
  ASSERT_TRUE(server.has_value());
  ASSERT_TRUE((*server)->WaitForStdout("Listening on", kTestWait)) << (*server)->Stdout();
  Result<TcpClient> client = TcpClient::Connect("127.0.0.1", port);
  ASSERT_TRUE(client.has_value());
  (void)client->ReadLine();
  EXPECT_EQ(client->Ask("CREATE FUNCTION other AS EXECUTABLE 'echo'").value_or(""),
            "Error: executable functions are disabled on this server\n");
  EXPECT_EQ(client->Ask("CREATE FUNCTION web AS HTTP 'http://127.0.0.1:9/'").value_or(""),
            "Error: HTTP functions are disabled on this server\n");
  // The switch is also checked when a stored function is called, not only when one is created.
  EXPECT_EQ(client->Ask("SELECT greet('x')").value_or(""), "Error: executable functions are disabled on this server\n");
  // SQL functions are untouched: twice(4) gives 8, in a column named after the call text.
  EXPECT_EQ(client->Ask("CREATE FUNCTION twice AS SQL '$1 * 2'").value_or(""), kOk);
  EXPECT_EQ(client->Ask("SELECT twice(4)").value_or(""), "twice(4)\n8\n\nAffected rows: 0\n");
  (*server)->Signal(SIGTERM);
  EXPECT_EQ((*server)->Wait(kTestWait).value_or(-1), 0);
}

// A TLS client over OpenSSL, trusting `ca_file`.
class TlsClient {
 public:
  // A failed TCP connect leaves ssl_ null and connected_ false. A failed handshake leaves only
  // connected_ false.
  TlsClient(int port, const std::string& ca_file, int max_version = 0) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(ctx_, ca_file.c_str(), nullptr);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    // A nonzero `max_version` caps the protocol and sets both the lower bound and the security
    // level to zero. The client then offers that old protocol itself, so any refusal comes from
    // the server.
    if (max_version != 0) {
      SSL_CTX_set_min_proto_version(ctx_, 0);
      SSL_CTX_set_max_proto_version(ctx_, max_version);
      SSL_CTX_set_security_level(ctx_, 0);
    }
    Result<TcpClient> tcp = TcpClient::Connect("127.0.0.1", port);
    if (!tcp) return;
    tcp_ = std::make_unique<TcpClient>(std::move(*tcp));
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, tcp_->Fd());
    // The certificate must match the name localhost, and the same name is sent as the requested
    // server name.
    SSL_set1_host(ssl_, "localhost");
    SSL_set_tlsext_host_name(ssl_, "localhost");
    connected_ = SSL_connect(ssl_) == 1;
    // Clears errors the handshake left queued, so they do not appear in later OpenSSL calls on
    // this thread.
    ERR_clear_error();
  }
  ~TlsClient() {
    // The SSL object is freed before its context. tcp_ is destroyed after this body, so the socket
    // closes only after the SSL object is gone.
    if (ssl_ != nullptr) SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  bool Connected() const { return connected_; }
  // Reads one byte at a time up to and including a newline. A failed or ended read returns what
  // was read, so an empty string means the connection ended first.
  std::string ReadLine() {
    std::string line;
    char c;
    while (SSL_read(ssl_, &c, 1) == 1) {
      line.push_back(c);
      if (c == '\n') break;
    }
    return line;
  }
  // Gathers reply lines until one starting with "Error: " or "Affected rows: ", the last line of
  // every reply. A blank reply line still holds its newline, so only a closed connection ends the
  // loop early.
  std::string Ask(const std::string& request) {
    std::string line = request + "\n";
    SSL_write(ssl_, line.data(), static_cast<int>(line.size()));
    std::string reply;
    for (;;) {
      std::string next = ReadLine();
      if (next.empty()) return reply;
      reply += next;
      if (next.starts_with("Error: ") || next.starts_with("Affected rows: ")) return reply;
    }
  }

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::unique_ptr<TcpClient> tcp_;
  bool connected_ = false;
};

TEST(TlsTest, PortSpeaksTlsOnlyAndPlainClientsAreToldSo) {
  // Makes a self-signed certificate for localhost, valid one day, naming both localhost and
  // 127.0.0.1. The certificate itself is what clients trust.
  TempDir certs;
  const std::string cert = (certs.Path() / "cert.pem").string(), key = (certs.Path() / "key.pem").string();
  const std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -addext "
                           "subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " + key + " -out " + cert +
                           " >/dev/null 2>&1";
  ASSERT_EQ(std::system(make.c_str()), 0);
  const int port = FreeLoopbackPort();
  ServerProcess server(SettingsWith(port, R"(, "tls_cert_file": ")" + cert + R"(", "tls_key_file": ")" + key + "\""));
  ASSERT_TRUE(server.Start().has_value());

  {
    TlsClient client(port, cert);
    ASSERT_TRUE(client.Connected());
    EXPECT_EQ(client.ReadLine(), "Welcome to Brevault server!\n");
    EXPECT_EQ(client.Ask("SELECT 1"), "1\n1\n\nAffected rows: 0\n");
  }
  // A plain-text client is told and let go; one that says nothing is let go after the
  // handshake's wait; one of an old protocol fails its handshake. The server goes on.
  Result<TcpClient> plain = TcpClient::Connect("127.0.0.1", port);
  ASSERT_TRUE(plain.has_value());
  ASSERT_TRUE(plain->Send("SELECT 1\n").has_value());
  // The plain request is answered with this one error, and the connection is then closed.
  EXPECT_EQ(plain->ReadToEnd().value_or("?"), "Error: this server accepts TLS connections only\n");
  EXPECT_FALSE(TlsClient(port, cert, TLS1_1_VERSION).Connected());
  // A fresh TLS client still works, so the earlier failures did not stop the server.
  TlsClient after(port, cert);
  ASSERT_TRUE(after.Connected());
  EXPECT_EQ(after.ReadLine(), "Welcome to Brevault server!\n");
  EXPECT_EQ(after.Ask("SELECT 2"), "2\n2\n\nAffected rows: 0\n");

  // sqlterm checks the certificate against the one it is told to trust, and the name.
  auto sqlterm = [&](std::vector<std::string> args) {
    args.insert(args.begin(), BuildBinary("sqlterm"));
    Result<std::unique_ptr<ChildProcess>> child = ChildProcess::Spawn("/usr/bin/env", args, certs.Path());
    EXPECT_TRUE(child.has_value());
    const int status = (*child)->Wait(kTestWait).value_or(-1);
    return std::make_pair(status, (*child)->Stdout() + (*child)->Stderr());
  };
  const std::string port_text = std::to_string(port);
  // Both host forms verify, since the certificate lists each as an alternative name.
  for (const char* host : {"localhost", "127.0.0.1"}) {
    auto [status, said] = sqlterm({"-h", host, "-p", port_text, "--tls-ca", cert, "-c", "SELECT 3 AS x"});
    EXPECT_EQ(status, 0) << said;
    EXPECT_EQ(said, "x\n3\n\nAffected rows: 0\n\n") << host;
  }
  // With --tls but no --tls-ca, the self-signed certificate is not trusted.
  auto [untrusted_status, untrusted] = sqlterm({"-p", port_text, "--tls", "-c", "SELECT 1"});
  EXPECT_EQ(untrusted_status, 2);
  EXPECT_NE(untrusted.find("certificate not trusted"), std::string::npos) << untrusted;

  // A certificate that does not load stops the start.
  ServerProcess broken(SettingsWith(FreeLoopbackPort(), R"(, "tls_cert_file": "missing.pem", "tls_key_file": ")" + key + "\""));
  // Start does not wait for listening here, since this server is expected to exit 1 with a TLS
  // error naming the missing file.
  ASSERT_TRUE(broken.Start(false).has_value());
  EXPECT_EQ(broken.Process().Wait(kTestWait).value_or(-1), 1);
  EXPECT_NE(broken.Process().Stderr().find("Failed to set up TLS: TLS certificate missing.pem: "), std::string::npos)
      << broken.Process().Stdout() << broken.Process().Stderr();
}

}  // namespace
}  // namespace brevault::testutil
