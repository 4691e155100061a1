// The link between the client monitor and a QORBatchServer process: one
// stream socket carrying messages, one per line. A message is a list of
// fields separated by single blanks; "%", blank, CR and LF inside a field
// are written as %25, %20, %0D and %0A, so any path fits in a field.
//
// Messages (client to server):   task UUID PARAMETER_FILE WINDOW
//                                kill UUID
// Messages (server to client):   status UUID STATUS
//                                progress UUID OBJECTS_READ OBJECTS_WRITTEN
//                                end UUID RETURN_CODE
//
// Also the batch folder's layout, shared by both sides:
//   $QOR_HOME/batch/             parameter files and reports (one folder per
//                                batch description)
//   $QOR_HOME/batch/logs/UUID.log  a batch's log
//
// Thread safety: a channel is used by one thread at a time.
#pragma once

#include <string>
#include <vector>

#include "system/QORTypes.h"

typedef std::vector<std::string> QORBatchMessage;

// Writes "fields" as one line (with its line feed).
QOR_PLATFORM_EXPORT std::string QORBatchEncodeMessage(const QORBatchMessage& fields);
// Reads one line (without its line feed) back into fields. False for a
// malformed escape.
QOR_PLATFORM_EXPORT bool QORBatchDecodeMessage(const std::string& line, QORBatchMessage& fields);

class QOR_PLATFORM_EXPORT QORBatchChannel {
 public:
  QORBatchChannel() = default;
  explicit QORBatchChannel(int fd) : _fd(fd) {}

  int Fd() const { return _fd; }
  // Sends one message, whole. False when the peer is gone (no SIGPIPE).
  bool Send(const QORBatchMessage& fields);
  // Reads what the socket holds now (one read; waits for data only when
  // the socket is blocking) and appends each complete message to "out".
  // Returns 1 when data came, 0 at end of stream, -1 on an error (errno).
  int Receive(std::vector<QORBatchMessage>& out);
  // Closes the socket.
  void Close();

 private:
  int _fd = -1;
  std::string _pending;
};

// A fresh batch UUID: 32 upper-case hexadecimal digits from the system's
// random source.
QOR_PLATFORM_EXPORT std::string QORNewBatchUuid();
// Whether "uuid" is 1 to 32 letters and digits (and so safe in a file name).
QOR_PLATFORM_EXPORT bool QORIsBatchUuid(const char* uuid);

// $QOR_HOME/batch, created (0700) when "create" is set. "" when it cannot
// be created.
QOR_PLATFORM_EXPORT std::string QORBatchFolder(bool create);
// Creates "dir" and its missing parents, owner-only. False on failure, with
// errno saying why (ENOTDIR when something other than a folder is in the way).
QOR_PLATFORM_EXPORT bool QORBatchMakeFolders(const std::string& dir);
