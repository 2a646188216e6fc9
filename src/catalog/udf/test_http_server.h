#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brevault::catalog::testing {

struct HttpRequest {
  std::string method;
  std::string target;  // path and query
  std::string content_type;
  std::string body;
};

struct HttpResponse {
  int status = 200;
  std::string body;
  std::string location;  // sent as a Location header when not empty
  bool hang = false;     // read the request, then never answer (until the server ends)
};

inline HttpResponse Reply(int status, std::string body, std::string location = "") {
  HttpResponse response;
  response.status = status;
  response.body = std::move(body);
  response.location = std::move(location);
  return response;
}

inline HttpResponse Hang() {
  HttpResponse response;
  response.hang = true;
  return response;
}

// A tiny HTTP/1.1 responder on 127.0.0.1 for tests: one thread, one request per
// connection, each answered by `handler`. Requests are recorded in arrival order.
class TestHttpServer {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;

  explicit TestHttpServer(Handler handler);
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  // "http://127.0.0.1:<port>" + path.
  std::string Url(const std::string& path) const;
  std::vector<HttpRequest> Requests() const;

 private:
  void serve();
  bool handleConnection(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  int port_ = 0;
  std::vector<int> hung_;
  mutable std::mutex mu_;
  std::vector<HttpRequest> requests_;
  std::thread thread_;
};

}  // namespace brevault::catalog::testing
