// Lexical operations on slash-separated Unix paths. Nothing here touches the file system except
// Abs, which asks for the current directory.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::filepath {

// The shortest path naming the same file by lexical processing alone: repeated separators
// become one, "." elements go, ".." removes the element before it (and at the root stays at the
// root), and a trailing separator goes. The empty path becomes ".".
std::string Clean(std::string_view path);

// The non-empty elements joined with "/" and cleaned; "" when every element is empty.
std::string Join(std::initializer_list<std::string_view> elements);

// Everything but the last element, cleaned ("a/b/c" -> "a/b", "c" -> ".", "/c" -> "/").
std::string Dir(std::string_view path);

// The last element after trailing separators are dropped ("a/b/" -> "b", "/" -> "/",
// "" -> ".").
std::string Base(std::string_view path);

// True when the path starts at the root.
bool IsAbs(std::string_view path);

// The cleaned absolute form of `path`, resolved against the current directory when relative.
// Fails only when the current directory cannot be determined.
Result<std::string> Abs(std::string_view path);

// A relative path that, joined to `base`, names `target` lexically. Fails when there is none:
// one path is absolute and the other is not, or `base` climbs above where `target` starts.
Result<std::string> Rel(std::string_view base, std::string_view target);

}  // namespace corvane::filepath
