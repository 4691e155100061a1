// The batch server's log: lines with a time stamp, written to the batch's
// log file and, when a batch window was asked for, to the client's
// standard error as well.
#pragma once

#include <string>

class QORBatchLog {
 public:
  // "file" and "window" are descriptors (-1: none); they are not owned.
  QORBatchLog(int file, int window) : _file(file), _window(window) {}
  void Line(const std::string& text) const;
  void Printf(const char* format, ...) const __attribute__((format(printf, 2, 3)));

 private:
  int _file;
  int _window;
};
