/*
 * Checks the record of why a platform call failed: Record feeds one first reason, kept until
 * Forget, and one latest reason for each service, both held apart for each thread. One test swaps
 * the built-in keeper for a double, which shows that a text is made one line before it reaches a
 * backend. The rest checks the names of the services and of the result codes, and that an errno
 * value turned into a result code does not borrow a code that stands for something else.
 */
#include "system/QORFailureReasons.h"

#include <gtest/gtest.h>

#include <string.h>

#include <cerrno>
#include <set>
#include <thread>
#include <vector>

#include "QORTestSupport.h"
#include "http/QORHttpClient.h"
#include "plm/QORPLMID.h"
#include "store/QORPLMStore.h"
#include "system/QORSystem.h"
#include "xml/QORXMLDOM.h"

namespace {

class QORFailureReasonsTest : public ::testing::Test {
 protected:
  void SetUp() override { QORFailureReasons::Forget(); }
  void TearDown() override { QORFailureReasons::Forget(); }
};

TEST_F(QORFailureReasonsTest, KeepsTheFirstSinceForgetAndTheLastOfEachService) {
  QORFailureReason reason;
  EXPECT_FALSE(QORFailureReasons::GetFirst(reason));

  QORFailureReasons::Record(QorFailureHttp, QOR_E_HTTP_CONNECT, "cannot connect to http://h/");
  QORFailureReasons::Record(QorFailureFiles, E_FAIL, "cannot open /x");
  // This replaces the last reason of the HTTP service but not the first one overall: GetFirst
  // still gives the connection text, while GetLast for HTTP gives "not a URL: /y".
  QORFailureReasons::Record(QorFailureHttp, E_INVALIDARG, "not a URL: /y");

  ASSERT_TRUE(QORFailureReasons::GetFirst(reason));
  EXPECT_EQ(QorFailureHttp, reason.service);
  EXPECT_HR(QOR_E_HTTP_CONNECT, reason.code);
  EXPECT_EQ("cannot connect to http://h/", reason.text);

  ASSERT_TRUE(QORFailureReasons::GetLast(QorFailureHttp, reason));
  EXPECT_EQ("not a URL: /y", reason.text);
  ASSERT_TRUE(QORFailureReasons::GetLast(QorFailureFiles, reason));
  EXPECT_EQ("cannot open /x", reason.text);
  // The marker text shows that a lookup without a result leaves the caller's structure alone.
  reason.text = "untouched";
  EXPECT_FALSE(QORFailureReasons::GetLast(QorFailureXml, reason));
  EXPECT_EQ("untouched", reason.text);

  // Forget has to empty the first reason and those of the services alike; a leftover in either
  // would be reported for a later, unrelated failure.
  QORFailureReasons::Forget();
  EXPECT_FALSE(QORFailureReasons::GetFirst(reason));
  EXPECT_FALSE(QORFailureReasons::GetLast(QorFailureHttp, reason));
}

TEST_F(QORFailureReasonsTest, WhatIsNotRecorded) {
  QORFailureReasons::Record(QorFailureFiles, S_OK, "a success is no failure");
  QORFailureReasons::Record(QorFailureFiles, S_FALSE, "nor is S_FALSE");
  // The services run from 0 to QorFailureServiceCount - 1, so the count itself is the first value
  // out of range. Record drops it, and GetLast answers false for it.
  QORFailureReasons::Record(QorFailureServiceCount, E_FAIL, "no such service");
  QORFailureReason reason;
  EXPECT_FALSE(QORFailureReasons::GetFirst(reason));
  EXPECT_FALSE(QORFailureReasons::GetLast(QorFailureServiceCount, reason));
}

TEST_F(QORFailureReasonsTest, ATextIsOneLine) {
  // Each control byte gives one blank and runs are not merged, so CR LF leaves two blanks. The
  // escape byte goes but the "[31m" after it stays, being ordinary text. The 0x7F behind the "c"
  // becomes a blank too, and is then trimmed with the end.
  const struct {
    const char* label;
    const char* text;
    const char* kept;
  } kCases[] = {
      {"line breaks become blanks", "first\r\nsecond\nthird", "first  second third"},
      {"tabs and other controls too", "a\tb\x1b[31mc\x7f", "a b [31mc"},
      {"blanks at the ends go", "\n  padded \r\n", "padded"},
      {"UTF-8 stays", "Schraube \xC3\x9F", "Schraube \xC3\x9F"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    // The first reason stays until Forget, so without this call each later case would read the
    // text of the first one.
    QORFailureReasons::Forget();
    QORFailureReasons::Record(QorFailureHttp, E_FAIL, c.text);
    QORFailureReason reason;
    ASSERT_TRUE(QORFailureReasons::GetFirst(reason));
    EXPECT_EQ(c.kept, reason.text);
  }
}

TEST_F(QORFailureReasonsTest, RecordErrnoAddsTheSystemsText) {
  // The error number goes in twice: once turned into the result code, once as it is, to look up
  // the system's text that follows the colon.
  QORFailureReasons::RecordErrno(QorFailureFiles, QORResultFromErrno(EACCES),
                                 "cannot create /ro/bolt.stp_out", EACCES);
  QORFailureReason reason;
  ASSERT_TRUE(QORFailureReasons::GetFirst(reason));
  EXPECT_EQ("cannot create /ro/bolt.stp_out: Permission denied", reason.text);
  EXPECT_HR(E_ACCESSDENIED, reason.code);
}

TEST_F(QORFailureReasonsTest, EachThreadHasItsOwn) {
  QORFailureReasons::Record(QorFailureStore, QOR_E_STORE, "main thread");
  // One slot for each thread, made before the threads start. Each thread writes its own string, so
  // no lock is needed as long as the vector does not grow while they run.
  std::vector<std::string> seen(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    // The index is captured by value because the loop changes it while the thread runs; the vector
    // may go by reference because the threads are joined before it dies.
    threads.emplace_back([i, &seen] {
      QORFailureReason reason;
      // A new thread that saw the reason of the main thread would leave "inherited main thread" in
      // its slot, and the comparison after the join would fail.
      if (QORFailureReasons::GetFirst(reason)) seen[i] = "inherited " + reason.text;
      // The repeats give the threads time to overlap, so that a shared record would be likely to
      // show the text of another thread.
      for (int n = 0; n < 100; ++n)
        QORFailureReasons::Record(QorFailureStore, QOR_E_STORE, "thread " + std::to_string(i));
      if (QORFailureReasons::GetLast(QorFailureStore, reason)) seen[i] += reason.text;
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ("thread " + std::to_string(i), seen[i]);
  QORFailureReason reason;
  ASSERT_TRUE(QORFailureReasons::GetFirst(reason));
  EXPECT_EQ("main thread", reason.text);
}

// A double sees every call, with the text already made one line.
class RecordingBackend : public QORFailureReasonsBackend {
 public:
  void Record(const QORFailureReason& reason) override { recorded.push_back(reason); }
  // Finds nothing; the test reads the recorded vector instead.
  bool GetLast(QORFailureService, QORFailureReason&) override { return false; }
  bool GetFirst(QORFailureReason& reason) override {
    if (recorded.empty()) return false;
    reason = recorded.front();
    return true;
  }
  // Counts the call and keeps what was recorded, so that the test can still look at it after
  // Forget has come through.
  void Forget() override { ++forgotten; }
  std::vector<QORFailureReason> recorded;
  int forgotten = 0;
};

TEST_F(QORFailureReasonsTest, TheSeamRoutesEveryCall) {
  RecordingBackend double_;
  // The call gives back the backend set before, null meaning the built-in keeper. The double is a
  // local variable, so the second call has to take it out again before the test ends.
  EXPECT_EQ(nullptr, QORFailureReasons::SetBackendForTests(&double_));
  QORFailureReasons::Record(QorFailureXml, QOR_E_XML_PARSE, "m.xml:3:7: expected '>'\n");
  QORFailureReasons::Forget();
  EXPECT_EQ(&double_, QORFailureReasons::SetBackendForTests(nullptr));

  ASSERT_EQ(1u, double_.recorded.size());
  EXPECT_EQ(QorFailureXml, double_.recorded[0].service);
  EXPECT_EQ("m.xml:3:7: expected '>'", double_.recorded[0].text);
  EXPECT_EQ(1, double_.forgotten);
  QORFailureReason reason;
  EXPECT_FALSE(QORFailureReasons::GetFirst(reason)) << "the keeper saw nothing";
}

TEST(QORFailureServiceNames, EveryServiceHasOne) {
  // Goes through the services as plain numbers, which relies on their values having no gaps.
  for (int s = 0; s < QorFailureServiceCount; ++s) {
    SCOPED_TRACE(s);
    EXPECT_STRNE("", QORFailureReasons::ServiceName(static_cast<QORFailureService>(s)));
  }
  EXPECT_STREQ("http", QORFailureReasons::ServiceName(QorFailureHttp));
  EXPECT_STREQ("", QORFailureReasons::ServiceName(QorFailureServiceCount));
}

// A system error is never given the code of another meaning: a read error
// once came back as access denied.
TEST(QORResultFromErrno, NoErrnoTakesTheCodeOfAnotherMeaning) {
  // Each code with the errno values that may give it. If EIO gave E_ACCESSDENIED, it would not be
  // found in {EACCES, EPERM} and the test would fail. The reverse is not checked here: a listed
  // errno may give another code.
  const struct {
    HRESULT code;
    std::set<int> meaning;
  } kMeanings[] = {
      {E_ACCESSDENIED, {EACCES, EPERM}},
      {E_OUTOFMEMORY, {ENOMEM}},
      {E_INVALIDARG, {EINVAL}},
      {static_cast<HRESULT>(0x80070002), {ENOENT}},
  };
  for (int err = 1; err < 4096; ++err) {
    // strerrorname_np gives null for a number that is no errno value, so the loop can run far past
    // the last one and over the gaps.
    if (!strerrorname_np(err)) continue;
    HRESULT code = QORResultFromErrno(err);
    EXPECT_TRUE(FAILED(code)) << strerrorname_np(err);
    for (const auto& m : kMeanings) {
      if (code != m.code) continue;
      EXPECT_EQ(1u, m.meaning.count(err)) << strerrorname_np(err) << " gives " << QORResultName(code);
    }
  }
}

TEST(QORResultName, NamesTheCodes) {
  const struct {
    const char* label;
    HRESULT code;
    const char* name;
  } kCases[] = {
      {"success", S_OK, "S_OK"},
      {"the general failure", E_FAIL, "E_FAIL"},
      {"an argument refused", E_INVALIDARG, "E_INVALIDARG"},
      {"not implemented", E_NOTIMPL, "E_NOTIMPL"},
      {"no access to the common space", E_UNEXPECTED, "E_UNEXPECTED"},
      {"a file not found", QORResultFromErrno(ENOENT), "E_FILE_NOT_FOUND"},
      {"access denied", QORResultFromErrno(EACCES), "E_ACCESSDENIED"},
      {"another errno value", QORResultFromErrno(ENOSPC), "E_ERRNO_ENOSPC"},
      {"a folder where a file was expected", QORResultFromErrno(EISDIR), "E_ERRNO_EISDIR"},
      {"a read error, not access denied", QORResultFromErrno(EIO), "E_ERRNO_EIO"},
      {"a bad address, not out of memory", QORResultFromErrno(EFAULT), "E_ERRNO_EFAULT"},
      {"an HTTP timeout", QOR_E_HTTP_TIMEOUT, "QOR_E_HTTP_TIMEOUT"},
      {"no connection", QOR_E_HTTP_CONNECT, "QOR_E_HTTP_CONNECT"},
      {"an object not in the store, apart from no connection", QOR_E_PLM_NOT_FOUND,
       "QOR_E_PLM_NOT_FOUND"},
      {"XML not well-formed", QOR_E_XML_PARSE, "QOR_E_XML_PARSE"},
      {"a code without a name", static_cast<HRESULT>(0x80991234), ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    // EXPECT_STREQ tells null from an empty string, so a code without a name has to give "" and
    // can be printed without a check.
    EXPECT_STREQ(c.name, QORResultName(c.code));
  }
}

}  // namespace
