/*
 * Wraps pugixml nodes in XmlNode values, each holding a shared pointer to its document, so any
 * node handed out keeps the whole tree alive. Wide strings go into pugixml through ToUtf8Units and
 * come back through FromUtf8Units. That pair encodes unit for unit, so even lone surrogates
 * survive the round trip. Lookups return an empty node holding pugixml's null node when nothing
 * matches.
 */
#include "base/XmlNode.h"

#include <pugixml.hpp>

#include <sstream>

namespace {

// Each wide unit goes to pugixml as its UTF-8 form (also units in the
// surrogate range, so nothing is lost) and comes back the same way. Character
// references in the document can produce code points above U+FFFF; those come
// back as a UTF-16 surrogate pair.
std::string ToUtf8Units(const std::wstring& text) {
  std::string out;
  out.reserve(text.size());
  for (wchar_t wc : text) {
    uint32_t c = static_cast<uint32_t>(wc);
    // A 32-bit wchar_t can hold more than a unit, so only the low 16 bits are kept: 0x1F600
    // becomes 0xF600.
    if (c > 0xFFFF) c &= 0xFFFF;  // units are 16 bits at most
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      // Three bytes cover every unit from 0x800 to 0xFFFF, surrogates included: 0xD83D gives ED A0
      // BD.
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::wstring FromUtf8Units(const char* text) {
  std::wstring out;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  while (*p) {
    uint32_t c = *p;
    int extra = 0;
    // The lead byte decides how many continuation bytes to gather. A stray continuation byte (0x80
    // to 0xBF) becomes a unit of its own value.
    if (c >= 0xF0 && c < 0xF8) {
      c &= 0x07;
      extra = 3;
    } else if (c >= 0xE0) {
      c &= 0x0F;
      extra = 2;
    } else if (c >= 0xC0) {
      c &= 0x1F;
      extra = 1;
    }
    ++p;
    // Gathering stops at the first byte that does not continue the sequence, so a truncated
    // sequence keeps the bits read so far. The terminating zero is never a continuation byte, so
    // the loop cannot run past it.
    for (int i = 0; i < extra && (*p & 0xC0) == 0x80; ++i, ++p) c = (c << 6) | (*p & 0x3F);
    // Code points above U+FFFF are split into a surrogate pair: U+1F600 minus 0x10000 is 0xF600,
    // giving 0xD83D then 0xDE00.
    if (c > 0xFFFF) {
      c -= 0x10000;
      out.push_back(static_cast<wchar_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<wchar_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<wchar_t>(c));
    }
  }
  return out;
}

// Line ends stay as the document wrote them: a text's carriage returns carry
// meaning for the web UI's texts.
const unsigned kParseOptions = pugi::parse_default & ~pugi::parse_eol;

}  // namespace

struct XmlNode::Impl {
  std::shared_ptr<pugi::xml_document> doc;  // keeps the tree alive
  pugi::xml_node node;
};

XmlNode::XmlNode() : impl_(new Impl) {}
XmlNode::~XmlNode() = default;
// A copy gets its own Impl sharing the same document. Assigning to the copy later never repoints
// the original.
XmlNode::XmlNode(const XmlNode& other) : impl_(new Impl(*other.impl_)) {}
XmlNode& XmlNode::operator=(const XmlNode& other) {
  *impl_ = *other.impl_;
  return *this;
}

XmlNode XmlNode::ParseTop(const std::wstring& text, const std::wstring& name) {
  XmlNode result;
  auto doc = std::make_shared<pugi::xml_document>();
  std::string bytes = ToUtf8Units(text);
  pugi::xml_parse_result parsed = doc->load_buffer(bytes.data(), bytes.size(), kParseOptions, pugi::encoding_utf8);
  if (!parsed) return result;
  // Only a direct child of the document counts; a matching element deeper in the tree is not
  // found.
  pugi::xml_node top = doc->child(ToUtf8Units(name).c_str());
  if (!top) return result;
  // The document is stored only on success, so a failed parse returns a node with neither document
  // nor node.
  result.impl_->doc = doc;
  result.impl_->node = top;
  return result;
}

XmlNode XmlNode::NewDocument(const std::wstring& name) {
  XmlNode result;
  result.impl_->doc = std::make_shared<pugi::xml_document>();
  result.impl_->node = result.impl_->doc->append_child(ToUtf8Units(name).c_str());
  return result;
}

bool XmlNode::IsEmpty() const { return !impl_->node; }

std::wstring XmlNode::Name() const { return FromUtf8Units(impl_->node.name()); }

int XmlNode::ChildCount(const std::wstring& name) const {
  int count = 0;
  std::string n = ToUtf8Units(name);
  for (pugi::xml_node c = impl_->node.child(n.c_str()); c; c = c.next_sibling(n.c_str())) ++count;
  return count;
}

XmlNode XmlNode::Child(const std::wstring& name, int index) const {
  XmlNode result;
  std::string n = ToUtf8Units(name);
  int i = 0;
  // The index counts only siblings with that name: Child(L"item", 2) is the third item element
  // even with other elements between. A negative or too-large index returns an empty node.
  for (pugi::xml_node c = impl_->node.child(n.c_str()); c; c = c.next_sibling(n.c_str()), ++i) {
    if (i == index) {
      result.impl_->doc = impl_->doc;
      result.impl_->node = c;
      break;
    }
  }
  return result;
}

std::vector<XmlNode> XmlNode::Children(const std::wstring& name) const {
  std::vector<XmlNode> result;
  std::string n = ToUtf8Units(name);
  for (pugi::xml_node c = impl_->node.child(n.c_str()); c; c = c.next_sibling(n.c_str())) {
    result.emplace_back();
    result.back().impl_->doc = impl_->doc;
    result.back().impl_->node = c;
  }
  return result;
}

bool XmlNode::Attribute(const std::wstring& name, std::wstring& value) const {
  pugi::xml_attribute a = impl_->node.attribute(ToUtf8Units(name).c_str());
  if (!a) return false;
  value = FromUtf8Units(a.value());
  return true;
}

bool XmlNode::Text(std::wstring& value) const {
  for (pugi::xml_node c = impl_->node.first_child(); c; c = c.next_sibling()) {
    // Comments and elements before the text are skipped. Only the first text or CDATA child is
    // read, so text split by a child element yields its first part.
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) {
      value = FromUtf8Units(c.value());
      return true;
    }
  }
  return false;
}

XmlNode XmlNode::AddChild(const std::wstring& name) {
  XmlNode result;
  result.impl_->doc = impl_->doc;
  result.impl_->node = impl_->node.append_child(ToUtf8Units(name).c_str());
  return result;
}

void XmlNode::SetAttribute(const std::wstring& name, const std::wstring& value) {
  pugi::xml_attribute a = impl_->node.attribute(ToUtf8Units(name).c_str());
  // An existing attribute is overwritten in place, so a name never appears twice on one element.
  if (!a) a = impl_->node.append_attribute(ToUtf8Units(name).c_str());
  a.set_value(ToUtf8Units(value).c_str());
}

void XmlNode::SetText(const std::wstring& value) { impl_->node.text().set(ToUtf8Units(value).c_str()); }

std::wstring XmlNode::ToText() const {
  std::ostringstream out;
  // Raw format adds no indentation or line breaks, so the element's text comes back as stored.
  impl_->node.print(out, "", pugi::format_raw, pugi::encoding_utf8);
  return FromUtf8Units(out.str().c_str());
}

XmlNode XmlNode::NewEmptyDocument() {
  XmlNode result;
  result.impl_->doc = std::make_shared<pugi::xml_document>();
  // The node is the document node itself, so the first AddChild makes the top element.
  result.impl_->node = *result.impl_->doc;
  return result;
}

namespace {

pugi::xml_node NextElement(pugi::xml_node node) {
  while (node && node.type() != pugi::node_element) node = node.next_sibling();
  return node;
}

}  // namespace

XmlNode XmlNode::FirstChildElement() const {
  XmlNode result;
  pugi::xml_node c = NextElement(impl_->node.first_child());
  if (c) {
    result.impl_->doc = impl_->doc;
    result.impl_->node = c;
  }
  return result;
}

XmlNode XmlNode::NextSiblingElement() const {
  XmlNode result;
  pugi::xml_node c = NextElement(impl_->node.next_sibling());
  if (c) {
    result.impl_->doc = impl_->doc;
    result.impl_->node = c;
  }
  return result;
}

XmlNode XmlNode::Parent() const {
  XmlNode result;
  pugi::xml_node p = impl_->node.parent();
  // The top element's parent is the document node, which is not an element, so its Parent is
  // empty.
  if (p && p.type() == pugi::node_element) {
    result.impl_->doc = impl_->doc;
    result.impl_->node = p;
  }
  return result;
}
