/*
 * Loads libcurl at run time with dlopen and fills a CurlLibrary table of function pointers with
 * dlsym, failing with a kCurlMissing error that names the missing library or symbol. Curl() does
 * this once per process, runs curl_global_init, and keeps the outcome, table or error, in a
 * function-local static that every later call returns.
 */
#include "catalog/udf/curl_library.h"

#include <dlfcn.h>

#include <fmt/format.h>

namespace brevault::catalog {
namespace {

// Function is deduced from the member being filled, so each address is cast to the exact pointer
// type declared for that libcurl function.
template <typename Function>
Status lookUp(void* library, const char* symbol, Function& out) {
  void* found = ::dlsym(library, symbol);
  if (found == nullptr) {
    return InternalError(fmt::format(kCurlMissing, fmt::format("{} lacks {}", kCurlLibraryName, symbol)));
  }
  out = reinterpret_cast<Function>(found);
  return OkStatus();
}

}  // namespace

Result<CurlLibrary> LoadCurlLibrary(const char* name) {
  // RTLD_LOCAL: libcurl's own dependencies stay out of the global symbol namespace.
  void* library = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* reason = ::dlerror();
    return InternalError(fmt::format(kCurlMissing, reason != nullptr ? reason : name));
  }
  // Lookups stop at the first missing symbol; the handle is never closed, so the pointers stay
  // valid for the life of the process.
  CurlLibrary curl;
  BV_TRY(lookUp(library, "curl_global_init", curl.global_init));
  BV_TRY(lookUp(library, "curl_easy_init", curl.easy_init));
  BV_TRY(lookUp(library, "curl_easy_cleanup", curl.easy_cleanup));
  BV_TRY(lookUp(library, "curl_easy_setopt", curl.easy_setopt));
  BV_TRY(lookUp(library, "curl_easy_perform", curl.easy_perform));
  BV_TRY(lookUp(library, "curl_easy_getinfo", curl.easy_getinfo));
  BV_TRY(lookUp(library, "curl_easy_strerror", curl.easy_strerror));
  BV_TRY(lookUp(library, "curl_slist_append", curl.slist_append));
  BV_TRY(lookUp(library, "curl_slist_free_all", curl.slist_free_all));
  return curl;
}

Result<const CurlLibrary*> Curl() {
  // Loaded once; a missing library is not looked for again on every call.
  static const Result<CurlLibrary> loaded = [] {
    Result<CurlLibrary> curl = LoadCurlLibrary(kCurlLibraryName);
    if (curl && curl->global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      return Result<CurlLibrary>(InternalError(fmt::format(kCurlMissing, "curl_global_init failed")));
    }
    return curl;
  }();
  if (!loaded) return Propagate(loaded.error());
  return &*loaded;
}

}  // namespace brevault::catalog
