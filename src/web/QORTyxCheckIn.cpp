// Multipart file check-in: the authoring upload (part file, visualization
// file) and the derived-output upload (STEP file, optional VKZ part file).
#include <string>
#include <utility>
#include <vector>

#include "QORSystem.h"
#include "QORTyxHelper.h"
#include "QORTyxWebCommon.h"

namespace {

const char kBoundary[] = "QORTyxWebServicesHelper_FormBoundary";

// A file name as it may stand between the quotes of a part header: '"', CR
// and LF are written as %22, %0D and %0A (the form rule of RFC 7578), so that
// a name cannot end the header or start a part. Other names are unchanged.
std::string QuotedFileName(const QORUnicodeString& name) {
  std::string out;
  for (char c : name.ToUTF8()) {
    if (c == '"')
      out += "%22";
    else if (c == '\r')
      out += "%0D";
    else if (c == '\n')
      out += "%0A";
    else
      out += c;
  }
  return out;
}

std::string Delimiter(const std::string& boundary) { return "--" + boundary + "\r\n"; }

// Segments 1 to 7: the job ticket's part and the delimiter after it.
std::string TicketPart(const std::string& boundary, const QORUnicodeString& ticket) {
  return Delimiter(boundary) +
         "Content-Disposition: form-data; name=\"__fcs__jobTicket\"\r\n"
         "Content-Type: text/plain; charset=US-ASCII\r\n"
         "Content-Transfer-Encoding: 8bit\r\n"
         "\r\n" +
         ticket.ToUTF8() + "\r\n" + Delimiter(boundary);
}

// The header of a file part, up to and with its empty line.
std::string FileHeader(const char* field, const QORUnicodeString& fileName) {
  return std::string("Content-Disposition: form-data; name=\"") + field + "\"; filename=\"" +
         QuotedFileName(fileName) +
         "\"\r\n"
         "Content-Type: image/jpeg\r\n"
         "Content-Transfer-Encoding: binary\r\n"
         "\r\n";
}

std::string NextFileDelimiter(const std::string& boundary) { return "\r\n" + Delimiter(boundary); }

std::string Closing(const std::string& boundary) { return "\r\n--" + boundary + "--\r\n"; }

// The size of the file at "path", 0 when it cannot be opened.
uint64_t FileSize(const QORUnicodeString& path) {
  unsigned int descriptor = 0;
  uint64_t size = 0;
  if (SUCCEEDED(QORFOpen(path, "rb", descriptor)) && descriptor != 0) {
    QORFSize(descriptor, size);
    QORFClose(descriptor);
  }
  return size;
}

// Reads the whole file at "path" onto the end of "bytes" (after dropping
// what it held when "replace" is set). "bytes" is left as it was unless the
// file opens; a read that fails leaves what was read.
HRESULT ReadFileInto(const QORUnicodeString& path, QORBinary& bytes, bool replace) {
  unsigned int descriptor = 0;
  HRESULT hr = QORFOpen(path, "rb", descriptor);
  if (FAILED(hr) || descriptor == 0) return hr;
  if (replace) bytes.Clear();
  uint64_t size = 0;
  QORFSize(descriptor, size);
  if (size != 0) {
    size_t start = bytes.GetSize();
    bytes.Resize(start + static_cast<size_t>(size));
    uint64_t read = 0;
    hr = QORFRead(descriptor, bytes.GetData() + start, size, read);
    bytes.Resize(start + static_cast<size_t>(read));
  }
  QORFClose(descriptor);
  return hr;
}

// One piece of a body: a text, or a file's bytes (with the text that goes
// in front of them).
struct BodyPiece {
  std::string text;
  const QORUnicodeString* file = nullptr;
  const char* onFailure = nullptr;  // printed when the file cannot be read
  bool optional = false;            // an optional file goes in, with its text, only with bytes
};

BodyPiece TextPiece(std::string text) {
  BodyPiece piece;
  piece.text = std::move(text);
  return piece;
}

BodyPiece FilePiece(const QORUnicodeString& path, const char* onFailure, bool optional = false,
                    std::string text = std::string()) {
  BodyPiece piece;
  piece.text = std::move(text);
  piece.file = &path;
  piece.onFailure = onFailure;
  piece.optional = optional;
  return piece;
}

// Builds a body from its pieces in order. Files are read straight into the
// body, which is sized once beforehand, so that building a body takes its
// own size in memory and no more. A required file that cannot be read has
// its message printed, puts the body back as it was and gives the read's
// code; an optional one is left out. Returns S_OK when the body ends up
// exactly as long as the pieces appended (it was empty on entry).
HRESULT AssembleBody(QORBinary& body, const std::vector<BodyPiece>& pieces) {
  const size_t entry = body.GetSize();
  uint64_t expected = 0;
  for (const BodyPiece& piece : pieces)
    expected += piece.text.size() + (piece.file ? FileSize(*piece.file) : 0);
  body.Reserve(entry + static_cast<size_t>(expected));
  uint64_t appended = 0;
  for (const BodyPiece& piece : pieces) {
    const size_t before = body.GetSize();
    body.Append(piece.text.data(), piece.text.size());
    if (piece.file) {
      HRESULT hr = ReadFileInto(*piece.file, body, false);
      if (FAILED(hr)) {
        QORTyxWeb::PrintFailure(piece.onFailure);
        if (!piece.optional) {
          body.Resize(entry);
          return hr;
        }
        body.Resize(before);
      } else if (piece.optional && body.GetSize() == before + piece.text.size()) {
        body.Resize(before);  // an empty optional file adds nothing
      }
    }
    appended += body.GetSize() - before;
  }
  return body.GetSize() == appended ? S_OK : E_FAIL;
}

}  // namespace

HRESULT QORTyxHelper::ReadBinaryFile(const QORUnicodeString& path, QORBinary& bytes) {
  return ReadFileInto(path, bytes, true);
}

HRESULT QORTyxHelper::CreateCheckInAuthBuffer(const QORUnicodeString& ticket,
                                              const QORUnicodeString& partFile,
                                              const QORUnicodeString& visualizationFile,
                                              const QORUnicodeString& boundary, QORBinary& body) {
  const std::string& b = boundary.ToUTF8();
  return AssembleBody(
      body,
      {TextPiece(TicketPart(b, ticket) + FileHeader("file_0", QORTyxWeb::FileNameOf(partFile))),
       FilePiece(partFile, "\n QORTyxWebServicesHelper::ReadBinaryFile QORPart failed!"),
       TextPiece(NextFileDelimiter(b) +
                 FileHeader("file_1", QORTyxWeb::FileNameOf(visualizationFile))),
       FilePiece(visualizationFile, "\n QORTyxWebServicesHelper::ReadBinaryFile HVL failed!"),
       TextPiece(Closing(b))});
}

HRESULT QORTyxHelper::CreateCheckInDOBuffer(const QORUnicodeString& ticket,
                                            const QORUnicodeString& stepFile,
                                            const QORUnicodeString& vkzFile,
                                            const QORUnicodeString& boundary, QORBinary& body) {
  const std::string& b = boundary.ToUTF8();
  // The VKZ part file is optional (an empty path cannot be opened either); one
  // that opens but cannot be read whole is left out rather than sent cut short.
  return AssembleBody(
      body,
      {TextPiece(TicketPart(b, ticket) + FileHeader("file_1", QORTyxWeb::FileNameOf(stepFile))),
       FilePiece(stepFile, "\n QORTyxWebServicesHelper::ReadBinaryFile STEP failed!"),
       FilePiece(vkzFile, "\n QORTyxWebServicesHelper::ReadBinaryFile VKZ failed!", true,
                 NextFileDelimiter(b) + FileHeader("file_2", QORTyxWeb::FileNameOf(vkzFile))),
       TextPiece(Closing(b))});
}

namespace {

// Posts "body" to the check-in URL and reads the receipt. Returns S_OK with
// a non-empty receipt, else E_FAIL.
HRESULT Upload(QORHttpClient& client, const QORUnicodeString& checkInUrl,
               const QORUnicodeString& csrfToken, const QORBinary& body, bool dropBlanks,
               QORUnicodeString& receipt) {
  const uint32_t mode = QORHttpClient::kHeaderCoalesce;
  client.OpenRequest("POST", checkInUrl, QORHttpClient::kKeepConnection, nullptr);
  client.AddRequestHeaders(
      QORUnicodeString("Content-Type: multipart/form-data; boundary=") + kBoundary + "\r\n", mode);
  client.AddRequestHeaders("TLM_CSRF_TOKEN: " + csrfToken + "\r\n", mode);
  client.SendRequest(body.GetData(), body.GetSize());

  uint32_t size = 0;
  char* block = nullptr;
  HRESULT hr = E_FAIL;
  if (client.Download(size, &block) == 0) {
    receipt = block;
    receipt.ReplaceAll("\n", "");
    receipt.ReplaceAll("\r", "");
    if (dropBlanks) receipt.ReplaceAll(" ", "");
    hr = receipt.IsEmpty() ? E_FAIL : S_OK;
  }
  QORHttpClient::FreeBlock(block);
  return hr;
}

}  // namespace

HRESULT QORTyxHelper::CheckInAuthFiles(const QORUnicodeString& checkInUrl,
                                       const QORUnicodeString& ticket,
                                       const QORUnicodeString& csrfToken,
                                       const QORUnicodeString& partFile,
                                       const QORUnicodeString& visualizationFile,
                                       QORUnicodeString& receipt) {
  QORBinary body;
  HRESULT hr = CreateCheckInAuthBuffer(ticket, partFile, visualizationFile, kBoundary, body);
  if (FAILED(hr)) {
    QORTyxWeb::PrintFailure("\n QORTyxWebServicesHelper::CreateCheckInAuthBuffer failed!");
    return hr;
  }
  return Upload(_httpClient, checkInUrl, csrfToken, body, true, receipt);
}

HRESULT QORTyxHelper::CheckInDOFiles(const QORUnicodeString& checkInUrl,
                                     const QORUnicodeString& ticket,
                                     const QORUnicodeString& csrfToken,
                                     const QORUnicodeString& stepFile,
                                     const QORUnicodeString& vkzFile, QORUnicodeString& receipt) {
  QORBinary body;
  HRESULT hr = CreateCheckInDOBuffer(ticket, stepFile, vkzFile, kBoundary, body);
  if (FAILED(hr)) {
    QORTyxWeb::PrintFailure("\n QORTyxWebServicesHelper::CheckInDOFiles failed!");
    return hr;
  }
  return Upload(_httpClient, checkInUrl, csrfToken, body, false, receipt);
}
