// The multipart/form-data reader, fed in pieces of every size, so that a
// delimiter split between two pieces is found too.
#include "QORHttpMultipart.h"

#include <gtest/gtest.h>

namespace {

// What the parser gave for "body" fed in pieces of "piece" bytes:
// "name|filename|type=bytes;" for each part. False when it refused the body
// or did not see its end.
bool Read(const std::string& contentType, const std::string& body, size_t piece,
          std::string& seen) {
  seen.clear();
  std::string boundary = QORMultipartBoundary(contentType);
  if (boundary.empty()) return false;
  QORMultipartParser parser(
      boundary,
      [&seen](const QORMultipartPart& part) {
        seen += part.name + "|" + part.filename + "|" + part.contentType + "=";
        return true;
      },
      [&seen](const char* data, size_t size) {
        seen.append(data, size);
        return true;
      });
  for (size_t at = 0; at < body.size(); at += piece)
    if (!parser.Feed(body.data() + at, std::min(piece, body.size() - at))) return false;
  return parser.Done();
}

const char kType[] = "multipart/form-data; boundary=QORB";

TEST(HttpMultipartTest, PartsArriveWholeWhateverThePieces) {
  std::string body =
      "--QORB\r\n"
      "Content-Disposition: form-data; name=\"__fcs__jobTicket\"\r\n"
      "Content-Type: text/plain; charset=US-ASCII\r\n"
      "Content-Transfer-Encoding: 8bit\r\n\r\n"
      "abc123\r\n--QORB\r\n"
      "content-disposition: form-data; name=\"file_0\"; filename=\"a%22b.q8part\"\r\n"
      "Content-Type: image/jpeg\r\n\r\n" +
      std::string("\r\n--QORC\0\r\n--QOR", 16) +
      "\r\n--QORB\r\n"
      "Content-Disposition: form-data; name=file_1; filename=\"\"\r\n\r\n"
      "\r\n--QORB--\r\nepilogue";
  const std::string expected =
      "__fcs__jobTicket||text/plain; charset=US-ASCII=abc123"
      "file_0|a%22b.q8part|image/jpeg=" +
      std::string("\r\n--QORC\0\r\n--QOR", 16) + "file_1||=";
  for (size_t piece : {1u, 2u, 3u, 7u, 64u, 100000u}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    std::string seen;
    EXPECT_TRUE(Read(kType, body, piece, seen));
    EXPECT_EQ(expected, seen);
  }
}

TEST(HttpMultipartTest, MalformedBodiesAreRefused) {
  const std::string part =
      "--QORB\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x\"\r\n\r\nbytes";
  struct Case {
    const char* label;
    std::string type, body;
  };
  const Case kCases[] = {
      {"no closing delimiter", kType, part + "\r\n--QORB\r\n"},
      {"cut in the middle of a part", kType, part},
      {"something before the first delimiter", kType, "preamble\r\n" + part + "\r\n--QORB--"},
      {"a delimiter followed by neither CR LF nor --", kType, part + "\r\n--QORBx--"},
      {"a head line without a colon", kType, "--QORB\r\nnot a header\r\n\r\nx\r\n--QORB--"},
      {"a disposition other than form-data", kType,
       "--QORB\r\nContent-Disposition: attachment; name=\"f\"\r\n\r\nx\r\n--QORB--"},
      {"an unterminated quote", kType,
       "--QORB\r\nContent-Disposition: form-data; name=\"f\r\n\r\nx\r\n--QORB--"},
      {"a head longer than 8 KiB", kType,
       "--QORB\r\nX: " + std::string(9000, 'h') + "\r\n\r\nx\r\n--QORB--"},
      {"no boundary", "multipart/form-data", part + "\r\n--QORB--"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    std::string seen;
    EXPECT_FALSE(Read(c.type, c.body, 5, seen));
  }
}

TEST(HttpMultipartTest, BoundaryOfTheContentType) {
  struct Case {
    const char* type;
    const char* boundary;
  };
  const Case kCases[] = {
      {"multipart/form-data; boundary=QORTyxWebServicesHelper_FormBoundary",
       "QORTyxWebServicesHelper_FormBoundary"},
      {"multipart/form-data; charset=utf-8; BOUNDARY=\"a b\"; x=y", "a b"},
      {"multipart/form-data", ""},
      {"multipart/form-data; boundary=", ""},
      {"multipart/form-data; "
       "boundary=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
       ""},  // 71 characters
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(c.boundary, QORMultipartBoundary(c.type));
  }
}

}  // namespace
