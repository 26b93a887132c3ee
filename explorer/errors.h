#pragma once
// Errors that carry what a web client is shown: a status and a text. Every
// other error reaches clients only as "internal error" (the log gets the full
// text), and node failures only through errNode's sanitized form.

#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"

namespace quarlex::explorer {

base::Error httpErr(int code, std::string msg);
base::Error errBadRequest(std::string msg);
base::Error errNotFound(std::string msg);
// 502 "node unavailable: " and sanitizeErr of the cause.
base::Error errNode(const base::Error& cause);
// The node's message for a node error, "timeout" for an expired deadline,
// else "connection error".
std::string sanitizeErr(const base::Error& err);
// The status and text of an httpErr anywhere in the chain; else 500
// "internal error".
std::pair<int, std::string> errCode(const base::Error& err);
// The full text of an error for the log (a node failure with its cause).
std::string logText(const base::Error& err);

}  // namespace quarlex::explorer
