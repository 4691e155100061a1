// Multipart file check-in: the authoring upload (part file, visualization
// file) and the derived-output upload (STEP file, optional VKZ part file).
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "QORTyxFingerprints.h"
#include "QORTyxHelper.h"
#include "QORTyxHelper/QORTyxResult.h"
#include "QORTyxWebCommon.h"
#include "system/QORSystem.h"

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

// A file of a body, opened once: what it gives is what it held when it was
// opened (the size seen then), and a read fails when it no longer holds that.
class BodyFile {
 public:
  BodyFile() = default;
  BodyFile(const BodyFile&) = delete;
  BodyFile& operator=(const BodyFile&) = delete;
  ~BodyFile() {
    if (_descriptor != 0) QORFClose(_descriptor);
  }

  // The open's result; a success that gives no descriptor leaves the file
  // closed, so that nothing is read from it.
  HRESULT Open(const QORUnicodeString& path) {
    HRESULT hr = QORFOpen(path, "rb", _descriptor);
    if (FAILED(hr)) _descriptor = 0;
    if (_descriptor != 0) QORFSize(_descriptor, _size);
    return hr;
  }
  bool IsOpen() const { return _descriptor != 0; }
  unsigned int Descriptor() const { return _descriptor; }
  uint64_t Size() const { return _size; }

  // Appends the file's bytes to "bytes" (nothing when it is closed). A read
  // that fails leaves what was read and gives the read's code; a file that
  // has grown or shrunk since it was opened gives QOR_E_FILE_CHANGED.
  HRESULT ReadOnto(QORBinary& bytes) {
    if (!IsOpen()) return S_OK;
    // Reading nothing at its end checks that the file still has its size.
    if (_size == 0) return QORFReadUnchanged(_descriptor, 0, nullptr, 0);
    const size_t start = bytes.GetSize();
    HRESULT hr = bytes.Reserve(start + _size);
    if (FAILED(hr)) return hr;
    bytes.Resize(start + static_cast<size_t>(_size));
    uint64_t read = 0;
    hr = QORFRead(_descriptor, bytes.GetData() + start, _size, read);
    bytes.Resize(start + static_cast<size_t>(read));
    if (FAILED(hr)) return hr;
    return QORFReadUnchanged(_descriptor, _size, nullptr, 0);
  }

 private:
  unsigned int _descriptor = 0;
  uint64_t _size = 0;
};

// Reserves "size" bytes for a body, or says why it cannot be built.
HRESULT ReserveBody(QORBinary& body, uint64_t size) {
  HRESULT hr = body.Reserve(size);
  if (FAILED(hr))
    QORFailureReasons::Record(QorFailureLibrary, hr,
                              "the check-in body would take " + std::to_string(size) +
                                  " bytes, more than this machine can hold (" +
                                  std::to_string(QORMachineMemoryBytes()) + " bytes of memory)");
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

// The pieces of the authoring body: the ticket, the part file as "file_0"
// and the visualization file as "file_1".
std::vector<BodyPiece> AuthoringPieces(const QORUnicodeString& ticket,
                                       const QORUnicodeString& partFile,
                                       const QORUnicodeString& visualizationFile,
                                       const std::string& boundary) {
  return {TextPiece(TicketPart(boundary, ticket) +
                    FileHeader("file_0", QORTyxWeb::FileNameOf(partFile))),
          FilePiece(partFile, "\n QORTyxWebServicesHelper::ReadBinaryFile QORPart failed!"),
          TextPiece(NextFileDelimiter(boundary) +
                    FileHeader("file_1", QORTyxWeb::FileNameOf(visualizationFile))),
          FilePiece(visualizationFile, "\n QORTyxWebServicesHelper::ReadBinaryFile HVL failed!"),
          TextPiece(Closing(boundary))};
}

// The pieces of the derived-output body: the ticket, the STEP file as
// "file_1" and the VKZ part file as "file_2". The VKZ part file is optional:
// an empty path is not read at all, and one that cannot be opened is left
// out (with its message); one that cannot be read is left out of a body
// built in memory, and fails an upload under way like the other files.
std::vector<BodyPiece> DerivedOutputPieces(const QORUnicodeString& ticket,
                                           const QORUnicodeString& stepFile,
                                           const QORUnicodeString& vkzFile,
                                           const std::string& boundary) {
  std::vector<BodyPiece> pieces = {
      TextPiece(TicketPart(boundary, ticket) +
                FileHeader("file_1", QORTyxWeb::FileNameOf(stepFile))),
      FilePiece(stepFile, "\n QORTyxWebServicesHelper::ReadBinaryFile STEP failed!")};
  if (!vkzFile.IsEmpty())
    pieces.push_back(FilePiece(
        vkzFile, "\n QORTyxWebServicesHelper::ReadBinaryFile VKZ failed!", true,
        NextFileDelimiter(boundary) + FileHeader("file_2", QORTyxWeb::FileNameOf(vkzFile))));
  pieces.push_back(TextPiece(Closing(boundary)));
  return pieces;
}

// The files of a body's pieces, each opened once and sized, and which
// pieces go in.
struct OpenedBody {
  explicit OpenedBody(size_t count) : files(count), included(count, true) {}
  std::vector<BodyFile> files;  // closed for a text
  std::vector<bool> included;
  uint64_t size = 0;  // the included pieces' bytes
};

// Opens the files of "pieces" in order, before anything is read or sent. A
// required file that cannot be opened has its message printed and gives the
// open's code; an optional one is left out (with its message), and so is
// one without bytes.
HRESULT OpenBody(const std::vector<BodyPiece>& pieces, OpenedBody& opened) {
  for (size_t i = 0; i < pieces.size(); ++i) {
    const BodyPiece& piece = pieces[i];
    BodyFile& file = opened.files[i];
    if (piece.file) {
      HRESULT hr = file.Open(*piece.file);
      if (FAILED(hr)) {
        QORTyxWeb::PrintFailure(piece.onFailure);
        if (!piece.optional) return hr;
      }
      opened.included[i] = !piece.optional || (file.IsOpen() && file.Size() != 0);
    }
    if (opened.included[i]) opened.size += piece.text.size() + file.Size();
  }
  return S_OK;
}

// Builds a body in memory from its pieces in order. The files are all
// opened first, so that the body is sized once for what they hold then and
// refused (E_OUTOFMEMORY) before it takes any memory when it could not be
// built; the files are then read straight into it. A required file that
// cannot be read has its message printed, puts the body back as it was and
// gives the open's or read's code; an optional one is left out. Returns S_OK
// when the body ends up exactly as long as the pieces appended (it was empty
// on entry).
HRESULT AssembleBody(QORBinary& body, const std::vector<BodyPiece>& pieces) {
  const size_t entry = body.GetSize();
  OpenedBody opened(pieces.size());
  TYX_RETURN_IF_FAILED(OpenBody(pieces, opened));
  TYX_RETURN_IF_FAILED(ReserveBody(body, entry + opened.size));

  uint64_t appended = 0;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (!opened.included[i]) continue;
    const BodyPiece& piece = pieces[i];
    const size_t before = body.GetSize();
    body.Append(piece.text.data(), piece.text.size());
    HRESULT hr = opened.files[i].ReadOnto(body);
    if (FAILED(hr)) {
      QORTyxWeb::PrintFailure(piece.onFailure);
      if (!piece.optional) {
        body.Resize(entry);
        return hr;
      }
      body.Resize(before);  // an optional file is sent whole or not at all
    }
    appended += body.GetSize() - before;
  }
  return body.GetSize() == appended ? S_OK : E_FAIL;
}

}  // namespace

HRESULT QORTyxHelper::ReadBinaryFile(const QORUnicodeString& path, QORBinary& bytes) {
  BodyFile file;
  HRESULT hr = file.Open(path);
  if (FAILED(hr) || !file.IsOpen()) return hr;
  bytes.Clear();
  HRESULT read = file.ReadOnto(bytes);
  return file.Size() == 0 ? hr : read;
}

HRESULT QORTyxHelper::CreateCheckInAuthBuffer(const QORUnicodeString& ticket,
                                              const QORUnicodeString& partFile,
                                              const QORUnicodeString& visualizationFile,
                                              const QORUnicodeString& boundary, QORBinary& body) {
  return AssembleBody(body,
                      AuthoringPieces(ticket, partFile, visualizationFile, boundary.ToUTF8()));
}

HRESULT QORTyxHelper::CreateCheckInDOBuffer(const QORUnicodeString& ticket,
                                            const QORUnicodeString& stepFile,
                                            const QORUnicodeString& vkzFile,
                                            const QORUnicodeString& boundary, QORBinary& body) {
  return AssembleBody(body, DerivedOutputPieces(ticket, stepFile, vkzFile, boundary.ToUTF8()));
}

namespace {

// Starts the fingerprints of an upload's files as its bytes begin to travel
// (nothing without "runs"); an empty path has none.
void StartFingerprints(QORTyxFingerprintRuns* runs, const QORUnicodeString& first,
                       const QORUnicodeString& second) {
  if (!runs) return;
  runs->Start(first);
  if (!second.IsEmpty()) runs->Start(second);
}

// Posts the body of "pieces" to the check-in URL and reads the receipt;
// "begun" runs just before the body is sent. The body goes out from its
// files as it is sent, byte for byte the one that AssembleBody would build,
// so that it never lies in memory whole; its files are opened (and sized)
// first, as for building it. A file that cannot be opened, or that fails
// while it is sent (it grew or shrank since it was opened), has its message
// printed and then "onFailure", and gives its code; the transfer is then
// aborted before the body is whole. Otherwise returns S_OK with a non-empty
// receipt, else E_FAIL.
HRESULT Upload(QORHttpClient& client, const QORUnicodeString& checkInUrl,
               const QORUnicodeString& csrfToken, const std::vector<BodyPiece>& pieces,
               const char* onFailure, bool dropBlanks, QORUnicodeString& receipt,
               const std::function<void()>& begun) {
  OpenedBody opened(pieces.size());
  HRESULT hr = OpenBody(pieces, opened);
  if (FAILED(hr)) {
    QORTyxWeb::PrintFailure(onFailure);
    return hr;
  }
  QORHttpBody body;
  std::vector<const BodyPiece*> pieceOf;  // by the number of the body's piece
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (!opened.included[i]) continue;
    body.AddBytes(pieces[i].text);
    pieceOf.push_back(&pieces[i]);
    if (!pieces[i].file) continue;
    body.AddFile(opened.files[i].Descriptor(), opened.files[i].Size());
    pieceOf.push_back(&pieces[i]);
  }

  const uint32_t mode = QORHttpClient::kHeaderCoalesce;
  client.OpenRequest("POST", checkInUrl, QORHttpClient::kKeepConnection, nullptr);
  client.AddRequestHeaders(
      QORUnicodeString("Content-Type: multipart/form-data; boundary=") + kBoundary + "\r\n", mode);
  client.AddRequestHeaders("TLM_CSRF_TOKEN: " + csrfToken + "\r\n", mode);
  begun();
  int failedPiece = -1;
  hr = client.SendRequest(body, failedPiece);
  if (failedPiece >= 0) {
    QORTyxWeb::PrintFailure(pieceOf[static_cast<size_t>(failedPiece)]->onFailure);
    QORTyxWeb::PrintFailure(onFailure);
    return hr;
  }

  uint32_t size = 0;
  char* block = nullptr;
  hr = E_FAIL;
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
                                       QORUnicodeString& receipt,
                                       QORTyxFingerprintRuns* fingerprints) {
  return Upload(_httpClient, checkInUrl, csrfToken,
                AuthoringPieces(ticket, partFile, visualizationFile, kBoundary),
                "\n QORTyxWebServicesHelper::CreateCheckInAuthBuffer failed!", true, receipt,
                [&] { StartFingerprints(fingerprints, partFile, visualizationFile); });
}

HRESULT QORTyxHelper::CheckInDOFiles(const QORUnicodeString& checkInUrl,
                                     const QORUnicodeString& ticket,
                                     const QORUnicodeString& csrfToken,
                                     const QORUnicodeString& stepFile,
                                     const QORUnicodeString& vkzFile, QORUnicodeString& receipt,
                                     QORTyxFingerprintRuns* fingerprints) {
  return Upload(_httpClient, checkInUrl, csrfToken,
                DerivedOutputPieces(ticket, stepFile, vkzFile, kBoundary),
                "\n QORTyxWebServicesHelper::CheckInDOFiles failed!", false, receipt,
                [&] { StartFingerprints(fingerprints, stepFile, vkzFile); });
}
