// The two steps every authenticated call of the account service goes through; the VPN start
// uses them too.
#pragma once

#include "api/client.h"
#include "app/service.h"
#include "base/error.h"

namespace corvane::app {

// An account API client carrying the stored session's token. Fails with a NotSignedIn error
// when no usable session is stored, or with the session store's error.
Result<api::Client> authenticatedClient(const Service& service);

// Returns `err` unchanged; when it carries an account API error that reports an authorization
// failure, the stored session is cleared first (a failure to clear it is ignored).
Failure handleAPIError(const Service& service, Failure err);

}  // namespace corvane::app
