// The service's command line: each option's value read into its setting,
// and the words that are refused, with what is said.
#include "QORStorageOptions.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

bool Parse(std::vector<std::string> words, QORStorageOptions& options, std::string& error) {
  words.insert(words.begin(), "qor-storage-service");
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(&word[0]);
  return QORParseStorageOptions(static_cast<int>(argv.size()), argv.data(), options, error);
}

TEST(StorageOptions, EachValueGoesToItsSetting) {
  using Check = std::function<bool(const QORStorageOptions&)>;
  const struct {
    const char* label;
    std::vector<std::string> words;
    Check holds;
  } kCases[] = {
      {"port", {"--port", "8443"}, [](const QORStorageOptions& o) { return o.port == 8443; }},
      {"paths, an empty one left to its default",
       {"--store", "/srv/qor/plm.db", "--files", ""},
       [](const QORStorageOptions& o) { return o.store == "/srv/qor/plm.db" && o.files.empty(); }},
      {"TLS",
       {"--tls-cert", "c.pem", "--tls-key", "k.pem"},
       [](const QORStorageOptions& o) { return o.tlsCert == "c.pem" && o.tlsKey == "k.pem"; }},
      {"environments in their order",
       {"--environment", "{\"id\":\"T1\"}", "--environment", "{\"id\":\"T2\"}"},
       [](const QORStorageOptions& o) {
         return o.environments == std::vector<std::string>{"{\"id\":\"T1\"}", "{\"id\":\"T2\"}"};
       }},
      {"sizes past 32 bits",
       {"--max-body", "8589934592", "--body-min-rate", "0"},
       [](const QORStorageOptions& o) { return o.maxBody == 8589934592ull && o.bodyMinRate == 0; }},
      {"timeouts in seconds kept as milliseconds",
       {"--head-timeout", "3", "--body-timeout", "45"},
       [](const QORStorageOptions& o) {
         return o.headTimeoutMs == 3000 && o.bodyTimeoutMs == 45000;
       }},
      {"token bounds",
       {"--max-tokens", "20", "--max-context-tokens", "5", "--token-life", "60"},
       [](const QORStorageOptions& o) {
         return o.maxTokens == 20 && o.maxContextTokens == 5 && o.tokenLife == 60;
       }},
      {"lifetimes and sweeps",
       {"--ticket-life", "90", "--sweep-interval", "2"},
       [](const QORStorageOptions& o) { return o.ticketLife == 90 && o.sweepInterval == 2; }},
      {"threads and connections",
       {"--threads", "2", "--max-connections", "7"},
       [](const QORStorageOptions& o) { return o.threads == 2 && o.maxConnections == 7; }},
      {"flags",
       {"--chunked", "--deny-common-space"},
       [](const QORStorageOptions& o) { return o.chunked && o.denyCommonSpace; }},
      {"fixed answers, the body after the second comma",
       {"--answer", "/resources/v1/application/CSRF/,503,{\"a\",1}", "--answer", "*,418"},
       [](const QORStorageOptions& o) {
         return o.answers.at("/resources/v1/application/CSRF/").status == 503 &&
                o.answers.at("/resources/v1/application/CSRF/").body == "{\"a\",1}" &&
                o.answers.at("*").status == 418 && o.answers.at("*").body.empty();
       }},
      {"faults by path",
       {"--hang", "/fcs/checkin", "--cut", "*", "--delay", "250"},
       [](const QORStorageOptions& o) {
         return o.hang.count("/fcs/checkin") && o.cut.count("*") && o.delayMs == 250;
       }},
      {"the pages' folders",
       {"--pages", "/opt/pages", "--three", "/opt/three"},
       [](const QORStorageOptions& o) {
         return o.pages == "/opt/pages" && o.three == "/opt/three";
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    QORStorageOptions options;
    std::string error;
    EXPECT_TRUE(Parse(c.words, options, error)) << error;
    EXPECT_EQ("", error);
    EXPECT_TRUE(c.holds(options));
  }
}

TEST(StorageOptions, RefusalsSayWhichWordAndWhy) {
  const struct {
    const char* label;
    std::vector<std::string> words;
    const char* error;
  } kCases[] = {
      {"help", {"--port", "1", "--help"}, ""},
      {"short help", {"-h"}, ""},
      {"an unknown option", {"--ports", "1"}, "unknown option --ports"},
      {"no value", {"--store"}, "--store needs a value"},
      {"a port out of range", {"--port", "65536"}, "bad value for --port: 65536"},
      {"a number with more after it", {"--threads", "8x"}, "bad value for --threads: 8x"},
      {"too few threads", {"--threads", "1"}, "bad value for --threads: 1"},
      {"a negative size", {"--max-json", "-1"}, "bad value for --max-json: -1"},
      {"a zero timeout", {"--head-timeout", "0"}, "bad value for --head-timeout: 0"},
      {"an empty address", {"--bind", ""}, "bad value for --bind: "},
      {"an empty three.js folder", {"--three", ""}, "bad value for --three: "},
      {"an answer without a status", {"--answer", "/x"}, "bad value for --answer: /x"},
      {"an answer without a path", {"--answer", ",500"}, "bad value for --answer: ,500"},
      {"an answer of no HTTP status", {"--answer", "/x,99,{}"}, "bad value for --answer: /x,99,{}"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    QORStorageOptions options;
    std::string error = "not cleared";
    EXPECT_FALSE(Parse(c.words, options, error));
    EXPECT_EQ(c.error, error);
  }
}

}  // namespace
