#pragma once

#include <string_view>

#include <curl/curl.h>

#include "common/error.h"

namespace brevault::catalog {

// The shared object HTTP functions run on.
inline constexpr const char* kCurlLibraryName = "libcurl.so.4";
// The error of every HTTP function call when it cannot be loaded; {} is the loader's reason.
inline constexpr std::string_view kCurlMissing = "HTTP functions need libcurl, which could not be loaded: {}";

// The few libcurl functions the HTTP functions call. libcurl is loaded when the first HTTP
// function runs, not linked: it pulls in dozens of libraries whose loading would otherwise
// make up most of the server's start-up time. Only the headers are used at build time.
struct CurlLibrary {
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
};

// The process's libcurl, loaded and globally initialised by the first call (thread-safe);
// later calls return the same, or the same error: ErrorCodeInternal with kCurlMissing.
[[nodiscard]] Result<const CurlLibrary*> Curl();

// Loads the library `name` and looks up every function; for tests. The library stays
// loaded. Fails with kCurlMissing naming what was missing.
[[nodiscard]] Result<CurlLibrary> LoadCurlLibrary(const char* name);

}  // namespace brevault::catalog
