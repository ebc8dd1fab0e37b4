"""vidivovad-burn's own documentation: the man page has every section and
fits 80 columns, --help fits 80 columns, and the bash completion knows
every long option that --help lists."""

import os
import re
import shutil
import subprocess
import unittest

import harness
from test_client_burn import CLIENT

SOURCE = harness.env_path("VD_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
MAN = os.path.join(SOURCE, "tools", "client", "vidivovad-burn.1")
COMPLETION = os.path.join(SOURCE, "tools", "client", "vidivovad-burn.bash-completion")
SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "ENVIRONMENT", "FILES",
            "EXAMPLES", "SEE ALSO"]


@unittest.skipIf(not CLIENT, "missing: vidivovad-burn")
class ClientDocs(unittest.TestCase):
    def help_text(self):
        return subprocess.run([CLIENT, "--help"], capture_output=True, text=True, check=True).stdout

    def test_man_page_has_every_section_in_order_within_80_columns(self):
        with open(MAN) as f:
            source = f.read()
        found = re.findall(r'^\.SH "?([^"\n]+)"?$', source, re.M)
        self.assertEqual(found, SECTIONS)
        for n, line in enumerate(source.splitlines(), 1):
            self.assertLessEqual(len(line), 80, "line %d: %s" % (n, line))
        if shutil.which("man"):
            shown = subprocess.run(["man", "-l", MAN], capture_output=True, text=True,
                                   env=dict(os.environ, MANWIDTH="80", MAN_KEEP_FORMATTING="0"))
            self.assertEqual(shown.returncode, 0, shown.stderr)
            self.assertEqual(shown.stderr, "")
            # (overstrike bold and underline as man writes them to a pipe)
            for line in re.sub(".\x08", "", shown.stdout).splitlines():
                self.assertLessEqual(len(line), 80, line)

    def test_every_exit_code_of_help_is_in_the_man_page(self):
        codes = re.findall(r"^  (\d+) ", self.help_text().split("EXIT CODES")[1], re.M)
        self.assertIn("9", codes)
        with open(MAN) as f:
            page = f.read().split(".SH EXIT STATUS")[1].split(".SH")[0]
        self.assertEqual(re.findall(r"^\.B (\d+)$", page, re.M), codes)

    def test_help_fits_80_columns_and_completion_knows_every_option(self):
        text = self.help_text()
        for line in text.splitlines():
            self.assertLessEqual(len(line), 80, line)
        options = set(re.findall(r"(?<![\w-])(--[a-z][a-z-]+)", text)) - {"--opt"}
        with open(COMPLETION) as f:
            completion = f.read()
        known = set(re.findall(r"(--[a-z][a-z-]+)", completion))
        self.assertEqual(sorted(options - known), [])


if __name__ == "__main__":
    unittest.main()
