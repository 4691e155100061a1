// The manual page and the bash completion made from qortyx's help texts at
// build time, where the installed tree has them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QORTestSupport.h"

namespace {

// Checks the manual page and the bash completion script by handing them to the programs that use
// them, groff and bash. Share() finds both relative to the folder of the binaries. The page is
// searched as source for its commands and as set text for phrases; the script is sourced and its
// function called with a made-up command line.
std::string Share() { return QORBinaryDir() + "/../share"; }

TEST(QortyxHelpPages, TheManualPageHasEveryCommandAndRendersCleanly) {
  std::string page = Share() + "/man/man1/qortyx.1";
  std::string text = QORReadFile(page);
  ASSERT_EQ(0u, text.find(".TH QORTYX 1 ")) << page;
  for (const char* command : {"complete", "find", "find-file", "hvl", "import-package",
                              "import-web", "list", "open", "open-root", "root", "show"}) {
    SCOPED_TRACE(command);
    // The line break after the name matters: without it "open-root" would satisfy the search for
    // "open".
    EXPECT_NE(std::string::npos, text.find(std::string("\n.B qortyx ") + command + "\n"));
  }
  // groff names each line it cannot set (an unknown request, a bad escape).
  QORProgramResult r = QORRunProgram({"/usr/bin/groff", "-man", "-Tutf8", "-ww", "-z", page});
  // groff can warn and still exit with 0, so its standard error has to be empty as well. The -z
  // above suppresses the set page.
  EXPECT_EQ(0, r.exitStatus);
  EXPECT_EQ("", r.err);
  // -P-cbu keeps colour codes, overstruck bold and underlining out of the output, which would
  // otherwise break up the phrases searched for.
  QORProgramResult shown = QORRunProgram({"/usr/bin/groff", "-man", "-Tascii", "-P-cbu", page});
  EXPECT_NE(std::string::npos, shown.out.find("EXIT STATUS")) << shown.out;
  EXPECT_NE(std::string::npos, shown.out.find("the store stayed locked by another program"));
  EXPECT_NE(std::string::npos, shown.out.find("--import-id ID")) << "dashes stay dashes";
}

TEST(QortyxHelpPages, BashCompletionOffersCommandsOptionsAndChoices) {
  const struct {
    const char* label;
    const char* line;  // up to the cursor
    const char* offered;
  } kCases[] = {
      {"a command", "qortyx imp", "import-package import-web"},
      {"a command after a host argument", "qortyx -Url http://127.0.0.1:9 op", "open open-root"},
      {"a global option", "qortyx --q", "--quiet"},
      {"an option of the command", "qortyx find --imp", "--import-id"},
      {"the options of a list import", "qortyx import-web --list parts.csv --j", "--jobs --json"},
      {"the choices of a value", "qortyx list --origin ", "web package"},
      {"the modes of open", "qortyx open --mode ", "1 2"},
      {"a command to explain", "qortyx help show", "show"},
      {"a host argument's value is left alone", "qortyx -Url ", ""},
  };
  std::string script = Share() + "/bash-completion/completions/qortyx";
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    // read drops a blank at the end of the line, so an empty word is added for the cursor to stand
    // on. "qortyx list --origin " becomes four words with COMP_CWORD 3; without the added word the
    // script would complete "--origin" itself.
    QORProgramResult r = QORRunProgram(
        {"/bin/bash", "-c",
         "source \"$1\"; read -ra COMP_WORDS <<< \"$2\"; [[ $2 == *' ' ]] && COMP_WORDS+=('');"
         " COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _qortyx; echo \"${COMPREPLY[*]}\"",
         "bash", script, c.line});
    EXPECT_EQ(0, r.exitStatus) << r.err;
    EXPECT_EQ(std::string(c.offered) + "\n", r.out);
  }
}

}  // namespace
