// Bounds on what the internal entities of an XML document may expand to.
//
// Documents are parsed without substituting entities, but a value that
// refers to one is read with the entity's replacement text in it, and an
// entity may refer to others: a few kilobytes of declarations can stand for
// gigabytes of text. A document is read only when
//
//   - no one value grows beyond kMaxValueBytes: an attribute value with the
//     entities it refers to, a default attribute value declared in the DTD,
//     or one entity's whole replacement text (what one reference in text
//     content adds), nested entities included;
//   - entities are nested at most kMaxNesting deep;
//   - all references together add no more than kMinTotalBytes, or the
//     document's own size when that is larger (each reference in an
//     attribute value or in text content counts each time it appears).
//
// The sizes are computed from the declarations, without expanding anything,
// so a refused document costs no more than its parse. External entities are
// never loaded and add nothing.
//
// Readers give the budget each node as they meet it (CountNode), or the
// whole tree at once (CheckDocument). For the libxml2-based readers of the
// platform (the XML services) and of the batch server; the header names
// libxml2's structures without including its headers.
//
// Thread safety: one budget per parse, used by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "system/QORTypes.h"

struct _xmlDoc;
struct _xmlNode;
struct _xmlEntity;

class QOR_PLATFORM_EXPORT QORXMLEntityBudget {
 public:
  static const uint64_t kMaxValueBytes = 1024 * 1024;
  static const uint64_t kMinTotalBytes = 16 * 1024 * 1024;
  static const int kMaxNesting = 40;

  // "documentBytes" is the document's own size (what the total may reach
  // when it is over kMinTotalBytes).
  explicit QORXMLEntityBudget(uint64_t documentBytes);

  // Checks the default attribute values declared in the document's internal
  // subset. Returns false (see Why) when one of them is over the bounds.
  bool CheckDeclarations(_xmlDoc* doc);
  // Counts one node as a reader meets it: an element (its attributes) or an
  // entity reference in text content; other nodes count nothing. "line" is
  // the node's line when the reader knows it (0: the node's own). Returns
  // false (see Why) once the bounds are exceeded.
  bool CountNode(_xmlNode* node, long line = 0);
  // CheckDeclarations, then CountNode for every node of the tree (entity
  // references are not entered: their entities are counted whole).
  bool CheckDocument(_xmlDoc* doc);
  // Appends to "out" the declared default value "raw" (as the parser keeps
  // it, references unexpanded) as a reader of the attribute sees it:
  // character and entity references expanded. Counts it as one use of the
  // default. Returns false (see Why, "out" as it was) when over the bounds.
  bool ExpandDefault(_xmlDoc* doc, const unsigned char* raw, std::string& out);

  // Why the document was refused ("" while it is within the bounds), and the
  // line of the node that went over (0 when none is known).
  const std::string& Why() const { return _why; }
  long Line() const { return _line; }
  // What the references counted so far add, in bytes.
  uint64_t Added() const { return _added; }

 private:
  // The size of "raw" (entity replacement text or a default value) with
  // its references expanded; sets _why and gives kOver past the bounds.
  uint64_t TextSize(_xmlDoc* doc, const unsigned char* raw, int depth);
  uint64_t EntitySize(_xmlDoc* doc, _xmlEntity* entity, int depth);
  uint64_t ReferenceSize(_xmlDoc* doc, const unsigned char* name, int depth);
  bool CountAttributes(_xmlNode* element, long line);
  bool Add(uint64_t bytes, long line);
  bool Fail(const std::string& why, long line);
  void AppendExpanded(_xmlDoc* doc, const unsigned char* raw, std::string& out);

  static const uint64_t kOver = UINT64_MAX;
  uint64_t _totalLimit;
  uint64_t _added = 0;
  std::unordered_map<_xmlEntity*, uint64_t> _sizes;  // kOver while being computed
  std::string _why;
  long _line = 0;
};
