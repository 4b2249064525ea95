#include "internal/control/xml.hpp"

#include <utility>

#include <pugixml.hpp>

#include "internal/base/text.hpp"

namespace orvane::control {
namespace {

// The prefix declarations in force at one element: its own, then its parent's scope.
struct Scope {
  int parent = -1;
  std::vector<std::pair<std::string, std::string>> prefixes;  // "" for the default namespace
};

std::string Resolve(const std::vector<Scope>& scopes, int scope, std::string_view prefix, bool& found) {
  for (int s = scope; s >= 0; s = scopes[static_cast<std::size_t>(s)].parent) {
    for (const auto& [p, uri] : scopes[static_cast<std::size_t>(s)].prefixes) {
      if (p == prefix) {
        found = true;
        return uri;
      }
    }
  }
  found = false;
  return "";
}

// Whether a name may begin with this byte: a letter, "_" or a byte of a
// multi-byte character (the parser is no stricter).
bool NameStart(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || u == '_' || u >= 0x80;
}

// "prefix:local"; a name whose local part would be empty or could not begin
// a name (":x", "x:", "a:.b"), or with more than one colon, has no prefix and
// stays whole, so that every name written back reads again.
std::pair<std::string_view, std::string_view> SplitName(std::string_view name) {
  const auto colon = name.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == name.size() || !NameStart(name[colon + 1]) ||
      name.find(':', colon + 1) != std::string_view::npos)
    return {"", name};
  return {name.substr(0, colon), name.substr(colon + 1)};
}

bool XmlChar(char32_t r) {
  return r == 0x9 || r == 0xA || r == 0xD || (r >= 0x20 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) ||
         (r >= 0x10000 && r <= 0x10FFFF);
}

void MarshalTo(std::string& out, const XmlNode& node, std::string_view enclosing) {
  out += '<';
  out += node.Name.Local;
  if (node.Name.Space != enclosing) out.append(" xmlns=\"").append(XmlEscape(node.Name.Space)).append("\"");
  for (const auto& a : node.Attrs) {
    if (!a.Name.Space.empty() || a.Name.Local == "xmlns") continue;
    out.append(" ").append(a.Name.Local).append("=\"").append(XmlEscape(a.Value)).append("\"");
  }
  out += '>';
  if (node.Children.empty()) {
    out += XmlEscape(TrimSpace(node.Text));
  } else {
    for (const auto& c : node.Children) MarshalTo(out, c, node.Name.Space);
  }
  out.append("</").append(node.Name.Local).append(">");
}

}  // namespace

std::string XmlNode::Attr(std::string_view local) const {
  for (const auto& a : Attrs)
    if (a.Name.Local == local) return a.Value;
  return "";
}

const XmlNode* XmlNode::Child(std::string_view local) const {
  for (const auto& c : Children)
    if (c.Name.Local == local) return &c;
  return nullptr;
}

XmlNode* XmlNode::Child(std::string_view local) {
  return const_cast<XmlNode*>(std::as_const(*this).Child(local));
}

std::vector<const XmlNode*> XmlNode::ChildrenNamed(std::string_view local) const {
  std::vector<const XmlNode*> out;
  for (const auto& c : Children)
    if (c.Name.Local == local) out.push_back(&c);
  return out;
}

std::string XmlNode::TrimmedText() const { return std::string(TrimSpace(Text)); }

bool XmlNode::SetAttr(std::string_view local, std::string value) {
  for (auto& a : Attrs) {
    if (a.Name.Local == local) {
      a.Value = std::move(value);
      return true;
    }
  }
  return false;
}

Result<XmlNode> ReadXml(std::string_view document) {
  pugi::xml_document doc;
  // White-space-only text is kept: an element's own text is as it was sent.
  const auto parsed = doc.load_buffer(document.data(), document.size(), pugi::parse_default | pugi::parse_ws_pcdata);
  if (!parsed) return Fail(std::string("XML: ") + parsed.description());
  const pugi::xml_node root = doc.document_element();
  if (!root) return Fail("XML: no root element");

  // Built without recursion: each element's children are made at once (so
  // the vector never moves them) and visited from an explicit stack.
  XmlNode out;
  std::vector<Scope> scopes;
  struct Frame {
    pugi::xml_node from;
    XmlNode* to;
    int parent_scope;
    int depth;
  };
  std::vector<Frame> stack{{root, &out, -1, 1}};
  while (!stack.empty()) {
    const Frame f = stack.back();
    stack.pop_back();
    if (f.depth > kMaxXmlDepth) return Fail("XML: elements nested too deep");
    Scope scope{.parent = f.parent_scope, .prefixes = {}};
    for (const pugi::xml_attribute a : f.from.attributes()) {
      const std::string_view name = a.name();
      if (name == "xmlns") scope.prefixes.emplace_back("", a.value());
      else if (name.starts_with("xmlns:")) scope.prefixes.emplace_back(std::string(name.substr(6)), a.value());
    }
    int my_scope = f.parent_scope;
    if (!scope.prefixes.empty()) {
      scopes.push_back(std::move(scope));
      my_scope = static_cast<int>(scopes.size()) - 1;
    }
    const auto [prefix, local] = SplitName(f.from.name());
    bool found = false;
    std::string space = Resolve(scopes, my_scope, prefix, found);
    if (!found && !prefix.empty()) space = std::string(prefix);
    f.to->Name = {std::move(space), std::string(local)};
    std::size_t attrs = 0;
    for (auto a = f.from.first_attribute(); a; a = a.next_attribute()) ++attrs;
    f.to->Attrs.reserve(attrs);
    for (const pugi::xml_attribute a : f.from.attributes()) {
      const std::string_view name = a.name();
      XmlAttr attr{.Name = {}, .Value = a.value()};
      if (name == "xmlns") {
        attr.Name = {"", "xmlns"};
      } else if (name.starts_with("xmlns:")) {
        attr.Name = {"xmlns", std::string(name.substr(6))};
      } else {
        const auto [p, l] = SplitName(name);
        std::string s;
        if (!p.empty()) {
          s = Resolve(scopes, my_scope, p, found);
          if (!found) s = std::string(p);
        }
        attr.Name = {std::move(s), std::string(l)};
      }
      f.to->Attrs.push_back(std::move(attr));
    }
    std::size_t elements = 0;
    for (const pugi::xml_node c : f.from.children()) {
      if (c.type() == pugi::node_element) ++elements;
      else if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) f.to->Text += c.value();
    }
    f.to->Children.resize(elements);
    std::size_t i = 0;
    for (const pugi::xml_node c : f.from.children()) {
      if (c.type() == pugi::node_element) stack.push_back({c, &f.to->Children[i++], my_scope, f.depth + 1});
    }
  }
  return out;
}

const XmlNode* Descendant(const XmlNode& node, std::string_view local) {
  // Depth-first in document order: the stack holds the children still to
  // visit, the next one on top.
  std::vector<const XmlNode*> stack;
  for (auto it = node.Children.rbegin(); it != node.Children.rend(); ++it) stack.push_back(&*it);
  while (!stack.empty()) {
    const XmlNode* n = stack.back();
    stack.pop_back();
    if (n->Name.Local == local) return n;
    for (auto it = n->Children.rbegin(); it != n->Children.rend(); ++it) stack.push_back(&*it);
  }
  return nullptr;
}

XmlNode* Descendant(XmlNode& node, std::string_view local) {
  return const_cast<XmlNode*>(Descendant(std::as_const(node), local));
}

std::string XmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const Rune r = DecodeRune(text);
    const std::string_view raw = text.substr(0, r.size);
    text.remove_prefix(r.size);
    switch (r.value) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      default:
        // An invalid byte decodes as U+FFFD of length 1; a real U+FFFD is 3 bytes and kept.
        if (!XmlChar(r.value) || (r.value == 0xFFFD && r.size == 1)) AppendRune(out, 0xFFFD);
        else out += raw;
    }
  }
  return out;
}

std::string Marshal(const XmlNode& node, std::string_view enclosing_space) {
  std::string out;
  MarshalTo(out, node, enclosing_space);
  return out;
}

}  // namespace orvane::control
