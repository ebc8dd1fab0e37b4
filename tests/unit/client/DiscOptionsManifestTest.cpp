/*
 * Checks that discOptionCommands sends setManifest for data discs alone, and only after the option
 * has been given a value.
 */
#include <gtest/gtest.h>

#include "client/DiscOptions.h"

namespace vdc {
namespace {

// Matches a command with exactly one argument equal to arg; further arguments make it no match.
bool has(const std::vector<CommandWords>& cmds, const std::string& word, const std::string& arg) {
  for (const CommandWords& c : cmds)
    if (c.word == word && c.args == std::vector<std::string>{arg}) return true;
  return false;
}

TEST(DiscOptionsManifest, SentForDataDiscsOnlyAndOnlyWhenAsked) {
  // The option has three states: unset sends nothing, true sends "on" and false sends "off".
  DiscOptions o;
  for (const CommandWords& c : discOptionCommands(o, DiscKind::Data)) EXPECT_NE("setManifest", c.word);
  o.manifest = true;
  EXPECT_TRUE(has(discOptionCommands(o, DiscKind::Data), "setManifest", "on"));
  for (DiscKind k : {DiscKind::Audio, DiscKind::Image})
    for (const CommandWords& c : discOptionCommands(o, k)) EXPECT_NE("setManifest", c.word);
  o.manifest = false;
  EXPECT_TRUE(has(discOptionCommands(o, DiscKind::Data), "setManifest", "off"));
}

}  // namespace
}  // namespace vdc
