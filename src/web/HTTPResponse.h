// One HTTP response: status, a few header lines, a body text and an
// optional body file streamed after it; the three ready-made error
// responses; content types; the access-log line.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "runtime/Files.h"
#include "web/ByteIO.h"

namespace vd {

class HTTPRequest;

class HTTPResponse {
 public:
  HTTPResponse() = default;
  ~HTTPResponse();
  HTTPResponse(const HTTPResponse&) = delete;
  HTTPResponse& operator=(const HTTPResponse&) = delete;

  void setStatus(int code);
  void setLocation(const std::string& url);
  void setBody(const std::string& text, const std::string& type);
  // The file's type comes from its ending and the mime.types text
  // `mimeTypes`. Throws "Cannot open " + path.
  void setFile(const std::string& path, const std::string& mimeTypes);
  std::string errorPage() const;

  // The status line and the header lines, ending with the empty line.
  std::string headerText() const;
  // Header, body text and file; counts bytesSent.
  void send(ByteSink& out);
  // Header only (HEAD).
  void sendHeader(ByteSink& out);

  int status() const { return status_; }
  const std::string& reason() const { return reason_; }
  const std::string& body() const { return body_; }
  long long bytesSent() const { return bytesSent_; }

 private:
  int status_ = 200;
  std::string reason_ = "OK";
  std::string locationLine_;
  std::string lengthLine_;
  std::string typeLine_;
  std::string body_;
  StdioFile file_;
  long long bytesSent_ = 0;
};

// The header lines every answer of the station carries, pages and API
// alike: no content-type sniffing, and the Content-Security-Policy.
const char* safetyHeaderLines();

std::unique_ptr<HTTPResponse> redirectResponse(const std::string& url);
std::unique_ptr<HTTPResponse> notFoundResponse();
std::unique_ptr<HTTPResponse> notImplementedResponse();
// 503: the server itself lacks resources (descriptors, memory, places).
std::unique_ptr<HTTPResponse> serviceUnavailableResponse();
// 408: the request did not arrive whole within the time limit.
std::unique_ptr<HTTPResponse> requestTimeoutResponse();
// Whether a failure with this errno (or the state of the process now) is
// the server's own lack of descriptors or memory.
bool outOfResources(int error);

// Content type by the end of the path; other extensions are looked up in
// `mimeTypes` (the text of mime.types).
std::string mimeTypeOf(const std::string& path, const std::string& mimeTypes);

// The line of the access log (level 1).
std::string accessLogText(const std::string& peer, const HTTPRequest& request,
                          const HTTPResponse& response);
void accessLogLine(const std::string& peer, const HTTPRequest& request,
                   const HTTPResponse& response);

}  // namespace vd
