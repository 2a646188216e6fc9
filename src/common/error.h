#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace brevault {

enum class ErrorCode : std::uint8_t {
  ErrorCodeInvalidArgument,
  ErrorCodeNotFound,
  ErrorCodeAlreadyExists,
  ErrorCodeSyntax,
  ErrorCodeCorruption,
  ErrorCodeIo,
  ErrorCodeInternal,
};

// An error is a message plus a coarse code. Layers that pass an error up put a short
// lower-case context before the message ("use database: database x does not exist");
// the code stays that of the innermost error.
class [[nodiscard]] Error {
 public:
  Error(ErrorCode code, std::string message) : code_(code), message_(std::move(message)) {}

  ErrorCode Code() const { return code_; }
  const std::string& Message() const { return message_; }

  // "context: message", code kept.
  Error Wrap(std::string_view context) const {
    std::string text;
    text.reserve(context.size() + 2 + message_.size());
    text.append(context).append(": ").append(message_);
    return Error(code_, std::move(text));
  }

  bool operator==(const Error&) const = default;

 private:
  ErrorCode code_;
  std::string message_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline Status OkStatus() { return {}; }

inline std::unexpected<Error> MakeError(ErrorCode code, std::string message) {
  return std::unexpected<Error>(Error(code, std::move(message)));
}
inline std::unexpected<Error> InvalidArgumentError(std::string message) {
  return MakeError(ErrorCode::ErrorCodeInvalidArgument, std::move(message));
}
inline std::unexpected<Error> NotFoundError(std::string message) {
  return MakeError(ErrorCode::ErrorCodeNotFound, std::move(message));
}
inline std::unexpected<Error> AlreadyExistsError(std::string message) {
  return MakeError(ErrorCode::ErrorCodeAlreadyExists, std::move(message));
}
inline std::unexpected<Error> SyntaxError(std::string message) {
  return MakeError(ErrorCode::ErrorCodeSyntax, std::move(message));
}
inline std::unexpected<Error> CorruptionError(std::string message) {
  return MakeError(ErrorCode::ErrorCodeCorruption, std::move(message));
}
inline std::unexpected<Error> IoError(std::string message) {
  return MakeError(ErrorCode::ErrorCodeIo, std::move(message));
}
inline std::unexpected<Error> InternalError(std::string message) {
  return MakeError(ErrorCode::ErrorCodeInternal, std::move(message));
}

// Passes an error up unchanged, or with a context prefix.
inline std::unexpected<Error> Propagate(const Error& error) { return std::unexpected<Error>(error); }
inline std::unexpected<Error> Propagate(const Error& error, std::string_view context) {
  return std::unexpected<Error>(error.Wrap(context));
}

}  // namespace brevault

#define BV_CONCAT_INNER(a, b) a##b
#define BV_CONCAT(a, b) BV_CONCAT_INNER(a, b)

// Returns the error of a Status/Result expression from the enclosing function.
#define BV_TRY(expr)                                                     \
  do {                                                                   \
    auto&& bv_try_result_ = (expr);                                      \
    if (!bv_try_result_) return ::brevault::Propagate(bv_try_result_.error()); \
  } while (false)

// As BV_TRY, with "context: " before the message.
#define BV_TRY_CTX(expr, context)                                                  \
  do {                                                                             \
    auto&& bv_try_result_ = (expr);                                                \
    if (!bv_try_result_) return ::brevault::Propagate(bv_try_result_.error(), (context)); \
  } while (false)

// Declares `lhs` from the value of a Result expression, or returns its error.
#define BV_ASSIGN_OR_RETURN(lhs, expr) BV_ASSIGN_OR_RETURN_IMPL(BV_CONCAT(bv_result_, __LINE__), lhs, expr)
#define BV_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)               \
  auto tmp = (expr);                                           \
  if (!tmp) return ::brevault::Propagate(tmp.error());         \
  lhs = std::move(*tmp)
