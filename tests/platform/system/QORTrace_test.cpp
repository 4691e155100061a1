// Exit callbacks, the fatal-error report and the trace: what the process
// does at its end and on standard output.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "QORTestSupport.h"
#include "system/QORSystem.h"
#include "system/QORTrace.h"

namespace {

int Report(int argument) {
  fprintf(stderr, "callback %d;", argument);
  return 0;
}

// A static object whose destructor reports when statics die.
struct Witness {
  ~Witness() { fprintf(stderr, "statics die;"); }
};

int RegisterFromInside(int) {
  QORCallOnExit(Report, 99);
  fprintf(stderr, "outer;");
  return 0;
}

TEST(QORCallOnExitDeathTest, RunLastRegisteredFirstBeforeStaticsDie) {
  EXPECT_EXIT(
      {
        static Witness witness;
        (void)witness;
        QORCallOnExit(Report, 1);
        QORCallOnExit(Report, 2);
        QORCallOnExit(Report, 3);
        exit(0);
      },
      ::testing::ExitedWithCode(0), "^callback 3;callback 2;callback 1;statics die;$");
}

TEST(QORCallOnExitDeathTest, ACallbackRegisteredDuringExitStillRuns) {
  EXPECT_EXIT(
      {
        QORCallOnExit(RegisterFromInside, 0);
        exit(4);
      },
      ::testing::ExitedWithCode(4), "^outer;callback 99;$");
}

TEST(QORCallOnExit, RefusesANullCallback) { EXPECT_HR(E_INVALIDARG, QORCallOnExit(nullptr, 0)); }

TEST(QORFatalErrorDeathTest, PrintsTheMessageWithItsPlaceAndAborts) {
  EXPECT_DEATH(QORFatalError("AssertionFailed:SUCCEEDED(hr)", "QORTyxHelper", 42),
               "AssertionFailed:SUCCEEDED\\(hr\\) \\(QORTyxHelper:42\\)");
  EXPECT_EXIT(QORFatalError("x", "f", 1), ::testing::KilledBySignal(SIGABRT), "x");
}

// ---- Trace -----------------------------------------------------------------

TEST(QORTrace, LinesKeepTheirOrderWithPrintfLines) {
  QORTrace trace("OrvaneIntegration", "NoComment", 1, "STDOUT", 1024);
  EXPECT_STREQ("OrvaneIntegration", trace.GetName());
  QORCaptureStdout capture;
  trace.TraPrint("=== %s::%s --- in ---===\n", "QORTyxHelper", "GetServerURL");
  printf("\n QORTyxWebServicesHelper::%s failed!", "GetDuvraCSRFToken");
  trace.TraPrint("=== QORTyxHelper::GetServerURL === %s ===\n", "event");
  // Written past the stdio buffer: still in place.
  fflush(stdout);
  if (write(1, "[raw]", 5) != 5) ADD_FAILURE() << "raw write";
  trace.TraPrint("=== QORTyxHelper::GetServerURL --- out ---===\n");
  EXPECT_EQ(
      "=== QORTyxHelper::GetServerURL --- in ---===\n"
      "\n QORTyxWebServicesHelper::GetDuvraCSRFToken failed!"
      "=== QORTyxHelper::GetServerURL === event ===\n"
      "[raw]"
      "=== QORTyxHelper::GetServerURL --- out ---===\n",
      capture.Take());
}

TEST(QORTrace, ALineOfAnyLengthAndTheModes) {
  std::string long_text(5000, 'x');
  {
    QORTrace trace("T", "", 1, "STDOUT", 1024);
    QORCaptureStdout capture;
    trace.TraPrint("=== %s ===\n", long_text.c_str());
    EXPECT_EQ("=== " + long_text + " ===\n", capture.Take());
  }
  {
    QORTrace off("T", "", 0, "STDOUT", 1024);
    QORCaptureStdout capture;
    off.TraPrint("hidden\n");
    EXPECT_EQ("", capture.Take()) << "mode 0 switches the trace off";
  }
  QORTempDir dir;
  std::string file = dir.Write("trace.log", "before\n");
  {
    QORTrace toFile("T", "", 1, file.c_str(), 1024);
    toFile.TraPrint("line %d\n", 1);
  }
  EXPECT_EQ("before\nline 1\n", QORReadFile(file)) << "a file output is appended to";
}

}  // namespace
