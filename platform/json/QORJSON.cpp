#include "json/QORJSON.h"

#include <nlohmann/json.hpp>

namespace JSON {

namespace {

typedef nlohmann::ordered_json Value;

// Deeper nesting is refused before parsing: dumping or walking such a value
// recurses once per level and would run out of stack.
const int kMaxDepth = 512;

bool NestingWithinLimit(const char* text) {
  int depth = 0;
  bool inString = false;
  for (const char* p = text; *p; ++p) {
    char c = *p;
    if (inString) {
      if (c == '\\' && p[1]) {
        ++p;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

std::string Dump(const Value& value) {
  return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

}  // namespace

// ---- Writer -------------------------------------------------------------------

struct JOStream::Impl {
  Value value = Value::object();
};

JOStream::JOStream() : _impl(new Impl) {}
JOStream::JOStream(const JOStream& other) : _impl(new Impl(*other._impl)) {}
JOStream& JOStream::operator=(const JOStream& other) {
  if (this != &other) *_impl = *other._impl;
  return *this;
}
JOStream::~JOStream() = default;

HRESULT JOStream::Add(const char* key, const char* value) {
  if (!key) return E_INVALIDARG;
  _impl->value[key] = value ? value : "";
  return S_OK;
}

HRESULT JOStream::Add(const char* key, const QORUnicodeString& value) {
  if (!key) return E_INVALIDARG;
  _impl->value[key] = value.ToUTF8();
  return S_OK;
}

HRESULT JOStream::Add(const char* key, const JOStream& object) {
  if (!key) return E_INVALIDARG;
  _impl->value[key] = object._impl->value;
  return S_OK;
}

HRESULT JOStream::Add(const char* key, const QORListVal<JOStream>& objects) {
  if (!key) return E_INVALIDARG;
  Value array = Value::array();
  for (const JOStream& object : objects) array.push_back(object._impl->value);
  _impl->value[key] = std::move(array);
  return S_OK;
}

HRESULT JOStream::Stringify(QORUnicodeString& text) const {
  text = QORUnicodeString(Dump(_impl->value));
  return S_OK;
}

// ---- Reader -------------------------------------------------------------------

struct JIStream::Impl {
  Value value;  // null until a successful parse

  // The member "key", or null when absent or when this is not an object.
  const Value* Member(const char* key) const {
    if (!key || !value.is_object()) return nullptr;
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
  }
};

JIStream::JIStream() : _impl(new Impl) {}
JIStream::JIStream(const JIStream& other) : _impl(new Impl(*other._impl)) {}
JIStream& JIStream::operator=(const JIStream& other) {
  if (this != &other) *_impl = *other._impl;
  return *this;
}
JIStream::~JIStream() = default;

HRESULT JIStream::Parse(const char* text, bool /*flag*/) {
  _impl->value = Value();
  if (!text || !NestingWithinLimit(text)) return E_FAIL;
  Value parsed = Value::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return E_FAIL;
  _impl->value = std::move(parsed);
  return S_OK;
}

HRESULT JIStream::ReadString(const char* key, QORUnicodeString& value) const {
  const Value* member = _impl->Member(key);
  if (!member) {
    value = QORUnicodeString();
    return S_FALSE;
  }
  if (member->is_string()) {
    value = QORUnicodeString(member->get_ref<const std::string&>());
  } else if (member->is_null()) {
    value = QORUnicodeString();
  } else {
    value = QORUnicodeString(Dump(*member));
  }
  return S_OK;
}

HRESULT JIStream::ReadObject(const char* key, JIStream& object) const {
  const Value* member = _impl->Member(key);
  if (!member || !member->is_object()) {
    object._impl->value = Value::object();
    return S_FALSE;
  }
  object._impl->value = *member;
  return S_OK;
}

HRESULT JIStream::ReadObjects(const char* key, QORListVal<JIStream>& objects) const {
  objects.RemoveAll();
  const Value* member = _impl->Member(key);
  if (!member || !member->is_array()) return S_FALSE;
  for (const Value& element : *member) {
    JIStream item;
    item._impl->value = element;
    objects.Append(item);
  }
  return S_OK;
}

}  // namespace JSON
