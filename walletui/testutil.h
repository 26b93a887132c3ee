#pragma once
// Raw HTTP exchanges with the wallet's server for tests: the request is sent
// byte for byte as given (so every header can be wrong on purpose).

#include <cctype>
#include <chrono>
#include <map>
#include <string>

#include "internal/http/test_socket.h"
#include "internal/json/json.h"

namespace quarlex::walletui::testutil {

struct RawResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
  // "error"."code" of an error body, or empty.
  std::string ErrorCode() const {
    auto d = json::Parse(body);
    if (!d) return "";
    auto* e = d->Root().Find("error");
    auto* c = e ? e->Find("code") : nullptr;
    return c ? c->Text() : "";
  }
  std::string ErrorMessage() const {
    auto d = json::Parse(body);
    if (!d) return "";
    auto* e = d->Root().Find("error");
    auto* c = e ? e->Find("message") : nullptr;
    return c ? c->Text() : "";
  }
};

inline RawResponse RawExchange(int port, const std::string& request) {
  RawResponse r;
  // Calls that mine or rescan may take long: the bound only stops a hang.
  http::testing::RawConn conn(port, std::chrono::minutes(5));
  if (!conn.ok()) return r;
  conn.Send(request);
  const std::string raw = conn.ReadAll();
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  std::string head = raw.substr(0, end);
  r.body = raw.substr(end + 4);
  size_t lineEnd = head.find("\r\n");
  std::string statusLine = head.substr(0, lineEnd);
  if (statusLine.size() >= 12) r.status = std::stoi(statusLine.substr(9, 3));
  size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers[name] = value;
    }
    pos = e + 2;
  }
  return r;
}

// A request with Host 127.0.0.1:port, the given extra header lines (each
// ending in \r\n) and body; the connection closes after the answer.
inline std::string Req(const std::string& method, const std::string& path, int port, const std::string& extra = "",
                       const std::string& body = "", bool withHost = true) {
  std::string r = method + " " + path + " HTTP/1.1\r\n";
  if (withHost) r += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  r += extra;
  r += "Connection: close\r\n";
  if (!body.empty() || method == "POST") r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  r += "\r\n" + body;
  return r;
}

}  // namespace quarlex::walletui::testutil
