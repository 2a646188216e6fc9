/*
 * Tests HTTP function calls against TestHttpServer, an in-process server whose handler chooses
 * each reply and which records every request it receives. The cases cover the JSON request body,
 * loading libcurl, taking the "value" member, statuses other than 200, redirects, transport and
 * request-setup errors, and a call made through UDFManager.
 */
#include "catalog/udf/http_function.h"

#include <cmath>

#include <gtest/gtest.h>

#include "catalog/udf/curl_library.h"
#include "catalog/udf/test_http_server.h"
#include "catalog/udf_manager.h"

namespace brevault::catalog {
namespace {

using testing::HttpRequest;
using testing::HttpResponse;
using testing::Hang;
using testing::Reply;
using testing::TestHttpServer;
using namespace std::chrono_literals;

// Turns either outcome into text, an error as "error: " plus its message, so each case is a single
// string comparison.
std::string Call(const std::string& url, std::vector<Value> args = {},
                 std::chrono::nanoseconds timeout = 5s, std::string method = "POST") {
  auto value = CallHTTPFunction("f", url, method, timeout, args);
  return value.has_value() ? value->ToText() : "error: " + value.error().Message();
}

TEST(HttpFunctionTest, RequestBody) {
  auto body = EncodeHTTPRequest("add_tax", std::vector<Value>{Value::Int(10), Value::Text("a<b&c"), Value(),
                                                              Value::Bool(true), Value::Float(1e-7),
                                                              Value::Float(1e21), Value::Float(2.5)});
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(*body,
            R"({"arguments":[10,"a\u003cb\u0026c",null,true,1e-7,1e+21,2.5],"function":"add_tax"})");
  EXPECT_EQ(*EncodeHTTPRequest("f", {}), R"({"arguments":[],"function":"f"})");

  auto nan = EncodeHTTPRequest("f", std::vector<Value>{Value::Float(std::nan(""))});
  ASSERT_FALSE(nan.has_value());
  // The NaN check runs before any JSON is written, so no partial body comes back.
  EXPECT_EQ(nan.error().Message(), "marshal request error: unsupported value: NaN");
}

// libcurl is loaded on first use; a system without it gets a clear error from each call,
// not a server that fails to start.
TEST(HttpFunctionTest, LibcurlIsLoadedOnFirstUseAndItsAbsenceIsNamed) {
  // A name that cannot exist makes dlopen fail, and the loader's reason names the file.
  auto missing = LoadCurlLibrary("libbrevault-no-such-curl.so.4");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Message().starts_with("HTTP functions need libcurl, which could not be loaded: "))
      << missing.error().Message();
  EXPECT_NE(missing.error().Message().find("libbrevault-no-such-curl.so.4"), std::string::npos);

  auto curl = Curl();
  ASSERT_TRUE(curl.has_value()) << curl.error().Message();
  // Curl() keeps its first result, so a second call yields the same table pointer.
  EXPECT_EQ(*Curl(), *curl);  // loaded once
}

TEST(HttpFunctionTest, PostsJsonAndTakesTheValue) {
  TestHttpServer server([](const HttpRequest&) { return Reply(200, R"({"value": 7, "x": 1})"); });
  auto value = CallHTTPFunction("price", server.Url("/fn"), "POST", 5s, std::vector<Value>{Value::Int(3)});
  ASSERT_TRUE(value.has_value()) << value.error().Message();
  // JSON numbers come back as floats, so 7 compares equal to Value::Float(7); the extra member x
  // is ignored.
  EXPECT_EQ(*value, Value::Float(7));
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/fn");
  EXPECT_EQ(requests[0].content_type, "application/json");
  EXPECT_EQ(requests[0].body, R"({"arguments":[3],"function":"price"})");

  // A GET is sent as a custom method and still carries the JSON body.
  EXPECT_EQ(Call(server.Url("/get"), {}, 5s, "GET"), "7");
  EXPECT_EQ(server.Requests()[1].method, "GET");
  EXPECT_EQ(server.Requests()[1].body, R"({"arguments":[],"function":"f"})");
}

TEST(HttpFunctionTest, AnswerValues) {
  struct Case {
    std::string_view body;
    std::string_view result;
  };
  // Nested values print in the Value text form, arrays in brackets and objects as map[...]; the
  // member name is matched case-sensitively.
  for (const Case& c : std::initializer_list<Case>{
           {R"({"value": null})", "<nil>"},
           {R"({"value": "text"})", "text"},
           {R"({"value": 2.5})", "2.5"},
           {R"({"value": true})", "true"},
           {R"({"value": [1, "a", {"k": false}]})", "[1 a map[k:false]]"},
           {R"({"Value": 1})", "error: no 'value' field in response"},
           {R"([1])", "error: unmarshal response error: answer is a JSON array, not an object"},
           {R"(value)", "error: unmarshal response error: answer is not valid JSON"},
       }) {
    SCOPED_TRACE(c.body);
    TestHttpServer server([&](const HttpRequest&) { return Reply(200, std::string(c.body)); });
    EXPECT_EQ(Call(server.Url("/")), c.result);
  }
}

TEST(HttpFunctionTest, StatusOtherThan200FailsWithTheBody) {
  // Only status 200 is accepted, so 201 fails as well, and the body is quoted in the error.
  for (int status : {201, 404, 500}) {
    TestHttpServer server([&](const HttpRequest&) { return Reply(status, R"({"value": 1})"); });
    EXPECT_EQ(Call(server.Url("/")),
              "error: HTTP error: " + std::to_string(status) + R"(, body: {"value": 1})");
  }
}

TEST(HttpFunctionTest, Redirects) {
  TestHttpServer server([](const HttpRequest& request) {
    if (request.target == "/see-other") return Reply(302, "", "/final");
    if (request.target == "/temporary") return Reply(307, "", "/final");
    if (request.target == "/loop") return Reply(302, "", "/loop");
    return Reply(200, R"({"value": ")" + request.method + "\"}");
  });
  // 302 continues as a GET; 307 repeats the POST with its body.
  EXPECT_EQ(Call(server.Url("/see-other")), "GET");
  EXPECT_EQ(Call(server.Url("/temporary")), "POST");
  EXPECT_EQ(server.Requests().back().body, R"({"arguments":[],"function":"f"})");

  // /loop redirects to itself, so only the limit of ten redirects ends the call, and that is
  // reported as a request error.
  std::size_t before = server.Requests().size();
  EXPECT_TRUE(Call(server.Url("/loop")).starts_with("error: HTTP request error: "));
  EXPECT_EQ(server.Requests().size() - before, 11u);  // the request and ten redirects
}

TEST(HttpFunctionTest, TransportFailures) {
  // Hang never answers, so the 200 ms time-out is what ends the call.
  TestHttpServer server([](const HttpRequest&) { return Hang(); });
  EXPECT_TRUE(Call(server.Url("/"), {}, 200ms).starts_with("error: HTTP request error: "))
      << Call(server.Url("/"), {}, 200ms);

  // A port nobody listens on: the server's own port after it is gone.
  std::string url;
  {
    // The server is destroyed at the end of this block, so the URL kept from it names a port with
    // nothing listening.
    TestHttpServer gone([](const HttpRequest&) { return Reply(200, ""); });
    url = gone.Url("/");
  }
  EXPECT_TRUE(Call(url).starts_with("error: HTTP request error: "));

  // The space makes the method an invalid token, which fails before any connection, so port 1 is
  // never tried.
  EXPECT_TRUE(Call("http://127.0.0.1:1/", {}, 5s, "BAD METHOD").starts_with("error: create request error: "));
  // A space in the URL is refused by the URL check, again before curl runs.
  EXPECT_TRUE(Call("http://bad host/").starts_with("error: create request error: "));
}

TEST(HttpFunctionTest, ThroughTheManager) {
  TestHttpServer server([](const HttpRequest&) { return Reply(200, R"({"value": "hi"})"); });
  UDFManager functions;
  ASSERT_TRUE(functions.CreateHTTPUDF("default", "greet", server.Url("/greet"), "", {}, {}, "").has_value());
  // The manager sends the registered function name in the "function" member and the argument as a
  // JSON string.
  auto result = functions.ExecuteUDF("default", "greet", std::vector<Value>{Value::Text("x")});
  ASSERT_TRUE(result.has_value()) << result.error().Message();
  EXPECT_EQ(result->value, Value::Text("hi"));
  EXPECT_EQ(server.Requests()[0].body, R"({"arguments":["x"],"function":"greet"})");
}

}  // namespace
}  // namespace brevault::catalog
