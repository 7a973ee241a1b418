// Helpers shared by the doctor's check files.
#pragma once

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "app/doctor.h"
#include "base/context.h"

namespace corvane::app::doctor {

// Advice is empty, matching the header's rule; ToJSON omits it for passed checks anyway.
inline Check passed(std::string id, std::string title, std::string detail) {
  return {std::move(id), std::move(title), Verdict::kPassed, std::move(detail), ""};
}
inline Check warning(std::string id, std::string title, std::string detail, std::string advice) {
  return {std::move(id), std::move(title), Verdict::kWarning, std::move(detail), std::move(advice)};
}
inline Check failed(std::string id, std::string title, std::string detail, std::string advice) {
  return {std::move(id), std::move(title), Verdict::kFailed, std::move(detail), std::move(advice)};
}

inline std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  // The separator goes only between items, so an empty list gives "" and one item gives itself.
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

// A check's own limit `cap`, cut to what is left of `ctx`; zero once ctx has ended.
inline std::chrono::milliseconds limitWithin(const Context& ctx, std::chrono::milliseconds cap) {
  if (ctx.Done()) return std::chrono::milliseconds(0);
  const auto deadline = ctx.Deadline();
  if (!deadline) return cap;
  // With a 2 s cap and 1.2 s left this returns 1200 ms. A deadline that has passed before Done
  // reports it gives a negative span, which the clamp turns into zero. Without a deadline the full
  // cap applies.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
  return std::clamp(left, std::chrono::milliseconds(0), cap);
}

}  // namespace corvane::app::doctor
