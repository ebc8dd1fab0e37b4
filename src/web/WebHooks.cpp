/*
 * Holds one process-wide WebHooks object, built with unset hooks on first use.
 */
#include "web/WebHooks.h"

namespace vd {

WebHooks& webHooks() {
  static WebHooks hooks;
  return hooks;
}

}  // namespace vd
