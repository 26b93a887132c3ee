#include "explorer/errors.h"

#include "explorer/rpc.h"
#include "internal/context/context.h"

namespace quarlex::explorer {

namespace {
const base::Error kHTTPMark = base::Error::Fixed("http error");
}

base::Error httpErr(int code, std::string msg) {
  return base::Error::WrapWithCode(std::move(msg), kHTTPMark, code);
}
base::Error errBadRequest(std::string msg) { return httpErr(400, std::move(msg)); }
base::Error errNotFound(std::string msg) { return httpErr(404, std::move(msg)); }
base::Error errNode(const base::Error& cause) {
  // The client sees the sanitized text; the full one stays below it in the
  // chain for the log.
  return base::Error::WrapWithCode("node unavailable: " + sanitizeErr(cause),
                                   base::Error::Wrap(cause.Message(), kHTTPMark), 502);
}

std::string logText(const base::Error& err) {
  for (const base::Error* e = &err; e != nullptr; e = e->Unwrap()) {
    const base::Error* cause = e->Unwrap();
    if (cause != nullptr && cause->Is(kHTTPMark) && e->Code()) {
      if (!(*cause == kHTTPMark)) return e->Message() + " (" + cause->Message() + ")";
      return e->Message();
    }
  }
  return err.Message();
}

std::string sanitizeErr(const base::Error& err) {
  if (auto e = AsRPCError(err)) return e->Message;
  if (err.Is(context::ErrDeadlineExceeded)) return "timeout";
  for (const base::Error* e = &err; e != nullptr; e = e->Unwrap())
    if (e->Message().find("timeout") != std::string::npos) return "timeout";
  return "connection error";
}

std::pair<int, std::string> errCode(const base::Error& err) {
  for (const base::Error* e = &err; e != nullptr; e = e->Unwrap()) {
    const base::Error* cause = e->Unwrap();
    if (cause != nullptr && cause->Is(kHTTPMark) && e->Code())
      return {static_cast<int>(*e->Code()), e->Message()};
  }
  return {500, "internal error"};
}

}  // namespace quarlex::explorer
