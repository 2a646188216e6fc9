#pragma once

// For the parts of Brevault that speak TLS (they link OpenSSL).

#include <string>
#include <string_view>

#include <openssl/err.h>

namespace brevault {

// OpenSSL's queued errors as one line, "; " between them, the queue emptied; `when_none`
// when there were none.
inline std::string OpenSslErrors(std::string_view when_none) {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text.empty() ? std::string(when_none) : text;
}

}  // namespace brevault
