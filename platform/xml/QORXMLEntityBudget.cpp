#include "xml/QORXMLEntityBudget.h"

#include <libxml/entities.h>
#include <libxml/hash.h>
#include <libxml/tree.h>

#include <cstdlib>
#include <cstring>

#include "system/QORUnicodeString.h"

namespace {

uint64_t SaturatingAdd(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// The code point of a character reference "&#...;" ("body" is what lies
// between "&#" and ";"), or 0 when it is not one.
unsigned long CharacterReference(const char* body, size_t length) {
  if (length == 0 || length > 10) return 0;
  std::string digits(body, length);
  int base = 10;
  if (digits[0] == 'x') {
    base = 16;
    digits.erase(0, 1);
  }
  if (digits.empty()) return 0;
  char* end = nullptr;
  unsigned long value = strtoul(digits.c_str(), &end, base);
  return *end || value > 0x10FFFF ? 0 : value;
}

uint64_t Utf8Length(unsigned long c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

std::string Text(const xmlChar* text) {
  return text ? reinterpret_cast<const char*>(text) : std::string();
}

// Replacement text as the parser keeps it: plain characters, "&#N;" and
// "&#xH;" character references, and "&name;" entity references. Calls
// "plain" for each run of plain bytes and "reference" for each reference.
template <class Plain, class CharRef, class EntityRef>
void Scan(const xmlChar* raw, Plain plain, CharRef charRef, EntityRef entityRef) {
  const char* p = reinterpret_cast<const char*>(raw);
  while (p && *p) {
    const char* amp = strchr(p, '&');
    const char* semi = amp ? strchr(amp, ';') : nullptr;
    if (!amp || !semi) {
      if (!plain(p, strlen(p))) return;
      break;
    }
    if (amp > p && !plain(p, static_cast<size_t>(amp - p))) return;
    if (amp[1] == '#') {
      if (!charRef(CharacterReference(amp + 2, static_cast<size_t>(semi - amp - 2)))) return;
    } else if (!entityRef(std::string(amp + 1, semi))) {
      return;
    }
    p = semi + 1;
  }
}

}  // namespace

QORXMLEntityBudget::QORXMLEntityBudget(uint64_t documentBytes)
    : _totalLimit(documentBytes > kMinTotalBytes ? documentBytes : kMinTotalBytes) {}

bool QORXMLEntityBudget::Fail(const std::string& why, long line) {
  if (_why.empty()) {
    _why = why;
    _line = line;
  }
  return false;
}

bool QORXMLEntityBudget::Add(uint64_t bytes, long line) {
  _added = SaturatingAdd(_added, bytes);
  if (_added <= _totalLimit) return true;
  return Fail(
      "entity references add more than " + std::to_string(_totalLimit) + " bytes to the document",
      line);
}

uint64_t QORXMLEntityBudget::TextSize(xmlDocPtr doc, const xmlChar* raw, int depth) {
  uint64_t size = 0;
  Scan(
      raw,
      [&](const char*, size_t length) {
        size = SaturatingAdd(size, length);
        return size <= kMaxValueBytes;
      },
      [&](unsigned long c) {
        size = SaturatingAdd(size, Utf8Length(c));
        return size <= kMaxValueBytes;
      },
      [&](const std::string& name) {
        uint64_t part = ReferenceSize(doc, reinterpret_cast<const xmlChar*>(name.c_str()), depth);
        size = SaturatingAdd(size, part);
        return part != kOver && size <= kMaxValueBytes;
      });
  return size;
}

uint64_t QORXMLEntityBudget::ReferenceSize(xmlDocPtr doc, const xmlChar* name, int depth) {
  xmlEntityPtr entity = doc ? xmlGetDocEntity(doc, name) : xmlGetPredefinedEntity(name);
  if (!entity) return 0;  // undeclared: reads as nothing
  if (entity->etype == XML_INTERNAL_PREDEFINED_ENTITY) return xmlStrlen(entity->content);
  if (entity->etype != XML_INTERNAL_GENERAL_ENTITY) return 0;  // external: never loaded
  return EntitySize(doc, entity, depth + 1);
}

uint64_t QORXMLEntityBudget::EntitySize(xmlDocPtr doc, xmlEntityPtr entity, int depth) {
  const std::string name = Text(entity->name);
  auto known = _sizes.find(entity);
  if (known != _sizes.end()) {
    if (known->second == kOver) Fail("entity \"" + name + "\" refers to itself", 0);
    return known->second;
  }
  if (depth > kMaxNesting) {
    Fail("entities are nested more than " + std::to_string(kMaxNesting) + " deep (at \"" + name +
             "\")",
         0);
    return kOver;
  }
  _sizes[entity] = kOver;  // while it is computed
  uint64_t size = TextSize(doc, entity->content, depth);
  if (size == kOver || !_why.empty()) return kOver;
  if (size > kMaxValueBytes) {
    Fail(
        "entity \"" + name + "\" expands to more than " + std::to_string(kMaxValueBytes) + " bytes",
        0);
    return kOver;
  }
  _sizes[entity] = size;
  return size;
}

bool QORXMLEntityBudget::CountAttributes(xmlNodePtr element, long line) {
  for (xmlAttrPtr a = element->properties; a; a = a->next) {
    xmlNodePtr first = a->children;
    if (!first || (first->type == XML_TEXT_NODE && !first->next)) continue;  // plain text
    uint64_t size = 0, added = 0;
    for (xmlNodePtr part = first; part; part = part->next) {
      if (part->type == XML_TEXT_NODE) {
        size = SaturatingAdd(size, static_cast<uint64_t>(xmlStrlen(part->content)));
      } else if (part->type == XML_ENTITY_REF_NODE) {
        uint64_t bytes = ReferenceSize(element->doc, part->name, 0);
        if (bytes == kOver) {
          _line = line;
          return false;
        }
        size = SaturatingAdd(size, bytes);
        added = SaturatingAdd(added, bytes);
      }
    }
    if (added > 0 && size > kMaxValueBytes)
      return Fail("the value of attribute \"" + Text(a->name) + "\" grows beyond " +
                      std::to_string(kMaxValueBytes) + " bytes through entity references",
                  line);
    if (!Add(added, line)) return false;
  }
  return true;
}

bool QORXMLEntityBudget::CountNode(xmlNodePtr node, long line) {
  if (!_why.empty()) return false;
  if (node->type != XML_ELEMENT_NODE && node->type != XML_ENTITY_REF_NODE) return true;
  if (line <= 0) line = xmlGetLineNo(node);
  if (node->type == XML_ELEMENT_NODE) return CountAttributes(node, line);
  uint64_t bytes = ReferenceSize(node->doc, node->name, 0);
  if (bytes == kOver) {
    _line = line;
    return false;
  }
  return Add(bytes, line);
}

bool QORXMLEntityBudget::CheckDeclarations(xmlDocPtr doc) {
  if (!_why.empty()) return false;
  if (!doc || !doc->intSubset || !doc->intSubset->attributes) return true;
  struct Context {
    QORXMLEntityBudget* budget;
    xmlDocPtr doc;
  } context = {this, doc};
  xmlHashScan(
      static_cast<xmlHashTablePtr>(doc->intSubset->attributes),
      [](void* payload, void* data, const xmlChar*) {
        auto* c = static_cast<Context*>(data);
        auto* declaration = static_cast<xmlAttributePtr>(payload);
        if (!c->budget->_why.empty() || !declaration->defaultValue ||
            !xmlStrchr(declaration->defaultValue, '&'))
          return;
        uint64_t size = c->budget->TextSize(c->doc, declaration->defaultValue, 0);
        if (size != kOver && size > kMaxValueBytes)
          c->budget->Fail("the default value of attribute \"" + Text(declaration->name) +
                              "\" of \"" + Text(declaration->elem) + "\" grows beyond " +
                              std::to_string(kMaxValueBytes) + " bytes through entity references",
                          0);
      },
      &context);
  return _why.empty();
}

bool QORXMLEntityBudget::CheckDocument(xmlDocPtr doc) {
  if (!CheckDeclarations(doc)) return false;
  // Depth first, in document order, without recursion; entity references
  // and the DTD are not entered.
  xmlNodePtr node = doc->children;
  while (node) {
    if (!CountNode(node)) return false;
    if (node->type == XML_ELEMENT_NODE && node->children) {
      node = node->children;
      continue;
    }
    while (node && !node->next) {
      node = node->parent;
      if (node && node->type == XML_DOCUMENT_NODE) node = nullptr;
    }
    if (node) node = node->next;
  }
  return true;
}

void QORXMLEntityBudget::AppendExpanded(xmlDocPtr doc, const xmlChar* raw, std::string& out) {
  Scan(
      raw,
      [&](const char* text, size_t length) {
        out.append(text, length);
        return true;
      },
      [&](unsigned long c) {
        if (c) QORAppendUTF8(static_cast<char32_t>(c), out);
        return true;
      },
      [&](const std::string& name) {
        xmlEntityPtr entity = xmlGetDocEntity(doc, reinterpret_cast<const xmlChar*>(name.c_str()));
        if (entity && entity->etype == XML_INTERNAL_PREDEFINED_ENTITY)
          out += Text(entity->content);
        else if (entity && entity->etype == XML_INTERNAL_GENERAL_ENTITY)
          AppendExpanded(doc, entity->content, out);
        return true;
      });
}

bool QORXMLEntityBudget::ExpandDefault(xmlDocPtr doc, const xmlChar* raw, std::string& out) {
  if (!_why.empty()) return false;
  if (!xmlStrchr(raw, '&')) {
    out += Text(raw);
    return true;
  }
  uint64_t size = TextSize(doc, raw, 0);
  if (size == kOver) return false;
  if (size > kMaxValueBytes)
    return Fail("a default attribute value grows beyond " + std::to_string(kMaxValueBytes) +
                    " bytes through entity references",
                0);
  if (!Add(size, 0)) return false;
  // Within the bounds, so the expansion is bounded too.
  AppendExpanded(doc, raw, out);
  return true;
}
