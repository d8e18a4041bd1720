// libcurl, loaded when the first HTTP request is made instead of at start-up:
// it pulls in dozens of shared libraries whose loading would cost every run
// of the program, most of which never speak HTTP. These definitions stand in
// for the few libcurl entry points the program calls.
#include <curl/curl.h>

#include <cstdarg>
#include <type_traits>
#include <string>

#include "support/dynlib.h"
#include "support/libraries.h"

namespace {

struct Api {
  CURLcode (*global_init)(long) = nullptr;
  CURL* (*easy_init)() = nullptr;
  void (*easy_cleanup)(CURL*) = nullptr;
  void (*easy_reset)(CURL*) = nullptr;
  CURLcode (*easy_perform)(CURL*) = nullptr;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  CURLcode (*easy_send)(CURL*, const void*, size_t, size_t*) = nullptr;
  CURLcode (*easy_recv)(CURL*, void*, size_t, size_t*) = nullptr;
  const char* (*easy_strerror)(CURLcode) = nullptr;
  curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
  void (*slist_free_all)(curl_slist*) = nullptr;
  std::string error;
};

const Api& api() {
  static const Api a = [] {
    static vesk::DynamicLibrary lib(vesk::libraries::candidates(vesk::libraries::Library::Curl));
    Api r;
    auto bind = [&](const char* name, auto& fn) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(lib.symbol(name));
      if (!fn && r.error.empty()) r.error = "loading libcurl: " + lib.error();
    };
    bind("curl_global_init", r.global_init);
    bind("curl_easy_init", r.easy_init);
    bind("curl_easy_cleanup", r.easy_cleanup);
    bind("curl_easy_reset", r.easy_reset);
    bind("curl_easy_perform", r.easy_perform);
    bind("curl_easy_setopt", r.easy_setopt);
    bind("curl_easy_getinfo", r.easy_getinfo);
    bind("curl_easy_send", r.easy_send);
    bind("curl_easy_recv", r.easy_recv);
    bind("curl_easy_strerror", r.easy_strerror);
    bind("curl_slist_append", r.slist_append);
    bind("curl_slist_free_all", r.slist_free_all);
    return r;
  }();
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

CURLcode curl_easy_send(CURL* h, const void* buf, size_t len, size_t* n) {
  return ready() ? api().easy_send(h, buf, len, n) : CURLE_FAILED_INIT;
}

CURLcode curl_easy_recv(CURL* h, void* buf, size_t len, size_t* n) {
  return ready() ? api().easy_recv(h, buf, len, n) : CURLE_FAILED_INIT;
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
