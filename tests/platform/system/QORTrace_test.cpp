// The trace: its lines in order with printf's, its modes and its outputs.
#include "system/QORTrace.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "QORTestSupport.h"

namespace {

TEST(QORTrace, LinesKeepTheirOrderWithPrintfLines) {
  QORTrace trace("OrvaneIntegration", "NoComment", 1, "STDOUT", 1024);
  EXPECT_STREQ("OrvaneIntegration", trace.GetName());
  // The capture starts before the first line goes out and takes both sources, so one string
  // comparison checks text and order together.
  QORCaptureStdout capture;
  trace.TraPrint("=== %s::%s --- in ---===\n", "QORTyxHelper", "GetServerURL");
  printf("\n QORTyxWebServicesHelper::%s failed!", "GetDuvraCSRFToken");
  trace.TraPrint("=== QORTyxHelper::GetServerURL === %s ===\n", "event");
  // Written past the stdio buffer: still in place.
  fflush(stdout);
  // write goes straight to descriptor 1 and skips stdio, so the fflush before it must push out
  // whatever stdio still holds; without it [raw] could overtake the earlier lines.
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
  // 5000 characters is well past the 1024 given to the constructor, so a line cut at that number
  // would fail the comparison.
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
    // The inner block destroys the trace before the file is read back, so the check does not
    // depend on when the output is flushed.
    QORTrace toFile("T", "", 1, file.c_str(), 1024);
    toFile.TraPrint("line %d\n", 1);
  }
  EXPECT_EQ("before\nline 1\n", QORReadFile(file)) << "a file output is appended to";
}

}  // namespace
