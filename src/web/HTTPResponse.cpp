/*
 * Builds HTTP/1.0 responses, writes them to a ByteSink and formats their access log entries. The
 * setters store ready-made header lines, which headerText() joins with the status line; send()
 * then writes the head, the body text and, if one was set, the file. The status has to be set
 * before errorPage() is called, since the page is made from it, and the log text belongs after
 * send(), which sets the byte count. Free functions supply the usual error responses, the check
 * for exhausted descriptors or memory, and the content type of a path.
 */
#include "web/HTTPResponse.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/Exception.h"
#include "runtime/Log.h"
#include "runtime/Text.h"
#include "web/HTTPRequest.h"
#include "web/Product.h"

namespace vd {

HTTPResponse::~HTTPResponse() = default;

// A code outside the list changes only the number and keeps the reason text from before, so a new
// code needs its own case here.
void HTTPResponse::setStatus(int code) {
  status_ = code;
  switch (code) {
    case 200: reason_ = "OK"; break;
    case 301: reason_ = "Moved Permanently"; break;
    case 404: reason_ = "Not Found"; break;
    case 408: reason_ = "Request Timeout"; break;
    case 500: reason_ = "Internal Server Error"; break;
    case 501: reason_ = "Not Implemented"; break;
    case 503: reason_ = "Service Unavailable"; break;
    default: break;
  }
}

void HTTPResponse::setLocation(const std::string& url) {
  locationLine_ = "Location: " + url + "\r\n";
}

void HTTPResponse::setBody(const std::string& text, const std::string& type) {
  lengthLine_ = "Content-Length: " + std::to_string(text.size()) + "\r\n";
  typeLine_ = "Content-Type: " + type + "\r\n";
  body_ = text;
}

// The file is opened into a local first, so when the open fails the exception leaves the response
// as it was. The length and type lines are the ones setBody() also writes; whichever is called
// last determines them.
void HTTPResponse::setFile(const std::string& path, const std::string& mimeTypes) {
  StdioFile f(path, "rb");
  if (!f) throw Exception("Cannot open " + path);
  file_ = std::move(f);
  struct stat st;
  long long size = ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
  lengthLine_ = "Content-Length: " + std::to_string(size) + "\r\n";
  typeLine_ = "Content-Type: " + mimeTypeOf(path, mimeTypes) + "\r\n";
}

std::string HTTPResponse::errorPage() const {
  std::string code = std::to_string(status_);
  return "<html>\n<head><title>" + reason_ + "</title></head>\n<body><h1>Error " + code + ": " +
         reason_ + "</h1></body>\n</html>\n";
}

namespace {
// On every response: browsers keep to the declared content type, and the
// pages load scripts, styles, images and forms only from this server (the
// pages carry no inline code, so none is allowed).
const char* const kSafetyHeaders =
    "X-Content-Type-Options: nosniff\r\n"
    "Content-Security-Policy: default-src 'self'; object-src 'none'; base-uri 'self'; "
    "form-action 'self'; frame-ancestors 'self'\r\n";
}  // namespace

const char* safetyHeaderLines() { return kSafetyHeaders; }

// The stored lines bring their own CRLF, so one that is empty adds nothing to the head. The final
// CRLF makes the empty line that ends the head and must stay last.
std::string HTTPResponse::headerText() const {
  return "HTTP/1.0 " + std::to_string(status_) + " " + reason_ + "\r\n" + locationLine_ +
         "Server: " + kProductName + "/" + kProductVersion + "\r\n" + "Connection: close\r\n" +
         lengthLine_ + typeLine_ + kSafetyHeaders + "\r\n";
}

void HTTPResponse::sendHeader(ByteSink& out) { out.write(headerText()); }

void HTTPResponse::send(ByteSink& out) {
  std::string head = headerText();
  if (!file_ && body_.size() < 65536) {
    // one write for small pages
    out.write(head + body_);
  } else {
    out.write(head);
    out.write(body_);
  }
  // Counts the content without the head. The sink does not report dropped data, so after the peer
  // has gone this is the amount handed over, not the amount received.
  bytesSent_ = static_cast<long long>(body_.size());
  if (file_) {
    char piece[4096];
    size_t n;
    while ((n = fread(piece, 1, sizeof piece, file_.get())) > 0) {
      out.write(piece, n);
      bytesSent_ += static_cast<long long>(n);
    }
  }
}

namespace {
// setStatus() has to come before errorPage(): for 404 the page then reads "Error 404: Not Found".
std::unique_ptr<HTTPResponse> errorResponse(int code) {
  auto r = std::make_unique<HTTPResponse>();
  r->setStatus(code);
  r->setBody(r->errorPage(), "text/html");
  return r;
}
}  // namespace

std::unique_ptr<HTTPResponse> redirectResponse(const std::string& url) {
  auto r = std::make_unique<HTTPResponse>();
  r->setStatus(301);
  r->setLocation(url);
  r->setBody(r->errorPage(), "text/html");
  return r;
}
std::unique_ptr<HTTPResponse> notFoundResponse() { return errorResponse(404); }
std::unique_ptr<HTTPResponse> notImplementedResponse() { return errorResponse(501); }
std::unique_ptr<HTTPResponse> serviceUnavailableResponse() { return errorResponse(503); }
std::unique_ptr<HTTPResponse> requestTimeoutResponse() { return errorResponse(408); }

bool outOfResources(int error) {
  if (error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOBUFS) return true;
  // The error may be lost on the way; a descriptor that cannot be had now
  // tells the same.
  int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // errno is read right after the failed open. Failures other than the two descriptor limits do
  // not count as a shortage.
  if (probe < 0) return errno == EMFILE || errno == ENFILE;
  ::close(probe);
  return false;
}

// The built-in endings are tested first, so the table in `text` cannot override them. Each table
// line holds a type followed by its extensions, separated by blanks or tabs.
std::string mimeTypeOf(const std::string& path, const std::string& text) {
  if (endsWith(path, ".html")) return "text/html";
  if (endsWith(path, ".css")) return "text/css";
  // a browser runs no script of another type under nosniff
  if (endsWith(path, ".js")) return "text/javascript";
  if (endsWith(path, ".jar")) return "application/x-jar";
  if (endsWith(path, ".jnlp")) return "application/x-java-jnlp-file";
  size_t dot = path.rfind('.');
  if (endsWith(path, ".properties") || dot == std::string::npos) return "text/plain";
  std::string ext = path.substr(dot + 1);
  if (!ext.empty()) {
    // Starting at 1 keeps text[at - 1] valid; an extension never stands at the very start, where
    // the type is.
    size_t at = 1;
    while ((at = text.find(ext, at)) != std::string::npos) {
      char before = text[at - 1];
      size_t after = at + ext.size();
      bool endOk = after >= text.size() || text[after] == ' ' || text[after] == '\t' ||
                   text[after] == '\r' || text[after] == '\n';
      // Accepts whole words only. With "image/png png" and a path ending in ".png", the hit at 6
      // fails because '/' precedes it; the one at 10 follows a blank and ends the text, so the
      // line's first word, "image/png", is returned.
      if ((before == ' ' || before == '\t') && endOk) {
        size_t lineStart = text.rfind('\n', at);
        lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
        size_t end = text.find_first_of(" \t", lineStart);
        return text.substr(lineStart, end - lineStart);
      }
      ++at;
    }
  }
  return "application/octet-stream";
}

std::string accessLogText(const std::string& peer, const HTTPRequest& request,
                          const HTTPResponse& response) {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char when[64];
  // tm_year counts from 1900 and tm_mon from 0, hence the two additions.
  snprintf(when, sizeof when, "%d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
           tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return peer + " - - [" + when + "] \"" + request.method + " " + request.uri + " " +
         request.protocol + "\" " + std::to_string(response.status()) + " " +
         std::to_string(response.bytesSent());
}

void accessLogLine(const std::string& peer, const HTTPRequest& request,
                   const HTTPResponse& response) {
  VD_LOG(1, accessLogText(peer, request, response));
}

}  // namespace vd
