#include "xml/QORXMLDOM.h"

#include <cerrno>
#include <string>
#include <vector>

#include "QORTestSupport.h"

namespace {

class XmlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_HR(S_OK, CreateQORIXMLDOMDocumentBuilder(_builder, CLSID_XML4C_DOM));
    _keys.Append("QORDoValidation");
    _values.Append("false");
  }

  HRESULT ParseText(const std::string& xml, QORIDOMDocument_var& document) {
    return _builder->Parse(_dir.Write("doc.xml", xml).c_str(), document, _keys, _values, nullptr,
                           nullptr);
  }

  // GetLastError after a streaming parse of "xml".
  std::string ParseStreamError(const std::string& xml) {
    struct Nothing : QORIXMLStreamHandler {
      HRESULT OnElement(QORIXMLStreamElement&) override { return S_OK; }
    } nothing;
    _builder->ParseStream(_dir.Write("o.xml", xml).c_str(), nothing, _keys, _values);
    return _builder->GetLastError().ToUTF8();
  }

  QORIDOMDocument_var MustParse(const std::string& xml) {
    QORIDOMDocument_var document;
    EXPECT_HR(S_OK, ParseText(xml, document)) << _builder->GetLastError().ToUTF8();
    return document;
  }

  // The names (or, for attributes, the values) of what "xpath" selects,
  // with "$ref" bound to "ref".
  std::vector<std::string> Select(QORIDOMDocument_var& document, const char* xpath,
                                  const char* ref = nullptr) {
    std::vector<std::string> out;
    QORIXMLXPathFactory_var factory(document);
    EXPECT_TRUE(factory != nullptr);
    if (!factory) return out;
    QORIXMLXPathExpression_var expression;
    EXPECT_HR(S_OK, factory->CreateExpression(xpath, expression));
    if (!expression) return out;
    if (ref) {
      EXPECT_HR(S_OK, expression->SetVariable("ref", ref));
    }
    QORIDOMNodeList_var list;
    EXPECT_HR(S_OK, expression->EvaluateAsNodeList(list));
    if (!list) return out;
    int length = -1;
    EXPECT_HR(S_OK, list->GetLength(length));
    for (int i = 0; i < length; ++i) {
      QORIDOMNode_var node;
      EXPECT_HR(S_OK, list->Item(i, node));
      QORUnicodeString text;
      if (node->GetNodeType() == QORDOMAttributeNode) {
        node->GetNodeValue(text);
      } else {
        QORUnicodeString id;
        QORIDOMElement_var element(node);
        if (element && element->GetAttribute("n", id) == S_OK) {
          text = id;
        } else {
          node->GetNodeName(text);
        }
      }
      out.push_back(text.ToUTF8());
    }
    return out;
  }

  QORTempDir _dir;
  QORIXMLDOMDocumentBuilder_var _builder;
  QORListValQORUnicodeString _keys, _values;
};

typedef std::vector<std::string> Names;

// Logs the elements of a streaming parse ("depth name a=value ..." for the
// attributes asked for), keeps the one named "keep", and fails with "fail"
// at the element named "stop".
class ElementLog : public QORIXMLStreamHandler {
 public:
  HRESULT OnElement(QORIXMLStreamElement& element) override {
    std::string line = std::to_string(element.GetDepth()) + " " + element.GetName();
    for (const char* name : {"id", "v"}) {
      std::string value = "untouched";
      if (element.GetAttribute(name, value) == S_OK) line += std::string(" ") + name + "=" + value;
    }
    lines.push_back(line);
    if (std::string(element.GetName()) == "keep") {
      EXPECT_HR(S_OK, element.Keep(kept));
    }
    return std::string(element.GetName()) == "stop" ? fail : S_OK;
  }
  Names lines;
  QORIDOMElement_var kept;
  HRESULT fail = E_ABORT;
};

TEST_F(XmlTest, XPathMatchesComeInDocumentOrderAndLiteralsAreBoundNotPasted) {
  QORIDOMDocument_var document = MustParse(
      "<pkg>"
      "<hdr rootRefs='r&apos;1\"x'/><o id='a' n='first-a'/>"
      "<o id=\"r'1&quot;x\" n='quoted'/><o id='a' n='second-a'/><more rootRefs='late'/>"
      "</pkg>");
  ASSERT_TRUE(document != nullptr);
  EXPECT_EQ((Names{"r'1\"x", "late"}), Select(document, "//*[@rootRefs]/attribute::rootRefs"));
  EXPECT_EQ((Names{"hdr", "first-a", "quoted", "second-a", "more"}),
            Select(document, "//more | //o | //hdr"));

  struct Case {
    const char* label;
    const char* ref;
    Names expected;
  } cases[] = {
      {"two equal ids, document order", "a", {"first-a", "second-a"}},
      {"reference holding both kinds of quote", "r'1\"x", {"quoted"}},
      {"injection attempt is only a text", "a' or '1'='1", {}},
      {"several references are one text", "a a", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.expected, Select(document, "//*[@id = $ref]", c.ref));
  }
}

TEST_F(XmlTest, ExternalEntitiesAndDtdsAreNeverLoaded) {
  std::string secret = _dir.Write("secret.txt", "TOPSECRET");
  _dir.Write("ext.dtd", "<!ENTITY fromdtd 'DTDSECRET'>");
  QORIDOMDocument_var document =
      MustParse("<!DOCTYPE r SYSTEM 'ext.dtd' [<!ENTITY e SYSTEM 'file://" + secret +
                "'>]><r a='x'>&e;<u>&fromdtd;</u></r>");
  ASSERT_TRUE(document != nullptr);
  QORUnicodeString text;
  ASSERT_HR(S_OK, _builder->WriteToString(document, text, {}, {}));
  EXPECT_EQ(std::string::npos, text.ToUTF8().find("TOPSECRET")) << text.ToUTF8();
  EXPECT_EQ(std::string::npos, text.ToUTF8().find("DTDSECRET")) << text.ToUTF8();
}

// An attribute's first child is its whole text, also where the value refers
// to entities: never only the piece before the first reference.
TEST_F(XmlTest, AnAttributesFirstChildIsItsWholeText) {
  QORIDOMDocument_var document = MustParse(
      "<!DOCTYPE r [<!ENTITY e 'xy'><!ENTITY nested '&e;-&e;'>]>"
      "<r plain='p&amp;q' one='a&e;b' start='&e;b' nested='a&nested;' two='&e;&e;'/>");
  ASSERT_TRUE(document != nullptr);
  QORIDOMElement_var root;
  ASSERT_HR(S_OK, document->GetDocumentElement(root));
  QORIDOMNamedNodeMap_var attributes;
  ASSERT_HR(S_OK, root->GetAttributes(attributes));
  struct Case {
    const char* label;
    const char* attribute;
    const char* value;
    const char* written;
  } cases[] = {
      {"no entity", "plain", "p&q", "p&amp;q"},
      {"an entity in the middle", "one", "axyb", "axyb"},
      {"an entity first", "start", "xyb", "xyb"},
      {"an entity that refers to another", "nested", "axy-xy", "axy-xy"},
      {"two entities and nothing else", "two", "xyxy", "xyxy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    QORIDOMNode_var attribute, text, next;
    ASSERT_HR(S_OK, attributes->GetNamedItem(c.attribute, attribute));
    ASSERT_HR(S_OK, attribute->GetFirstChild(text));
    EXPECT_EQ(QORDOMTextNode, text->GetNodeType());
    EXPECT_HR(S_FALSE, text->GetNextSibling(next));
    QORUnicodeString value, childValue, written;
    EXPECT_HR(S_OK, attribute->GetNodeValue(value));
    EXPECT_HR(S_OK, text->GetNodeValue(childValue));
    EXPECT_HR(S_OK, _builder->WriteToString(text, written, {}, {}));
    EXPECT_EQ(c.value, value.ToUTF8());
    EXPECT_EQ(c.value, childValue.ToUTF8());
    EXPECT_EQ(c.written, written.ToUTF8());
  }
}

TEST_F(XmlTest, EntityAmplificationIsBoundedAndErrorsAreNotPrinted) {
  std::string laughs = "<!DOCTYPE r [<!ENTITY a 'aaaaaaaaaaaaaaaaaaaa'>";
  std::string previous = "a";
  for (int i = 0; i < 12; ++i) {
    std::string name = "e" + std::to_string(i);
    laughs += "<!ENTITY " + name + " '";
    for (int k = 0; k < 10; ++k) laughs += "&" + previous + ";";
    laughs += "'>";
    previous = name;
  }
  laughs += "]><r v='&" + previous + ";'>&" + previous + ";</r>";
  QORCaptureStdout capture;
  QORIDOMDocument_var document;
  HRESULT hr = ParseText(laughs, document);
  QORIDOMDocument_var broken;
  HRESULT brokenHr = ParseText("<r><unclosed></r>", broken);
  EXPECT_EQ("", capture.Take());
  EXPECT_HR(QOR_E_XML_PARSE, hr);
  EXPECT_HR(QOR_E_XML_PARSE, brokenHr);
  EXPECT_TRUE(broken == nullptr);
  EXPECT_NE("", _builder->GetLastError().ToUTF8());
}

// Manifests whose entities would expand to far more than they hold: each
// is refused by the parse, with the reason and its line, before anything
// is expanded. The file's own size is small in every row.
TEST_F(XmlTest, EntityExpansionBeyondTheBoundsIsRefused) {
  auto repeat = [](const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
  };
  const std::string kb10 = repeat("0123456789", 1000);
  const std::string kb60 = repeat("0123456789", 6000);
  std::string deep = "<!ENTITY n0 'x'>";
  for (int i = 1; i <= 45; ++i)
    deep += "<!ENTITY n" + std::to_string(i) + " '&n" + std::to_string(i - 1) + ";'>";
  struct Case {
    const char* label;
    std::string xml;
    std::string reason;  // GetLastError after the file's path
  };
  const Case kCases[] = {
      {"one attribute value referring many times to a large entity",
       "<!DOCTYPE P [<!ENTITY big '" + kb10 + "'>]>\n<P>\n<U External='" + repeat("&big;", 200) +
           "'/></P>",
       ":3: the value of attribute \"External\" grows beyond 1048576 bytes through entity "
       "references"},
      {"many attribute values, each within the bound",
       "<!DOCTYPE P [<!ENTITY e '" + kb60 + "'>]>\n<P>\n" + repeat("<R name='&e;'/>\n", 300) +
           "</P>",
       ":282: entity references add more than 16777216 bytes to the document"},
      {"references in text content",
       "<!DOCTYPE P [<!ENTITY e '" + kb60 + "'>]>\n<P>\n<Note>" + repeat("&e;", 300) +
           "</Note></P>",
       ":3: entity references add more than 16777216 bytes to the document"},
      {"nested entities",
       "<!DOCTYPE P [<!ENTITY a '" + kb10 + "'><!ENTITY b '" + repeat("&a;", 9) +
           "'>]>\n<P>\n<R name='" + repeat("&b;", 12) + "'/></P>",
       ":3: the value of attribute \"name\" grows beyond 1048576 bytes through entity "
       "references"},
      {"nested entities that the parser itself refuses",
       "<!DOCTYPE P [<!ENTITY a '" + kb10 + "'><!ENTITY b '" + repeat("&a;", 30) +
           "'><!ENTITY c '&b;&b;&b;&b;'>]>\n<P><R name='&c;'/></P>",
       ":2:16: Detected an entity reference loop"},
      {"a default attribute value in the DTD",
       "<!DOCTYPE P [<!ENTITY e '" + kb60 + "'><!ATTLIST R description CDATA '" +
           repeat("&e;", 20) + "'>]>\n<P><R/></P>",
       ": the default value of attribute \"description\" of \"R\" grows beyond 1048576 bytes "
       "through entity references"},
      {"entities nested too deep",
       "<!DOCTYPE P [" + deep + "<!ATTLIST R d CDATA '&n45;'>]>\n<P><R/></P>",
       ":1:982: Detected an entity reference loop"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    ASSERT_LT(c.xml.size(), 80u * 1024);
    QORIDOMDocument_var document;
    EXPECT_HR(QOR_E_XML_PARSE, ParseText(c.xml, document));
    EXPECT_TRUE(document == nullptr);
    EXPECT_EQ(_dir.File("doc.xml") + c.reason, _builder->GetLastError().ToUTF8());
    // The streaming read refuses it alike.
    ElementLog log;
    EXPECT_HR(QOR_E_XML_PARSE,
              _builder->ParseStream(_dir.File("doc.xml").c_str(), log, _keys, _values));
    EXPECT_EQ(_dir.File("doc.xml") + c.reason, _builder->GetLastError().ToUTF8());
  }
}

// What entities are for still works: values read with their entities,
// within the bounds however many references there are.
TEST_F(XmlTest, EntitiesWithinTheBoundsAreRead) {
  std::string many = "<!DOCTYPE P [<!ENTITY site 'KESTREL-WORKS'>]><P>";
  for (int i = 0; i < 20000; ++i) many += "<R n='&site;-" + std::to_string(i) + "'/>";
  many += "</P>";
  QORIDOMDocument_var document = MustParse(many);
  ASSERT_TRUE(document != nullptr);
  EXPECT_EQ((Names{"KESTREL-WORKS-19999"}), Select(document, "//R[last()]"));

  document = MustParse(
      "<!DOCTYPE P [<!ENTITY amp2 '&#38;#38;'><!ENTITY part 'M8 &amp2; &lt;30&gt;'>"
      "<!ENTITY big '" +
      std::string(1024 * 1024 - 10, 'x') +
      "'>]>"
      "<P><R n='&part;' big='&big;'/><Note>&part;</Note></P>");
  ASSERT_TRUE(document != nullptr);
  EXPECT_EQ((Names{"M8 & <30>"}), Select(document, "//R"));
}

// The streaming parse meets every element of the document, in document
// order, with the attributes that XPath's @name would select, and reads the
// whole file: its result is that of Parse.
TEST_F(XmlTest, ParseStreamMeetsEachElementInDocumentOrder) {
  const std::string xml =
      "<!DOCTYPE r [<!ENTITY e 'xy'><!ENTITY inner '<hidden id=\"no\"/>'>]>"
      "<r xmlns:n='urn:n' id='root'><a v='1&e;2' n:v='other'><b/>&inner;</a>"
      "<n:c id='c'/><keep id='k&amp;' v='' n:v='&e;' w='&lt;&e;&gt;'/></r>";
  std::string path = _dir.Write("doc.xml", xml);
  ElementLog log;
  ASSERT_HR(S_OK, _builder->ParseStream(path.c_str(), log, _keys, _values));
  EXPECT_EQ((Names{"0 r id=root", "1 a v=1xy2", "2 b", "1 n:c id=c", "1 keep id=k& v="}),
            log.lines);

  // The kept element, long after the parse, reads as the document's does.
  ASSERT_TRUE(log.kept != nullptr);
  QORIDOMDocument_var document = MustParse(xml);
  QORIDOMNodeList_var list;
  ASSERT_HR(S_OK, document->GetElementsByTagName("keep", list));
  QORIDOMNode_var original;
  ASSERT_HR(S_OK, list->Item(0, original));
  auto describe = [this](QORIDOMNode* element) {
    std::string out;
    QORIDOMNamedNodeMap_var attributes;
    EXPECT_HR(S_OK, element->GetAttributes(attributes));
    int length = 0;
    EXPECT_HR(S_OK, attributes->GetLength(length));
    for (int i = 0; i < length; ++i) {
      QORIDOMNode_var attribute, text;
      EXPECT_HR(S_OK, attributes->Item(i, attribute));
      QORUnicodeString name, value, written;
      attribute->GetNodeName(name);
      attribute->GetNodeValue(value);
      out += name.ToUTF8() + "=" + value.ToUTF8();
      if (attribute->GetFirstChild(text) == S_OK) {
        EXPECT_HR(S_OK, _builder->WriteToString(text, written, {}, {}));
        out += " written " + written.ToUTF8();
      }
      out += "; ";
    }
    return out;
  };
  EXPECT_EQ("id=k& written k&amp;; v=; n:v=xy written xy; w=<xy> written &lt;xy&gt;; ",
            describe(log.kept));
  EXPECT_EQ(describe(original), describe(log.kept));

  struct Case {
    const char* label;
    std::string xml;
    std::vector<const char*> keys, values;
    HRESULT hr;
    Names lines;
  } kCases[] = {
      // How many elements came before the error is the parser's business.
      {"not well formed", "<r><a/><b></r>", {}, {}, QOR_E_XML_PARSE, {}},
      {"the handler's failure stops the parse",
       "<r><stop/><after/></r>",
       {},
       {},
       E_ABORT,
       {"0 r", "1 stop"}},
      {"validation needs the whole document", "<r/>", {"QORDoValidation"}, {"true"}, E_NOTIMPL, {}},
      {"an unknown option", "<r/>", {"Other"}, {"x"}, E_INVALIDARG, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    QORListValQORUnicodeString keys, values;
    for (const char* k : c.keys) keys.Append(k);
    for (const char* v : c.values) values.Append(v);
    ElementLog seen;
    EXPECT_HR(c.hr, _builder->ParseStream(_dir.Write("o.xml", c.xml).c_str(), seen, keys, values));
    if (c.hr != QOR_E_XML_PARSE) {
      EXPECT_EQ(c.lines, seen.lines);
    }
  }
  EXPECT_EQ(_dir.File("o.xml") + ":1:15: Opening and ending tag mismatch: b line 1 and r",
            (ParseStreamError("<r><a/><b></r>")));
  ElementLog none;
  EXPECT_HR(QORResultFromErrno(ENOENT),
            _builder->ParseStream(_dir.File("absent.xml").c_str(), none, _keys, _values));
}

TEST_F(XmlTest, ParseOptionsAndFailures) {
  const std::string valid =
      "<!DOCTYPE r [<!ELEMENT r EMPTY><!ATTLIST r a CDATA #IMPLIED>]><r a='1'/>";
  const std::string invalid = "<!DOCTYPE r [<!ELEMENT r EMPTY>]><r><x/></r>";
  struct Case {
    const char* label;
    std::vector<const char*> keys, values;
    std::string xml;
    HRESULT hr;
  } cases[] = {
      {"validation off", {"QORDoValidation"}, {"false"}, invalid, S_OK},
      {"no options", {}, {}, invalid, S_OK},
      {"validation on, valid", {"QORDoValidation"}, {"true"}, valid, S_OK},
      {"validation on, invalid", {"QORDoValidation"}, {"true"}, invalid, QOR_E_XML_INVALID},
      {"validation on, no DTD", {"QORDoValidation"}, {"true"}, "<r/>", QOR_E_XML_INVALID},
      {"unknown option", {"LoadExternalDTD"}, {"true"}, "<r/>", E_INVALIDARG},
      {"bad value", {"QORDoValidation"}, {"yes"}, "<r/>", E_INVALIDARG},
      {"lists of different lengths", {"QORDoValidation"}, {}, "<r/>", E_INVALIDARG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    QORListValQORUnicodeString keys, values;
    for (const char* k : c.keys) keys.Append(k);
    for (const char* v : c.values) values.Append(v);
    QORIDOMDocument_var document;
    EXPECT_HR(c.hr, _builder->Parse(_dir.Write("o.xml", c.xml).c_str(), document, keys, values,
                                    nullptr, nullptr));
    EXPECT_EQ(SUCCEEDED(c.hr), document != nullptr);
  }
  QORIDOMDocument_var document;
  EXPECT_HR(QORResultFromErrno(ENOENT), _builder->Parse(_dir.File("absent.xml").c_str(), document,
                                                        _keys, _values, nullptr, nullptr));
  QORIXMLDOMDocumentBuilder_var other;
  EXPECT_HR(E_NOTIMPL, CreateQORIXMLDOMDocumentBuilder(other, QORCLSID{"OtherDOM"}));
}

TEST_F(XmlTest, XPathFailures) {
  QORIDOMDocument_var document = MustParse("<r><a/></r>");
  ASSERT_TRUE(document != nullptr);
  QORIXMLXPathFactory_var factory(document);
  QORIXMLXPathExpression_var expression;
  EXPECT_HR(QOR_E_XML_XPATH, factory->CreateExpression("//*[", expression));
  QORIDOMNodeList_var list;
  ASSERT_HR(S_OK, factory->CreateExpression("//*[@id = $unbound]", expression));
  EXPECT_HR(QOR_E_XML_XPATH, expression->EvaluateAsNodeList(list));
  ASSERT_HR(S_OK, factory->CreateExpression("count(//a)", expression));
  EXPECT_HR(E_INVALIDARG, expression->EvaluateAsNodeList(list));
  EXPECT_HR(E_INVALIDARG, expression->SetVariable("", "x"));
}

TEST_F(XmlTest, NodesElementsAndAttributeMaps) {
  QORIDOMElement_var root;
  {
    QORIDOMDocument_var document = MustParse(
        "<UniqueID External='a&amp;b' Other='2'><UniqueID/><x><UniqueID/></x></UniqueID>");
    ASSERT_TRUE(document != nullptr);
    ASSERT_HR(S_OK, document->GetDocumentElement(root));
  }
  // The tree outlives the document's smart pointer.
  QORIDOMNodeList_var below;
  ASSERT_HR(S_OK, root->GetElementsByTagName("UniqueID", below));
  int length = 0;
  EXPECT_HR(S_OK, below->GetLength(length));
  EXPECT_EQ(2, length);  // descendants only, not the element itself

  QORIDOMNamedNodeMap_var attributes;
  ASSERT_HR(S_OK, root->GetAttributes(attributes));
  EXPECT_HR(S_OK, attributes->GetLength(length));
  EXPECT_EQ(2, length);
  QORIDOMNode_var missing;
  EXPECT_HR(S_FALSE, attributes->GetNamedItem("Absent", missing));
  EXPECT_TRUE(missing == nullptr);

  QORIDOMNode_var external, text;
  ASSERT_HR(S_OK, attributes->GetNamedItem("External", external));
  QORUnicodeString name, value, written;
  EXPECT_HR(S_OK, external->GetNodeName(name));
  EXPECT_HR(S_OK, external->GetNodeValue(value));
  EXPECT_EQ("External", name.ToUTF8());
  EXPECT_EQ("a&b", value.ToUTF8());
  ASSERT_HR(S_OK, external->GetFirstChild(text));
  EXPECT_EQ(QORDOMTextNode, text->GetNodeType());
  EXPECT_HR(S_OK, _builder->WriteToString(text, written, {}, {}));
  EXPECT_EQ("a&amp;b", written.ToUTF8());

  QORIDOMNode_var none;
  EXPECT_HR(S_FALSE, text->GetFirstChild(none));
  EXPECT_HR(S_FALSE, root->GetNodeValue(value));
  EXPECT_HR(E_INVALIDARG, _builder->WriteToString(nullptr, written, {}, {}));
}

}  // namespace
