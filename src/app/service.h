// The application service: the one object both front ends (command line and web console) call.
// It is built once per process from the environment and only read afterwards; every operation
// reads and writes its files afresh, so separate processes see each other's state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

// Each section below is owned by the code that implements it (service.cpp, account.cpp,
// vpn.cpp); add declarations to your own section only.

namespace corvane::app {

struct Service;

// ---- Construction (service.cpp) -------------------------------------------------------------
Result<std::shared_ptr<const Service>> NewFromEnvironment();

// ---- Account operations (account.cpp) -------------------------------------------------------

// ---- VPN operations (vpn.cpp) ---------------------------------------------------------------

}  // namespace corvane::app
