// libcurl, loaded when the first HTTP request is made instead of at start-up:
// it pulls in dozens of shared libraries whose loading would cost every run
// of the program, most of which never speak HTTP. These definitions stand in
// for the few libcurl entry points the program calls.
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <mutex>
#include <string>

namespace {

struct Api {
  CURLcode (*global_init)(long) = nullptr;
  CURL* (*easy_init)() = nullptr;
  void (*easy_cleanup)(CURL*) = nullptr;
  void (*easy_reset)(CURL*) = nullptr;
  CURLcode (*easy_perform)(CURL*) = nullptr;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  const char* (*easy_strerror)(CURLcode) = nullptr;
  curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
  void (*slist_free_all)(curl_slist*) = nullptr;
  std::string error;
};

template <class F>
bool bind(void* lib, const char* name, F& fn, std::string& error) {
  fn = reinterpret_cast<F>(::dlsym(lib, name));
  if (!fn && error.empty()) error = std::string("libcurl lacks ") + name;
  return fn != nullptr;
}

const Api& api() {
  static Api a;
  static std::once_flag once;
  std::call_once(once, [] {
#ifdef __APPLE__
    const char* names[] = {"libcurl.4.dylib", "/usr/lib/libcurl.4.dylib"};
#else
    const char* names[] = {"libcurl.so.4", "libcurl.so"};
#endif
    void* lib = nullptr;
    for (const char* n : names)
      if ((lib = ::dlopen(n, RTLD_NOW | RTLD_LOCAL))) break;
    if (!lib) {
      const char* why = ::dlerror();
      a.error = std::string("loading libcurl: ") + (why ? why : "not found");
      return;
    }
    std::string& e = a.error;
    bind(lib, "curl_global_init", a.global_init, e);
    bind(lib, "curl_easy_init", a.easy_init, e);
    bind(lib, "curl_easy_cleanup", a.easy_cleanup, e);
    bind(lib, "curl_easy_reset", a.easy_reset, e);
    bind(lib, "curl_easy_perform", a.easy_perform, e);
    bind(lib, "curl_easy_setopt", a.easy_setopt, e);
    bind(lib, "curl_easy_getinfo", a.easy_getinfo, e);
    bind(lib, "curl_easy_strerror", a.easy_strerror, e);
    bind(lib, "curl_slist_append", a.slist_append, e);
    bind(lib, "curl_slist_free_all", a.slist_free_all, e);
  });
  return a;
}

bool ready() { return api().error.empty(); }

}  // namespace

// The prototypes below are libcurl's own, with an enum before the "...";
// its values are ints, so the promotion clang warns about changes nothing.
#ifdef __clang__
#pragma clang diagnostic ignored "-Wvarargs"
#endif

extern "C" {

CURLcode curl_global_init(long flags) { return ready() ? api().global_init(flags) : CURLE_FAILED_INIT; }

CURL* curl_easy_init(void) { return ready() ? api().easy_init() : nullptr; }

void curl_easy_cleanup(CURL* h) {
  if (ready() && h) api().easy_cleanup(h);
}

void curl_easy_reset(CURL* h) {
  if (ready()) api().easy_reset(h);
}

CURLcode curl_easy_perform(CURL* h) { return ready() ? api().easy_perform(h) : CURLE_FAILED_INIT; }

// Options carry their argument type in their number.
CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
  if (!ready()) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = api().easy_setopt(h, option, va_arg(ap, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    rc = api().easy_setopt(h, option, va_arg(ap, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    rc = api().easy_setopt(h, option, va_arg(ap, void (*)()));
  } else if (option < CURLOPTTYPE_BLOB) {
    rc = api().easy_setopt(h, option, va_arg(ap, curl_off_t));
  } else {
    rc = api().easy_setopt(h, option, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}

CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
  if (!ready()) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  CURLcode rc = api().easy_getinfo(h, info, va_arg(ap, void*));
  va_end(ap);
  return rc;
}

const char* curl_easy_strerror(CURLcode code) {
  return ready() ? api().easy_strerror(code) : api().error.c_str();
}

curl_slist* curl_slist_append(curl_slist* list, const char* s) {
  return ready() ? api().slist_append(list, s) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (ready()) api().slist_free_all(list);
}

}  // extern "C"
