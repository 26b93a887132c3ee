#pragma once
// Raw HTTP exchanges with the wallet's server for tests: the request is sent
// byte for byte as given (so every header can be wrong on purpose).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>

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
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return r;
  }
  size_t off = 0;
  while (off < request.size()) {
    ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  std::string raw;
  char buf[65536];
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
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
