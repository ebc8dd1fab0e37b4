/*
 * Renders one fixed set of three live connections through the page builder and the reload-holder
 * text, and searches the output for what must and must not appear. Each test builds its own
 * StatusInput, so changing a flag in one leaves the others alone.
 */
#include <gtest/gtest.h>

#include "web/JobsView.h"

namespace {

// Only b4 ends in false, and it is the one the expected reload-holder texts leave out. showUsers
// keeps its default here, which the first test relies on to see names.
vd::StatusInput withLive() {
  vd::StatusInput in;
  in.live = {
      vd::LiveConnection{"c7", "<b>eve</b>@127.0.0.1", false, "", true},
      vd::LiveConnection{"b3", "alice@127.0.0.2", true, "burning", true},
      vd::LiveConnection{"b4", "bob@127.0.0.3", true, "", false},
  };
  return in;
}

TEST(ConnectionsView, RowsNameTheirKindAndWhetherTheyHoldTheReload) {
  vd::StatusInput in = withLive();
  const std::string t = vd::connectionsHtml(in, false);
  EXPECT_NE(std::string::npos, t.find("&lt;b&gt;eve&lt;/b&gt;@127.0.0.1"));
  EXPECT_EQ(std::string::npos, t.find("<b>eve"));
  EXPECT_NE(std::string::npos, t.find("<tr class=\"browser\">"));
  EXPECT_NE(std::string::npos, t.find("burning"));
  // Without forms: a link to the page that has them, no password box.
  EXPECT_NE(std::string::npos, t.find("href=\"/connections.html\""));
  EXPECT_EQ(std::string::npos, t.find("type=\"password\""));
  EXPECT_EQ("c7 &lt;b&gt;eve&lt;/b&gt;@127.0.0.1, b3 alice@127.0.0.2", vd::reloadHoldersText(in));
}

TEST(ConnectionsView, FormsCarryTheKeyAndAPasswordBox) {
  const std::string t = vd::connectionsHtml(withLive(), true);
  // b4 is included: a connection that does not hold the reload still gets its end button.
  for (const char* key : {"c7", "b3", "b4"})
    EXPECT_NE(std::string::npos, t.find(std::string("name=\"end\" value=\"") + key + "\"")) << key;
  EXPECT_NE(std::string::npos, t.find("<form method=\"post\" action=\"/connections.html\">"));
  EXPECT_NE(std::string::npos, t.find("type=\"password\" name=\"password\""));
}

TEST(ConnectionsView, NamesStayHiddenWithoutShowUsers) {
  vd::StatusInput in = withLive();
  in.showUsers = false;
  const std::string t = vd::connectionsHtml(in, true) + vd::reloadHoldersText(in);
  EXPECT_EQ(std::string::npos, t.find("alice"));
  EXPECT_EQ(std::string::npos, t.find("eve"));
  // The keys stay visible, so entries remain distinguishable without names.
  EXPECT_EQ("c7 <i18n>anonymous</i18n>, b3 <i18n>anonymous</i18n>", vd::reloadHoldersText(in));
}

}  // namespace
