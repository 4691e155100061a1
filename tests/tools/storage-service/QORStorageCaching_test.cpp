// Reading a request's list headers, gzip, and the compression of answers.
#include "QORStorageCaching.h"

#include <gtest/gtest.h>

#include <string>

#include "QORHttpServer.h"
#include "QORStorageTestClient.h"

namespace {

using storage_test::Gunzip;

QORHttpRequest RequestWith(const char* name, const std::string& value) {
  QORHttpRequest req;
  if (!value.empty()) req.headers.emplace(name, value);
  return req;
}

TEST(QORStorageCaching, QualityOfANameInAListHeader) {
  struct Case {
    const char* label;
    const char* list;
    const char* name;
    double quality;
  };
  const Case kCases[] = {
      {"named", "gzip, br", "gzip", 1},
      {"named with a quality", "br, gzip;q=0.4", "gzip", 0.4},
      {"refused", "gzip;q=0, *", "gzip", 0},
      {"any case, blanks about", " GZip ; Q=0.5 ", "gzip", 0.5},
      {"by the wildcard of all", "br, *;q=0.3", "gzip", 0.3},
      {"not named", "br, deflate", "gzip", -1},
      {"empty", "", "gzip", -1},
      {"a browser's Accept names HTML", "text/html,application/xhtml+xml,*/*;q=0.8", "text/html",
       1},
      {"and JSON only by its wildcard", "text/html,application/xhtml+xml,*/*;q=0.8",
       "application/json", 0.8},
      {"the type's wildcard before the wildcard of all", "*/*;q=0.1, application/*;q=0.6",
       "application/json", 0.6},
      {"the name itself before any wildcard", "application/json;q=0.2, */*", "application/json",
       0.2},
      {"a quality that is no number counts as refused", "gzip;q=high", "gzip", 0},
      {"a quality out of its range counts as refused", "gzip;q=2", "gzip", 0},
      {"other parameters are passed over", "text/html;level=1;q=0.7", "text/html", 0.7},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    EXPECT_DOUBLE_EQ(c.quality, QORListQuality(c.list, c.name));
  }
}

TEST(QORStorageCaching, IfNoneMatchNamesATag) {
  struct Case {
    const char* label;
    const char* header;
    bool matches;
  };
  const Case kCases[] = {
      {"the tag", "\"abc\"", true},
      {"the other form's tag", "\"abc-gzip\"", true},
      {"among others", "\"x\", \"abc\"", true},
      {"as a weak tag", "W/\"abc\"", true},
      {"any", "*", true},
      {"another tag", "\"abd\"", false},
      {"unquoted", "abc", false},
      {"none", "", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.matches,
              QORNoneMatch(RequestWith("If-None-Match", c.header), "\"abc\"", "\"abc-gzip\""));
  }
}

TEST(QORStorageCaching, AnswersAreCompressedWhenTheClientTakesIt) {
  const std::string page(4000, 'p');
  struct Case {
    const char* label;
    std::string acceptEncoding;
    std::string body;
    bool compressed;
  };
  const Case kCases[] = {
      {"gzip taken", "gzip, deflate, br", page, true},
      {"gzip refused", "gzip;q=0, br", page, false},
      {"nothing said", "", page, false},
      {"too small to gain", "gzip", std::string(1000, 'p'), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    QORHttpResponse res;
    res.SetContent(c.body, "text/html; charset=utf-8");
    res.SetHeader("Vary", "Accept");
    QORCompressAnswer(RequestWith("Accept-Encoding", c.acceptEncoding), res);
    EXPECT_EQ("Accept, Accept-Encoding", res.headers.find("Vary")->second);
    EXPECT_EQ(c.compressed ? 1u : 0u, res.headers.count("Content-Encoding"));
    EXPECT_EQ(c.body, c.compressed ? Gunzip(res.body) : res.body);
    if (c.compressed) {
      EXPECT_LT(res.body.size(), c.body.size() / 10);
    }
  }
  // Vary names Accept-Encoding once, however often the answer passes.
  QORHttpResponse twice;
  twice.SetContent(page, "text/plain");
  QORCompressAnswer(RequestWith("Accept-Encoding", "gzip"), twice);
  QORCompressAnswer(RequestWith("Accept-Encoding", "gzip"), twice);
  EXPECT_EQ("Accept-Encoding", twice.headers.find("Vary")->second);
  EXPECT_EQ(page, Gunzip(twice.body)) << "compressed once";
}

}  // namespace
