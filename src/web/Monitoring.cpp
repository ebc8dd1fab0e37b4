#include "web/Monitoring.h"

#include <exception>

#include "web/HTTPResponse.h"
#include "web/JobsView.h"

namespace vd {

bool serveMonitoring(const Config& config, const HTTPRequest& request, ByteSink& out,
                     const std::string& peer) {
  // a query (cache breakers of dashboards) does not change the answer
  const std::string target = request.uri.substr(0, request.uri.find('?'));
  const bool json = target == "/status.json";
  if (!json && target != "/metrics") return false;
  HTTPResponse response;
  try {
    StatusInput in = collectStatus(config);
    if (json)
      response.setBody(statusJson(in), "application/json");
    else
      response.setBody(metricsText(in), "text/plain; version=0.0.4; charset=utf-8");
  } catch (const std::exception&) {
    // a registry key that is missing: the same answer as the status page
    auto r = notFoundResponse();
    r->send(out);
    accessLogLine(peer, request, *r);
    return true;
  }
  if (request.isMethod("HEAD"))
    response.sendHeader(out);
  else
    response.send(out);
  accessLogLine(peer, request, response);
  return true;
}

}  // namespace vd
