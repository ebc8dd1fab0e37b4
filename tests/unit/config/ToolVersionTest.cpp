// Version recognition of the external tools in the forms today's Debian
// tools print: each case is the exact bytes of the real tool's first lines
// (sox -h, mpg123 --longhelp, ogg123/oggdec/lame --version, genisoimage,
// wodim and growisofs -version, cdrdao without arguments).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DetectionTestSupport.h"
#include "config/Config.h"
#include "config/Reload.h"

namespace vd {
namespace {

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

TEST(ToolVersion, DebianVersionLines) {
  struct Case {
    std::vector<std::string> names;
    const char* output;
    const char* expected;  // "" when nothing is recognised
  } cases[] = {
      {{"sox"},
       "sox:      SoX v14.4.2\n\nUsage summary: [gopts] [[fopts] infile]... [fopts] outfile "
       "[effect [effopt]]...\n",
       "sox 14.4.2"},
      {{"mpg123"},
       "High Performance MPEG 1.0/2.0/2.5 Audio Player for Layers 1, 2 and 3\n"
       "\tversion 1.31.2; written and copyright by Michael Hipp and others\n"
       "\tfree software (LGPL) without any warranty but with best wishes\n",
       "mpg123 1.31.2"},
      {{"ogg123"}, "\r\rogg123 from vorbis-tools 1.4.2\n", "ogg123 1.4.2"},
      {{"oggdec"}, "oggdec from vorbis-tools 1.4.2\n", "oggdec 1.4.2"},
      {{"lame"},
       "LAME 64bits version 3.100 (http://lame.sf.net)\n\nCopyright (c) 1999-2011 by The LAME "
       "Project\n",
       "lame 3.100"},
      {{"mkisofs", "genisoimage"}, "genisoimage 1.1.11 (Linux)\n", "genisoimage 1.1.11"},
      {{"cdrecord", "wodim"},
       "Cdrecord-yelling-line-to-tell-frontends-to-use-it-like-version 2.01.01a03-dvd \n"
       "Wodim 1.1.11\nCopyright (C) 2006 Cdrkit suite contributors\n",
       "wodim 1.1.11"},
      {{"growisofs"},
       "* growisofs by <appro@fy.chalmers.se>, version 7.1,\n"
       "  front-ending to genisoimage: genisoimage 1.1.11 (Linux)\n",
       "growisofs 7.1"},
      {{"cdrdao"},
       "Cdrdao version 1.2.4 - (C) Andreas Mueller <andreas@daneb.de>\n\n"
       "Usage: cdrdao <command> [options] [toc-file]\n",
       "cdrdao 1.2.4"},
      // the classic forms
      {{"sox"}, "sox: Version 12.17.9\n", "sox 12.17.9"},
      {{"mpg123"}, "MPEG player\nVersion 0.59r (1999)\n", "mpg123 0.59r"},
      // a name without a number, a number without a dot, no name at all
      {{"sox"}, "sox: unknown option\n", ""},
      {{"lame"}, "LAME 64bits\n", ""},
      {{"sox"}, "Usage: play 14.4.2\n", ""},
      {{"sox"}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    std::optional<ToolVersion> v = recogniseToolVersion(linesOf(c.output), c.names);
    EXPECT_EQ(v ? v->text() : std::string(), c.expected);
  }
}

TEST(ToolVersion, RecordedSamplesGiveTheAboutTexts) {
  // The captures of the real tools kept beside the reload tests.
  struct Case {
    const char* sample;
    std::vector<std::string> names;
    const char* expected;
  } cases[] = {
      {"sox-h.out", {"sox"}, "sox 14.4.2"},
      {"mpg123-longhelp.out", {"mpg123"}, "mpg123 1.31.2"},
      {"ogg123-version.err", {"ogg123"}, "ogg123 1.4.2"},
      {"growisofs-version.out", {"growisofs"}, "growisofs 7.1"},
      {"mkisofs-version.out", {"mkisofs", "genisoimage"}, "genisoimage 1.1.11"},
      {"wodim-version.err", {"cdrecord", "wodim"}, "wodim 1.1.11"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sample);
    std::optional<ToolVersion> v = recogniseToolVersion(linesOf(test::sample(c.sample)), c.names);
    EXPECT_EQ(v ? v->text() : std::string(), c.expected);
  }
}

TEST(ToolVersion, TheChecksKeepTheNamedVersion) {
  test::FakeTools tools;
  Config cfg;
  cfg.addDefaultItems();
  test::set(cfg, "soxPath", tools.tool("sox"));
  test::set(cfg, "mpg123Path", tools.tool("mpg123"));
  tools.answer("sox", {"-h"}, test::sample("sox-h.out"));
  tools.answer("mpg123", {"--longhelp"}, test::sample("mpg123-longhelp.out"));
  checkSox(cfg);
  checkMpg123(cfg);
  EXPECT_EQ(cfg.soxVersion, "14.4.2");
  EXPECT_EQ(cfg.mpg123Version, "1.31.2");
  EXPECT_EQ(namedToolVersion("sox"), "sox 14.4.2");
  EXPECT_EQ(namedToolVersion("mpg123"), "mpg123 1.31.2");
  // A tool whose output names no version forgets the old one.
  tools.answer("sox", {"-h"}, "usage only\n");
  checkSox(cfg);
  EXPECT_EQ(namedToolVersion("sox"), "");
}

}  // namespace
}  // namespace vd
