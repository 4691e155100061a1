// The multipart bodies of the two uploads and the reading of their files.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "QORTestSupport.h"
#include "QORTyxHelperTestAccess.h"
#include "system/QORBinary.h"

namespace {

const char kB[] = "QORTyxWebServicesHelper_FormBoundary";

std::string Text(const QORBinary& body) {
  return std::string(reinterpret_cast<const char*>(body.GetData()), body.GetSize());
}

std::string TicketPart(const std::string& ticket) {
  return std::string("--") + kB + "\r\n" +
         "Content-Disposition: form-data; name=\"__fcs__jobTicket\"\r\n"
         "Content-Type: text/plain; charset=US-ASCII\r\n"
         "Content-Transfer-Encoding: 8bit\r\n"
         "\r\n" +
         ticket + "\r\n";
}

std::string FilePart(const char* field, const std::string& name, const std::string& data) {
  return std::string("--") + kB + "\r\n" + "Content-Disposition: form-data; name=\"" + field +
         "\"; filename=\"" + name + "\"\r\n" +
         "Content-Type: image/jpeg\r\n"
         "Content-Transfer-Encoding: binary\r\n"
         "\r\n" +
         data + "\r\n";
}

std::string Closing() { return std::string("--") + kB + "--\r\n"; }

class QORTyxCheckInBody : public ::testing::Test {
 protected:
  QORTempDir dir;
  QORTyxHelper helper;
  QORTyxHelperTestAccess access{helper};
};

TEST_F(QORTyxCheckInBody, AuthoringBodyIsExactlyTheFramedParts) {
  // Ticket of 10 characters, names of 8 and 9, files of 100 and 200 bytes.
  std::string d0(100, '\0'), d1(200, '\xff');
  for (size_t i = 0; i < d0.size(); ++i) d0[i] = static_cast<char>(i);
  std::string part = dir.Write("bolt.prt", d0);
  std::string hvl = dir.Write("bolt1.hvl", d1);
  QORBinary body;
  EXPECT_HR(S_OK, access.CreateCheckInAuthBuffer("TICKET-123", part, hvl, kB, body));
  EXPECT_EQ(877u, body.GetSize());
  EXPECT_EQ(TicketPart("TICKET-123") + FilePart("file_0", "bolt.prt", d0) +
                FilePart("file_1", "bolt1.hvl", d1) + Closing(),
            Text(body));
}

TEST_F(QORTyxCheckInBody, DerivedOutputBodyWithAndWithoutTheVkzSection) {
  std::string step = dir.Write("bolt.stp", "ISO-10303-21;");
  std::string vkz = dir.Write("bolt.vkzprt", "vkz bytes");
  struct Case {
    const char* label;
    std::string vkzPath;
    std::string expected;
    const char* printed;
  };
  const Case kCases[] = {
      {"with the VKZ part file", vkz,
       TicketPart("T") + FilePart("file_1", "bolt.stp", "ISO-10303-21;") +
           FilePart("file_2", "bolt.vkzprt", "vkz bytes") + Closing(),
       ""},
      {"empty VKZ path: nothing is read for it", "",
       TicketPart("T") + FilePart("file_1", "bolt.stp", "ISO-10303-21;") + Closing(), ""},
      {"missing VKZ part file", dir.File("none.vkzprt"),
       TicketPart("T") + FilePart("file_1", "bolt.stp", "ISO-10303-21;") + Closing(),
       "\n QORTyxWebServicesHelper::ReadBinaryFile VKZ failed!"},
      // A folder opens but cannot be read: it is left out, not sent cut short.
      {"VKZ that opens but cannot be read", dir.path(),
       TicketPart("T") + FilePart("file_1", "bolt.stp", "ISO-10303-21;") + Closing(),
       "\n QORTyxWebServicesHelper::ReadBinaryFile VKZ failed!"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    QORBinary body;
    QORCaptureStdout capture;
    HRESULT hr = access.CreateCheckInDOBuffer("T", step, c.vkzPath, kB, body);
    EXPECT_EQ(c.printed, capture.Take());
    EXPECT_HR(S_OK, hr);
    EXPECT_EQ(c.expected, Text(body));
  }
  QORBinary both, stepOnly;
  access.CreateCheckInDOBuffer("T", step, vkz, kB, both);
  EXPECT_EQ(550u + 1 + 8 + 11 + 13 + 9, both.GetSize());
  QORCaptureStdout quiet;
  access.CreateCheckInDOBuffer("T", step, "", kB, stepOnly);
  EXPECT_EQ(385u + 1 + 8 + 13, stepOnly.GetSize());
}

TEST_F(QORTyxCheckInBody, ZeroByteFileGivesAnEmptySection) {
  std::string part = dir.Write("empty.prt", "");
  std::string hvl = dir.Write("v.hvl", "v");
  QORBinary body;
  EXPECT_HR(S_OK, access.CreateCheckInAuthBuffer("T", part, hvl, kB, body));
  EXPECT_EQ(TicketPart("T") + FilePart("file_0", "empty.prt", "") + FilePart("file_1", "v.hvl", "v") +
                Closing(),
            Text(body));
}

TEST_F(QORTyxCheckInBody, NonAsciiTextIsCountedInBytes) {
  // Names and tickets go as UTF-8; nothing is cut at the character count.
  std::string part = dir.Write("schraube-\xc3\xa4.prt", "p");
  std::string hvl = dir.Write("\xe2\x82\xac.hvl", "h");
  QORBinary body;
  EXPECT_HR(S_OK, access.CreateCheckInAuthBuffer("t\xc3\xa9", part, hvl, kB, body));
  EXPECT_EQ(TicketPart("t\xc3\xa9") + FilePart("file_0", "schraube-\xc3\xa4.prt", "p") +
                FilePart("file_1", "\xe2\x82\xac.hvl", "h") + Closing(),
            Text(body));
}

TEST_F(QORTyxCheckInBody, QuotesAndLineBreaksInAFileNameCannotForgeAHeader) {
  std::string part = dir.Write("a\"b\r\nX: y.prt", "p");
  std::string hvl = dir.Write("v.hvl", "h");
  QORBinary body;
  EXPECT_HR(S_OK, access.CreateCheckInAuthBuffer("T", part, hvl, kB, body));
  EXPECT_EQ(TicketPart("T") + FilePart("file_0", "a%22b%0D%0AX: y.prt", "p") +
                FilePart("file_1", "v.hvl", "h") + Closing(),
            Text(body));
}

TEST_F(QORTyxCheckInBody, BuilderAppendsToAFilledBodyAndFails) {
  std::string part = dir.Write("p.prt", "p");
  std::string hvl = dir.Write("v.hvl", "h");
  std::string step = dir.Write("s.stp", "s");
  QORBinary auth("x", 1), derived("x", 1);
  EXPECT_HR(E_FAIL, access.CreateCheckInAuthBuffer("T", part, hvl, kB, auth));
  EXPECT_EQ('x', auth.GetData()[0]);
  EXPECT_GT(auth.GetSize(), 1u);
  EXPECT_HR(E_FAIL, access.CreateCheckInDOBuffer("T", step, step, kB, derived));
}

TEST_F(QORTyxCheckInBody, UnreadableFilesPrintAndReturnTheReadCode) {
  std::string good = dir.Write("good.bin", "g");
  std::string missing = dir.File("missing.bin");
  std::string fifo = dir.File("part.fifo"), zero = dir.File("zero.hvl");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  ASSERT_EQ(0, symlink("/dev/zero", zero.c_str()));
  std::string huge = QORWriteFileLargerThanMemory(dir, "huge.stp");
  ASSERT_NE("", huge);
  const HRESULT kNotFound = static_cast<HRESULT>(0x80070002);
  struct Case {
    const char* label;
    bool authoring;
    std::string first, second;
    const char* printed;
    HRESULT hr;
  };
  // Neither a FIFO (whose open would wait for a writer) nor a device (which
  // never ends) is read; a body too large to build is refused before any
  // memory is taken for it.
  const Case kCases[] = {
      {"part file", true, missing, good,
       "\n QORTyxWebServicesHelper::ReadBinaryFile QORPart failed!", kNotFound},
      {"visualization file", true, good, missing,
       "\n QORTyxWebServicesHelper::ReadBinaryFile HVL failed!", kNotFound},
      {"STEP file", false, missing, good, "\n QORTyxWebServicesHelper::ReadBinaryFile STEP failed!",
       kNotFound},
      {"part file that is a FIFO", true, fifo, good,
       "\n QORTyxWebServicesHelper::ReadBinaryFile QORPart failed!", E_INVALIDARG},
      {"visualization file linked to /dev/zero", true, good, zero,
       "\n QORTyxWebServicesHelper::ReadBinaryFile HVL failed!", E_INVALIDARG},
      {"STEP file larger than memory", false, huge, good, "", E_OUTOFMEMORY},
      {"VKZ part file larger than memory", false, good, huge, "", E_OUTOFMEMORY},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    QORBinary body;
    QORCaptureStdout capture;
    HRESULT hr = c.authoring ? access.CreateCheckInAuthBuffer("T", c.first, c.second, kB, body)
                             : access.CreateCheckInDOBuffer("T", c.first, c.second, kB, body);
    EXPECT_EQ(c.printed, capture.Take());
    EXPECT_HR(c.hr, hr);
    EXPECT_EQ(0u, body.GetSize());
  }
}

TEST_F(QORTyxCheckInBody, OptionalVkzThatIsNoRegularFileIsLeftOut) {
  std::string step = dir.Write("bolt.stp", "ISO-10303-21;");
  std::string fifo = dir.File("bolt.vkzprt");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  QORBinary body;
  QORCaptureStdout capture;
  EXPECT_HR(S_OK, access.CreateCheckInDOBuffer("T", step, fifo, kB, body));
  EXPECT_EQ("\n QORTyxWebServicesHelper::ReadBinaryFile VKZ failed!", capture.Take());
  EXPECT_EQ(TicketPart("T") + FilePart("file_1", "bolt.stp", "ISO-10303-21;") + Closing(),
            Text(body));
}

TEST_F(QORTyxCheckInBody, ReadBinaryFileReplacesTheBufferOnlyOnceOpen) {
  std::string data(70000, 'z');
  data[0] = '\0';
  QORBinary bytes("old", 3);
  EXPECT_HR(static_cast<HRESULT>(0x80070002), access.ReadBinaryFile(dir.File("none"), bytes));
  EXPECT_EQ("old", Text(bytes));
  EXPECT_HR(S_OK, access.ReadBinaryFile(dir.Write("f.bin", data), bytes));
  EXPECT_EQ(data, Text(bytes));
  EXPECT_HR(S_OK, access.ReadBinaryFile(dir.Write("e.bin", ""), bytes));
  EXPECT_EQ(0u, bytes.GetSize());
  bytes.Assign("old", 3);
  std::string huge = QORWriteFileLargerThanMemory(dir, "huge.bin");
  ASSERT_NE("", huge);
  EXPECT_HR(E_OUTOFMEMORY, access.ReadBinaryFile(huge, bytes));
  EXPECT_EQ(0u, bytes.GetSize());
}

}  // namespace
