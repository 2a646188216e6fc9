#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/value.h"

namespace brevault::catalog {

// The JSON request body of an HTTP function call, compact:
//   {"arguments":[10,"it's",null],"function":"add_tax"}
// Fails with "marshal request error: ..." for a float JSON cannot carry (NaN, infinities).
[[nodiscard]] Result<std::string> EncodeHTTPRequest(std::string_view function,
                                                    std::span<const Value> arguments);

// Calls an HTTP function: sends EncodeHTTPRequest's body to `url` with `method` and
// "Content-Type: application/json", follows at most ten redirects in a row (only to http
// and https), and gives up after `timeout`, which covers the whole exchange. The answer
// must have status 200 and be a JSON object with a member named exactly "value"; that
// member is the result (numbers as floats, arrays as lists, objects as objects).
//
// Errors, in the order they can happen: "marshal request error: ...", "create request
// error: ..." (an unusable URL or method), "HTTP request error: ..." (connecting, time-out,
// too many redirects), "read response error: ...", "HTTP error: <status>, body: <body>",
// "unmarshal response error: ...", "no 'value' field in response".
//
// Safe to call from many threads at once; each call has a client of its own.
[[nodiscard]] Result<Value> CallHTTPFunction(std::string_view function, std::string_view url,
                                             std::string_view method,
                                             std::chrono::nanoseconds timeout,
                                             std::span<const Value> arguments);

}  // namespace brevault::catalog
