// Multipart file check-in: the authoring upload (part file, visualization
// file) and the derived-output upload (STEP file, optional VKZ part file).
#include <string>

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

// Appends the pieces to "body" in order and checks that the body ends up
// exactly as long as they are together (it was empty on entry).
HRESULT Assemble(QORBinary& body, const std::vector<std::pair<const void*, size_t>>& pieces) {
  size_t total = 0;
  for (const auto& piece : pieces) total += piece.second;
  body.Reserve(body.GetSize() + total);
  for (const auto& piece : pieces) body.Append(piece.first, piece.second);
  return body.GetSize() == total ? S_OK : E_FAIL;
}

}  // namespace

HRESULT QORTyxHelper::ReadBinaryFile(const QORUnicodeString& path, QORBinary& bytes) {
  unsigned int descriptor = 0;
  HRESULT hr = QORFOpen(path, "rb", descriptor);
  if (FAILED(hr) || descriptor == 0) return hr;
  uint64_t size = 0;
  QORFSize(descriptor, size);
  // The file is read straight into the buffer: one copy of it in memory.
  bytes.Resize(static_cast<size_t>(size));
  if (size != 0) {
    uint64_t read = 0;
    hr = QORFRead(descriptor, bytes.GetData(), size, read);
    bytes.Resize(static_cast<size_t>(read));
  }
  QORFClose(descriptor);
  return hr;
}

HRESULT QORTyxHelper::CreateCheckInAuthBuffer(const QORUnicodeString& ticket,
                                              const QORUnicodeString& partFile,
                                              const QORUnicodeString& visualizationFile,
                                              const QORUnicodeString& boundary, QORBinary& body) {
  QORUnicodeString name0 = QORTyxWeb::FileNameOf(partFile);
  QORUnicodeString name1 = QORTyxWeb::FileNameOf(visualizationFile);
  QORBinary data0;
  HRESULT hr = ReadBinaryFile(partFile, data0);
  if (FAILED(hr)) {
    QORTyxWeb::PrintFailure("\n QORTyxWebServicesHelper::ReadBinaryFile QORPart failed!");
    return hr;
  }
  QORBinary data1;
  hr = ReadBinaryFile(visualizationFile, data1);
  if (FAILED(hr)) {
    QORTyxWeb::PrintFailure("\n QORTyxWebServicesHelper::ReadBinaryFile HVL failed!");
    return hr;
  }
  const std::string& b = boundary.ToUTF8();
  std::string head = TicketPart(b, ticket) + FileHeader("file_0", name0);
  std::string middle = NextFileDelimiter(b) + FileHeader("file_1", name1);
  std::string closing = Closing(b);
  return Assemble(body, {{head.data(), head.size()},
                         {data0.GetData(), data0.GetSize()},
                         {middle.data(), middle.size()},
                         {data1.GetData(), data1.GetSize()},
                         {closing.data(), closing.size()}});
}

HRESULT QORTyxHelper::CreateCheckInDOBuffer(const QORUnicodeString& ticket,
                                            const QORUnicodeString& stepFile,
                                            const QORUnicodeString& vkzFile,
                                            const QORUnicodeString& boundary, QORBinary& body) {
  QORUnicodeString name1 = QORTyxWeb::FileNameOf(stepFile);
  QORUnicodeString name2 = QORTyxWeb::FileNameOf(vkzFile);
  QORBinary data1;
  HRESULT hr = ReadBinaryFile(stepFile, data1);
  if (FAILED(hr)) {
    QORTyxWeb::PrintFailure("\n QORTyxWebServicesHelper::ReadBinaryFile STEP failed!");
    return hr;
  }
  // The VKZ part file is optional (an empty path cannot be opened either). One
  // that opens but cannot be read whole is left out rather than sent cut short.
  QORBinary data2;
  if (FAILED(ReadBinaryFile(vkzFile, data2))) {
    QORTyxWeb::PrintFailure("\n QORTyxWebServicesHelper::ReadBinaryFile VKZ failed!");
    data2.Clear();
  }
  const std::string& b = boundary.ToUTF8();
  std::string head = TicketPart(b, ticket) + FileHeader("file_1", name1);
  std::string closing = Closing(b);
  std::vector<std::pair<const void*, size_t>> pieces = {{head.data(), head.size()},
                                                        {data1.GetData(), data1.GetSize()}};
  std::string middle;
  if (!data2.IsEmpty()) {
    middle = NextFileDelimiter(b) + FileHeader("file_2", name2);
    pieces.push_back({middle.data(), middle.size()});
    pieces.push_back({data2.GetData(), data2.GetSize()});
  }
  pieces.push_back({closing.data(), closing.size()});
  return Assemble(body, pieces);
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
