// libcurl bound at its first use. The executable does not link libcurl: loading it pulls in
// some thirty shared libraries and initialises a TLS stack, which every command would pay for
// at start-up although most never talk HTTP. This module defines libcurl's entry points that
// the HTTP layer calls; each one forwards to the real library, loaded on the first call.
// libcurl (soname libcurl.so.4) stays a dependency of the package.
#pragma once

#include "base/error.h"

namespace corvane::curl {

// Loads libcurl and binds its entry points, once per process; later calls return the first
// outcome. Call it before any curl_* function: when the library is missing, the curl_*
// functions only report failure (null handles, error codes), while this names the cause.
Result<void> Load();

}  // namespace corvane::curl
