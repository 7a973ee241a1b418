/*
 * Loads libcurl with dlopen on first need and defines C functions under libcurl's own names that
 * forward to it. The rest of the program therefore uses the ordinary curl API without the
 * executable linking libcurl. Bound runs Bind once under std::call_once and keeps the pointer
 * table and the load outcome in a function-local static. Load returns that outcome and Api hands
 * out the table. Each forwarding definition tests its pointer before calling, so while the library
 * is unbound it returns a failure value instead of calling through null.
 */
#include "base/curl_library.h"

// The definitions below must not be rewritten by libcurl's type-checking macros.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <mutex>
#include <string>

namespace corvane::curl {
namespace {

// dlopen searches the usual library paths for this name; it also appears in the error messages.
constexpr const char* kSoname = "libcurl.so.4";

// The entry points in use, bound by name. Adding one: a member here, a line in Bind and a
// forwarding definition below.
struct EntryPoints {
  // Each member has the exact type of the curl.h declaration it binds, so every call through it is
  // type-checked against that header.
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_perform) multi_perform = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_multi_poll) multi_poll = nullptr;
  decltype(&::curl_multi_wakeup) multi_wakeup = nullptr;
  decltype(&::curl_multi_strerror) multi_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_free) free = nullptr;
};

struct Binding {
  EntryPoints api;
  // The outcome of the single Bind call, which every Load returns.
  Result<void> status;
};

template <class F>
bool BindOne(void* library, const char* name, F& slot) {
  // dlsym yields an untyped address; the cast gives it the slot's declared function type.
  slot = reinterpret_cast<F>(dlsym(library, name));
  return slot != nullptr;
}

Result<void> Bind(EntryPoints& api) {
  // Local scope: libcurl's symbols must not stand in for the forwarding definitions below.
  void* library = dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = dlerror();
    // dlerror can return null, and then only the soname is reported.
    return Fail(Failure::Wrap("加载 libcurl 失败：", Failure(why != nullptr ? why : kSoname)));
  }
  const char* missing = nullptr;
  // Every name is still tried after a miss, but only the first missing name is reported.
  auto bind = [&](const char* name, auto& slot) {
    if (!BindOne(library, name, slot) && missing == nullptr) missing = name;
  };
  bind("curl_global_init", api.global_init);
  bind("curl_easy_init", api.easy_init);
  bind("curl_easy_cleanup", api.easy_cleanup);
  bind("curl_easy_setopt", api.easy_setopt);
  bind("curl_easy_getinfo", api.easy_getinfo);
  bind("curl_easy_strerror", api.easy_strerror);
  bind("curl_multi_init", api.multi_init);
  bind("curl_multi_cleanup", api.multi_cleanup);
  bind("curl_multi_add_handle", api.multi_add_handle);
  bind("curl_multi_remove_handle", api.multi_remove_handle);
  bind("curl_multi_perform", api.multi_perform);
  bind("curl_multi_info_read", api.multi_info_read);
  bind("curl_multi_poll", api.multi_poll);
  bind("curl_multi_wakeup", api.multi_wakeup);
  bind("curl_multi_strerror", api.multi_strerror);
  bind("curl_slist_append", api.slist_append);
  bind("curl_slist_free_all", api.slist_free_all);
  bind("curl_url", api.url);
  bind("curl_url_cleanup", api.url_cleanup);
  bind("curl_url_set", api.url_set);
  bind("curl_url_get", api.url_get);
  bind("curl_free", api.free);
  if (missing != nullptr) {
    api = EntryPoints{};  // all or nothing: a partial table would fail later, less clearly
    return Fail(Failure(std::string("加载 libcurl 失败：缺少 ") + missing + "（" + kSoname + "）"));
  }
  return {};  // the library stays loaded for the life of the process
}

const Binding& Bound() {
  // call_once makes concurrent first callers wait until binding is filled in, so all of them see
  // the same table and status.
  static std::once_flag once;
  static Binding binding;
  std::call_once(once, [] { binding.status = Bind(binding.api); });
  return binding;
}

// After a failed load every member is null, which is what the forwarding definitions test.
const EntryPoints& Api() { return Bound().api; }

}  // namespace

Result<void> Load() { return Bound().status; }

}  // namespace corvane::curl

// ---- Forwarding definitions -----------------------------------------------------------------
// Each answers as libcurl does when it cannot do the work (a null handle, an error code) while
// the library is missing.

using corvane::curl::Api;

extern "C" {

CURLcode curl_global_init(long flags) {
  // CURLE_FAILED_INIT is this file's answer for any easy-interface call while unbound.
  return Api().global_init ? Api().global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() { return Api().easy_init ? Api().easy_init() : nullptr; }

void curl_easy_cleanup(CURL* handle) {
  // A null handle is ignored, as libcurl does.
  if (handle != nullptr && Api().easy_cleanup) Api().easy_cleanup(handle);
}

// The option's number tells the type of its one argument, as libcurl itself reads it.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  // Checked before va_start, so an unbound call never touches the argument list.
  if (!Api().easy_setopt) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  CURLcode code;
  // libcurl numbers its options in ranges that start at CURLOPTTYPE_LONG, OBJECTPOINT,
  // FUNCTIONPOINT, OFF_T and BLOB. The range tells which type va_arg must read, since reading a
  // variadic argument as the wrong type is undefined. For example, CURLOPT_TIMEOUT lies below
  // OBJECTPOINT and is read as a long.
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    code = Api().easy_setopt(handle, option, va_arg(args, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    code = Api().easy_setopt(handle, option, va_arg(args, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    using Callback = void (*)();
    // Any function pointer is read as one generic function-pointer type and passed on unchanged.
    code = Api().easy_setopt(handle, option, va_arg(args, Callback));
  } else if (option < CURLOPTTYPE_BLOB) {
    // curl_off_t can be wider than long, so this range must be read as curl_off_t to keep all its
    // bits.
    code = Api().easy_setopt(handle, option, va_arg(args, curl_off_t));
  } else {
    // BLOB options and anything above them are passed as a pointer.
    code = Api().easy_setopt(handle, option, va_arg(args, void*));
  }
  va_end(args);
  return code;
}

// Every piece of information is written through the one pointer argument.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  if (!Api().easy_getinfo) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  // The one argument is a pointer whose target type depends on `info`; passed on as void* it keeps
  // its value.
  const CURLcode code = Api().easy_getinfo(handle, info, va_arg(args, void*));
  va_end(args);
  return code;
}

const char* curl_easy_strerror(CURLcode code) {
  // A fixed message, so callers that print the result never get null.
  return Api().easy_strerror ? Api().easy_strerror(code) : "libcurl is not loaded";
}

CURLM* curl_multi_init() { return Api().multi_init ? Api().multi_init() : nullptr; }

CURLMcode curl_multi_cleanup(CURLM* multi) {
  // CURLM_BAD_HANDLE is this file's answer for any multi-interface call while unbound.
  return Api().multi_cleanup ? Api().multi_cleanup(multi) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* easy) {
  return Api().multi_add_handle ? Api().multi_add_handle(multi, easy) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* easy) {
  return Api().multi_remove_handle ? Api().multi_remove_handle(multi, easy) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  return Api().multi_perform ? Api().multi_perform(multi, running) : CURLM_BAD_HANDLE;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* queued) {
  // Null means no message is queued, so a read loop simply ends.
  return Api().multi_info_read ? Api().multi_info_read(multi, queued) : nullptr;
}

CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd* extra, unsigned int count, int timeout_ms,
                          int* ready) {
  return Api().multi_poll ? Api().multi_poll(multi, extra, count, timeout_ms, ready)
                          : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_wakeup(CURLM* multi) {
  return Api().multi_wakeup ? Api().multi_wakeup(multi) : CURLM_BAD_HANDLE;
}

const char* curl_multi_strerror(CURLMcode code) {
  return Api().multi_strerror ? Api().multi_strerror(code) : "libcurl is not loaded";
}

curl_slist* curl_slist_append(curl_slist* list, const char* line) {
  // A null return is how libcurl reports that appending failed.
  return Api().slist_append ? Api().slist_append(list, line) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (list != nullptr && Api().slist_free_all) Api().slist_free_all(list);
}

CURLU* curl_url() { return Api().url ? Api().url() : nullptr; }

void curl_url_cleanup(CURLU* url) {
  if (url != nullptr && Api().url_cleanup) Api().url_cleanup(url);
}

CURLUcode curl_url_set(CURLU* url, CURLUPart part, const char* content, unsigned int flags) {
  // CURLUE_OUT_OF_MEMORY is this file's failure code for the URL functions while unbound.
  return Api().url_set ? Api().url_set(url, part, content, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_get(CURLU* url, CURLUPart part, char** content, unsigned int flags) {
  return Api().url_get ? Api().url_get(url, part, content, flags) : CURLUE_OUT_OF_MEMORY;
}

void curl_free(void* p) {
  // A null pointer is ignored, as libcurl does.
  if (p != nullptr && Api().free) Api().free(p);
}

}  // extern "C"
