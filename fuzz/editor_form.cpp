// The editor's posted form: the body decoding, then the field parser of
// the post on a configuration with every key at its default. No editor
// password exists, so every post ends with "Invalid password" after its
// fields were parsed and taken into the editor values; nothing is saved.
#include <sys/stat.h>

#include <cstdlib>
#include <memory>

#include "FuzzSupport.h"
#include "config/Config.h"
#include "config/Editor.h"
#include "runtime/Exception.h"
#include "web/HTTPServer.h"

using namespace vd;

namespace {

Config& freshConfig() {
  static std::unique_ptr<Config> c;
  static std::string dir;
  if (dir.empty()) {
    char tmpl[] = "/tmp/vd-fuzz-editor-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    dir = tmpl;
  }
  c = std::make_unique<Config>();
  c->configDir = dir;
  c->configFile = dir + "/config";
  c->addDefaultItems();
  for (int i = 0; i < c->itemCount(); ++i) {
    ConfigItem& it = c->item(i);
    it.configuredValue = it.editorValue = it.activeValue = it.defaultValue;
  }
  return *c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string form = decodeForm(fuzz::text(data, size));
  Config& c = freshConfig();
  bool accepted = false;
  try {
    handleEditorPost(form, c);
    accepted = true;
  } catch (const Exception&) {
  }
  VD_FUZZ_CHECK(!accepted);
  return 0;
}
