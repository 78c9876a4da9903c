// The libcurl calls of this program, each resolved from "libcurl.so.4" the
// first time any of them runs. A client word never fetches, so it never pays
// for loading libcurl and the libraries libcurl needs; the service loads it
// when it first fetches. Without the library every call fails the way
// libcurl reports failures (a null handle, CURLE_FAILED_INIT).
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <mutex>

namespace {

struct Api {
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  void (*easy_reset)(CURL*);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  const char* (*easy_strerror)(CURLcode);
  void (*free)(void*);
  CURLSH* (*share_init)();
  CURLSHcode (*share_cleanup)(CURLSH*);
  CURLSHcode (*share_setopt)(CURLSH*, CURLSHoption, ...);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  CURLU* (*url)();
  void (*url_cleanup)(CURLU*);
  CURLUcode (*url_get)(CURLU*, CURLUPart, char**, unsigned int);
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int);
};

template <class F>
bool bind(void* lib, F*& f, const char* name) {
  f = reinterpret_cast<F*>(::dlsym(lib, name));
  return f != nullptr;
}

// Null when the library or one of its calls is missing.
const Api* api() {
  static Api a;
  static const Api* loaded = nullptr;
  static std::once_flag once;
  std::call_once(once, [] {
    void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return;
    bool ok = bind(lib, a.global_init, "curl_global_init") && bind(lib, a.easy_init, "curl_easy_init") &&
              bind(lib, a.easy_cleanup, "curl_easy_cleanup") && bind(lib, a.easy_reset, "curl_easy_reset") &&
              bind(lib, a.easy_perform, "curl_easy_perform") && bind(lib, a.easy_setopt, "curl_easy_setopt") &&
              bind(lib, a.easy_getinfo, "curl_easy_getinfo") && bind(lib, a.easy_strerror, "curl_easy_strerror") &&
              bind(lib, a.free, "curl_free") && bind(lib, a.share_init, "curl_share_init") &&
              bind(lib, a.share_cleanup, "curl_share_cleanup") && bind(lib, a.share_setopt, "curl_share_setopt") &&
              bind(lib, a.slist_append, "curl_slist_append") && bind(lib, a.slist_free_all, "curl_slist_free_all") &&
              bind(lib, a.url, "curl_url") && bind(lib, a.url_cleanup, "curl_url_cleanup") &&
              bind(lib, a.url_get, "curl_url_get") && bind(lib, a.url_set, "curl_url_set");
    if (ok) loaded = &a;
  });
  return loaded;
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) { return api() ? api()->global_init(flags) : CURLE_FAILED_INIT; }

CURL* curl_easy_init() { return api() ? api()->easy_init() : nullptr; }

// A handle exists only when the library was loaded.
void curl_easy_cleanup(CURL* h) {
  if (h) api()->easy_cleanup(h);
}
void curl_easy_reset(CURL* h) {
  if (h) api()->easy_reset(h);
}
CURLcode curl_easy_perform(CURL* h) { return h ? api()->easy_perform(h) : CURLE_BAD_FUNCTION_ARGUMENT; }

// The one argument after the option, passed on as the kind libcurl reads
// for that option's number range.
CURLcode curl_easy_setopt(CURL* h, CURLoption opt, ...) {
  if (!h) return CURLE_BAD_FUNCTION_ARGUMENT;
  va_list ap;
  va_start(ap, opt);
  CURLcode rc;
  if (opt < CURLOPTTYPE_OBJECTPOINT) rc = api()->easy_setopt(h, opt, va_arg(ap, long));
  else if (opt < CURLOPTTYPE_OFF_T || opt >= CURLOPTTYPE_BLOB) rc = api()->easy_setopt(h, opt, va_arg(ap, void*));
  else rc = api()->easy_setopt(h, opt, va_arg(ap, curl_off_t));
  va_end(ap);
  return rc;
}

// Every information item is written through one pointer.
CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
  if (!h) return CURLE_BAD_FUNCTION_ARGUMENT;
  va_list ap;
  va_start(ap, info);
  CURLcode rc = api()->easy_getinfo(h, info, va_arg(ap, void*));
  va_end(ap);
  return rc;
}

const char* curl_easy_strerror(CURLcode rc) {
  return api() ? api()->easy_strerror(rc) : "libcurl.so.4 could not be loaded";
}

void curl_free(void* p) {
  if (p) api()->free(p);
}

CURLSH* curl_share_init() { return api() ? api()->share_init() : nullptr; }
CURLSHcode curl_share_cleanup(CURLSH* sh) { return sh ? api()->share_cleanup(sh) : CURLSHE_INVALID; }

// CURLSHOPT_SHARE and CURLSHOPT_UNSHARE take a number, the rest a pointer.
CURLSHcode curl_share_setopt(CURLSH* sh, CURLSHoption opt, ...) {
  if (!sh) return CURLSHE_INVALID;
  va_list ap;
  va_start(ap, opt);
  CURLSHcode rc;
  if (opt == CURLSHOPT_SHARE || opt == CURLSHOPT_UNSHARE) rc = api()->share_setopt(sh, opt, va_arg(ap, long));
  else rc = api()->share_setopt(sh, opt, va_arg(ap, void*));
  va_end(ap);
  return rc;
}

curl_slist* curl_slist_append(curl_slist* list, const char* s) {
  return api() ? api()->slist_append(list, s) : nullptr;
}
void curl_slist_free_all(curl_slist* list) {
  if (list) api()->slist_free_all(list);
}

CURLU* curl_url() { return api() ? api()->url() : nullptr; }
void curl_url_cleanup(CURLU* u) {
  if (u) api()->url_cleanup(u);
}
CURLUcode curl_url_get(CURLU* u, CURLUPart what, char** part, unsigned int flags) {
  return u ? api()->url_get(u, what, part, flags) : CURLUE_BAD_HANDLE;
}
CURLUcode curl_url_set(CURLU* u, CURLUPart what, const char* part, unsigned int flags) {
  return u ? api()->url_set(u, what, part, flags) : CURLUE_BAD_HANDLE;
}

}  // extern "C"
