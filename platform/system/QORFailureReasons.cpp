#include "system/QORFailureReasons.h"

#include <string.h>

#include <cstdint>
#include <map>
#include <string>

namespace {

// The reasons of one thread.
struct ThreadReasons {
  QORFailureReason last[QorFailureServiceCount];
  bool hasLast[QorFailureServiceCount] = {};
  QORFailureReason first;
  bool hasFirst = false;
};

class ThreadKeeper : public QORFailureReasonsBackend {
 public:
  void Record(const QORFailureReason& reason) override {
    ThreadReasons& mine = Mine();
    mine.last[reason.service] = reason;
    mine.hasLast[reason.service] = true;
    if (!mine.hasFirst) {
      mine.first = reason;
      mine.hasFirst = true;
    }
  }
  bool GetLast(QORFailureService service, QORFailureReason& reason) override {
    ThreadReasons& mine = Mine();
    if (!mine.hasLast[service]) return false;
    reason = mine.last[service];
    return true;
  }
  bool GetFirst(QORFailureReason& reason) override {
    ThreadReasons& mine = Mine();
    if (!mine.hasFirst) return false;
    reason = mine.first;
    return true;
  }
  void Forget() override { Mine() = ThreadReasons(); }

 private:
  static ThreadReasons& Mine() {
    thread_local ThreadReasons reasons;
    return reasons;
  }
};

QORFailureReasonsBackend* g_backend = nullptr;

QORFailureReasonsBackend& Backend() {
  return g_backend ? *g_backend : QORFailureReasons::ThreadBackend();
}

bool IsService(QORFailureService service) {
  return service >= QorFailureFiles && service < QorFailureServiceCount;
}

// One line: line breaks, tabs and other control characters become blanks,
// and blanks at the ends go.
std::string OneLine(const std::string& text) {
  std::string line;
  line.reserve(text.size());
  for (unsigned char c : text) line += (c < 0x20 || c == 0x7F) ? ' ' : static_cast<char>(c);
  size_t begin = line.find_first_not_of(' ');
  if (begin == std::string::npos) return std::string();
  return line.substr(begin, line.find_last_not_of(' ') + 1 - begin);
}

struct NamedCode {
  HRESULT code;
  const char* name;
};

const NamedCode kNamedCodes[] = {
#define QOR_RESULT_CODE(name, value) {name, #name},
#include "system/QORResultCodes.def"
#undef QOR_RESULT_CODE
};

// The names of the codes made from errno values (facility 7), built once.
const char* ErrnoCodeName(HRESULT code) {
  static const std::map<uint32_t, std::string>* names = [] {
    auto* table = new std::map<uint32_t, std::string>;
    for (int err = 1; err < 4096; ++err) {
      const char* name = strerrorname_np(err);
      uint32_t value = static_cast<uint32_t>(QORResultFromErrno(err));
      if (name && (value & 0xFFFF0000u) == 0x80070000u)
        table->emplace(value, std::string("E_ERRNO_") + name);
    }
    return table;
  }();
  auto found = names->find(static_cast<uint32_t>(code));
  return found == names->end() ? "" : found->second.c_str();
}

}  // namespace

void QORFailureReasons::Record(QORFailureService service, HRESULT code, const std::string& text) {
  if (SUCCEEDED(code) || !IsService(service)) return;
  QORFailureReason reason;
  reason.service = service;
  reason.code = code;
  reason.text = OneLine(text);
  Backend().Record(reason);
}

void QORFailureReasons::RecordErrno(QORFailureService service, HRESULT code,
                                    const std::string& what, int err) {
  char buffer[256];
  const char* message = strerror_r(err, buffer, sizeof buffer);
  Record(service, code, what + ": " + message);
}

bool QORFailureReasons::GetLast(QORFailureService service, QORFailureReason& reason) {
  return IsService(service) && Backend().GetLast(service, reason);
}

bool QORFailureReasons::GetFirst(QORFailureReason& reason) { return Backend().GetFirst(reason); }

void QORFailureReasons::Forget() { Backend().Forget(); }

const char* QORFailureReasons::ServiceName(QORFailureService service) {
  static const char* const kNames[QorFailureServiceCount] = {
      "files", "process", "http", "xml", "store", "batch", "navigation", "exchange", "library"};
  return IsService(service) ? kNames[service] : "";
}

QORFailureReasonsBackend* QORFailureReasons::SetBackendForTests(QORFailureReasonsBackend* backend) {
  QORFailureReasonsBackend* old = g_backend;
  g_backend = backend;
  return old;
}

QORFailureReasonsBackend& QORFailureReasons::ThreadBackend() {
  static ThreadKeeper keeper;
  return keeper;
}

const char* QORResultName(HRESULT code) {
  for (const NamedCode& named : kNamedCodes) {
    if (named.code == code) return named.name;
  }
  return ErrnoCodeName(code);
}
