// The generic XML element tree camera replies are read into (ONVIF, ISAPI,
// Baichuan): every element with its namespace URI, attributes, own text and
// children, looked up by local name only, edited in place and written back.
//
//   auto root = control::ReadXml(reply_body);
//   if (!root) ...                              // not XML, or nested past kMaxXmlDepth
//   const XmlNode* uri = Descendant(*root, "Uri");
//   std::string text = uri ? uri->TrimmedText() : "";
//
// Plain values; not thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"

namespace orvane::control {

// Deeper documents are refused: no camera nests its replies this far, and
// the tree's destructor and Marshal recurse over the depth.
inline constexpr int kMaxXmlDepth = 256;

struct XmlName {
  std::string Space;  // namespace URI ("xmlns" for a prefix declaration)
  std::string Local;
};

struct XmlAttr {
  XmlName Name;
  std::string Value;
};

struct XmlNode {
  XmlName Name;
  std::vector<XmlAttr> Attrs;      // in document order
  std::string Text;                // character data directly inside, white space included
  std::vector<XmlNode> Children;   // elements, in document order

  // Lookups by local name.
  std::string Attr(std::string_view local) const;  // first such attribute's value, else empty
  const XmlNode* Child(std::string_view local) const;
  XmlNode* Child(std::string_view local);
  std::vector<const XmlNode*> ChildrenNamed(std::string_view local) const;
  std::string TrimmedText() const;
  // Edits what exists: false when there is no such attribute.
  bool SetAttr(std::string_view local, std::string value);
  void SetText(std::string text) { Text = std::move(text); }
};

// The document's root element. Namespaces come from the xmlns declarations
// of the element and its ancestors.
[[nodiscard]] Result<XmlNode> ReadXml(std::string_view document);

// The first element below `node` (never `node` itself) with that local name:
// depth-first, in document order.
const XmlNode* Descendant(const XmlNode& node, std::string_view local);
XmlNode* Descendant(XmlNode& node, std::string_view local);

// Text escaped for XML character data and attribute values: & < > " ' tab,
// newline and carriage return as references; characters outside XML's range
// and bytes that are not UTF-8 as U+FFFD.
std::string XmlEscape(std::string_view text);

// The element written back: no prefixes, namespaces only as "xmlns"
// attributes where they change from `enclosing_space`, prefixed attributes
// dropped, a leaf's trimmed text, never the short empty form.
std::string Marshal(const XmlNode& node, std::string_view enclosing_space);

}  // namespace orvane::control
