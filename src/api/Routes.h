// The targets of the browser API: a pure parser from the request target
// ("/api/jobs/3f…/files/a%20b/c.txt?mode=644") to the endpoint, the job,
// the decoded file path and the query, so that every odd target can be
// tested in a table.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace vd::api {

struct Route {
  enum Kind {
    None,         // no endpoint of the API (404)
    Login, Logout, Session,
    Jobs,         // GET: the user's jobs; POST: a new job
    Job,          // GET: one job
    JobFile, JobTrack, JobImage, JobBurn, JobEvents, JobAnswer, JobCancel,
    Projects, ProjectLoad
  };
  Kind kind = None;
  std::string jobId;
  // JobFile: the decoded path below the job ("a b/c.txt", may end in "/");
  // JobTrack: the track number as sent.
  std::string path;
  std::map<std::string, std::string> query;  // decoded; the first of a repeated name
  // A percent code that is not one (or decodes to a NUL) in the path or
  // the query: the request is refused with 400.
  bool badEncoding = false;
};

Route parseRoute(const std::string& target);

// "%41" -> "A"; with plusIsSpace (query) "+" -> " ". nullopt for a "%"
// without two hexadecimal digits and for "%00".
std::optional<std::string> percentDecode(const std::string& text, bool plusIsSpace);

// The one method an endpoint takes ("GET", "POST", "PUT"); for Jobs both
// GET and POST are taken and "GET" is returned.
const char* methodOf(Route::Kind kind);

}  // namespace vd::api
