#include "catalog/udf/http_function.h"

#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "catalog/json_value.h"
#include "catalog/messages.h"
#include "catalog/udf/curl_library.h"
#include "common/json_writer.h"
#include "common/statement_control.h"

namespace brevault::catalog {
namespace {

// curl's progress callback: nonzero aborts the transfer.
int abortWhenStopped(void* statement, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<StatementControl*>(statement)->Check() ? 0 : 1;
}

// An answer larger than this is not read to its end: it would only fill the server's
// memory, and no function value needs it.
constexpr std::size_t kMaxResponseBytes = 64 << 20;
constexpr long kMaxRedirects = 10;

// An HTTP method is a token: visible ASCII without separators.
bool isValidMethod(std::string_view method) {
  if (method.empty()) return false;
  for (char c : method) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

struct ResponseSink {
  std::string body;
  bool too_large = false;
};

std::size_t writeBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<ResponseSink*>(user);
  std::size_t n = size * count;
  if (sink->body.size() + n > kMaxResponseBytes) {
    sink->too_large = true;
    return 0;  // makes curl end the transfer with CURLE_WRITE_ERROR
  }
  sink->body.append(data, n);
  return n;
}

// Owners of libcurl objects, released through the loaded library.
struct CurlDeleter {
  const CurlLibrary* curl;
  void operator()(CURL* handle) const { curl->easy_cleanup(handle); }
};
struct SlistDeleter {
  const CurlLibrary* curl;
  void operator()(curl_slist* list) const { curl->slist_free_all(list); }
};

}  // namespace

Result<std::string> EncodeHTTPRequest(std::string_view function, std::span<const Value> arguments) {
  for (const Value& argument : arguments) {
    if (const Value* bad = FindNonFiniteFloat(argument)) {
      return InvalidArgumentError(
          fmt::format(messages::kMarshalRequest, "unsupported value: " + bad->ToText()));
    }
  }
  JsonWriter writer;
  writer.BeginObject();
  writer.Key("arguments");
  writer.BeginArray();
  for (const Value& argument : arguments) writer.WriteValue(argument);
  writer.EndArray();
  writer.Key("function");
  writer.String(function);
  writer.EndObject();
  return writer.Take();
}

Result<Value> CallHTTPFunction(std::string_view function, std::string_view url,
                               std::string_view method, std::chrono::nanoseconds timeout,
                               std::span<const Value> arguments) {
  BV_ASSIGN_OR_RETURN(std::string body, EncodeHTTPRequest(function, arguments));
  if (!isValidMethod(method)) {
    return InvalidArgumentError(
        fmt::format(messages::kCreateRequest, fmt::format("invalid method \"{}\"", method)));
  }
  std::string url_text(url);
  if (url_text.find_first_of(std::string_view("\0\r\n ", 4)) != std::string::npos) {
    return InvalidArgumentError(
        fmt::format(messages::kCreateRequest, fmt::format("invalid URL \"{}\"", url)));
  }

  BV_ASSIGN_OR_RETURN(const CurlLibrary* curl, Curl());
  std::unique_ptr<CURL, CurlDeleter> easy(curl->easy_init(), CurlDeleter{curl});
  if (easy == nullptr) {
    return InternalError(fmt::format(messages::kCreateRequest, "cannot make an HTTP client"));
  }
  CURL* handle = easy.get();
  // "Expect:" turns off curl's 100-continue round trip for larger bodies.
  std::unique_ptr<curl_slist, SlistDeleter> headers(
      curl->slist_append(nullptr, "Content-Type: application/json"), SlistDeleter{curl});
  if (headers != nullptr) curl->slist_append(headers.get(), "Expect:");
  ResponseSink sink;
  char error_buffer[CURL_ERROR_SIZE] = {};
  long timeout_ms = static_cast<long>(
      std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::milliseconds>(timeout).count()));

  auto setopt = curl->easy_setopt;
  setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
  setopt(handle, CURLOPT_NOSIGNAL, 1L);  // time-outs without SIGALRM: we are threaded
  setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  setopt(handle, CURLOPT_MAXREDIRS, kMaxRedirects);
  setopt(handle, CURLOPT_TIMEOUT_MS, timeout_ms);
  setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  setopt(handle, CURLOPT_WRITEFUNCTION, writeBody);
  setopt(handle, CURLOPT_WRITEDATA, &sink);
  setopt(handle, CURLOPT_USERAGENT, "brevault-udf/1.0");
  // A statement that must stop (its client went away, its time ran out) aborts its call;
  // curl asks about once a second when idle, and on every transfer.
  StatementControl* statement = CurrentStatement();
  if (statement != nullptr) {
    setopt(handle, CURLOPT_NOPROGRESS, 0L);
    setopt(handle, CURLOPT_XFERINFOFUNCTION, abortWhenStopped);
    setopt(handle, CURLOPT_XFERINFODATA, statement);
  }
  // POST goes through curl's own POST, so that a 301/302/303 redirect continues as a GET
  // without the body (as browsers do) while 307/308 repeat the POST. Other methods are
  // sent as named, body included, on every hop.
  setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  setopt(handle, CURLOPT_POSTFIELDS, body.data());
  std::string method_text(method);
  if (method != "POST") setopt(handle, CURLOPT_CUSTOMREQUEST, method_text.c_str());
  if (CURLcode rc = setopt(handle, CURLOPT_URL, url_text.c_str()); rc != CURLE_OK) {
    return InvalidArgumentError(fmt::format(messages::kCreateRequest, curl->easy_strerror(rc)));
  }

  CURLcode rc = curl->easy_perform(handle);
  if (rc == CURLE_ABORTED_BY_CALLBACK && statement != nullptr) BV_TRY(statement->Check());
  if (rc != CURLE_OK) {
    std::string detail = error_buffer[0] != '\0' ? error_buffer : curl->easy_strerror(rc);
    if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL) {
      return InvalidArgumentError(fmt::format(messages::kCreateRequest, detail));
    }
    if (sink.too_large) {
      return IoError(fmt::format(messages::kReadResponse,
                                 fmt::format("answer larger than {} bytes", kMaxResponseBytes)));
    }
    if (rc == CURLE_RECV_ERROR || rc == CURLE_PARTIAL_FILE) {
      return IoError(fmt::format(messages::kReadResponse, detail));
    }
    return IoError(fmt::format(messages::kHTTPRequest, detail));
  }

  long status = 0;
  curl->easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    return IoError(fmt::format(messages::kHTTPStatus, status, sink.body));
  }
  nlohmann::json answer = nlohmann::json::parse(sink.body, nullptr, /*allow_exceptions=*/false);
  if (answer.is_discarded()) {
    return InvalidArgumentError(fmt::format(messages::kUnmarshalResponse, "answer is not valid JSON"));
  }
  if (!answer.is_object()) {
    return InvalidArgumentError(fmt::format(messages::kUnmarshalResponse,
                                            fmt::format("answer is a JSON {}, not an object",
                                                        answer.type_name())));
  }
  auto value = answer.find("value");
  if (value == answer.end()) return NotFoundError(std::string(messages::kNoValueField));
  return ValueFromJson(*value);
}

}  // namespace brevault::catalog
