// A small DOM adapter over pugixml with the operations the engine uses on its
// XML documents (localisation texts, server configuration, UPnP replies).
//
// Texts are the program's wide strings: each wide character is one code unit
// (a byte of an undecoded document, or a UTF-16 unit of a decoded one); they
// come back from the adapter unit for unit.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace pugi {
class xml_document;
class xml_node;
}  // namespace pugi

class XmlNode {
 public:
  XmlNode();
  ~XmlNode();
  XmlNode(const XmlNode&);
  XmlNode& operator=(const XmlNode&);

  // Parses `text` and returns its top element named `name`; an empty node
  // when the text is not well-formed XML or holds no such top element.
  static XmlNode ParseTop(const std::wstring& text, const std::wstring& name);
  // A new document whose top element is `name` (for building requests).
  static XmlNode NewDocument(const std::wstring& name);
  // A new document without a top element yet: its first AddChild makes it.
  static XmlNode NewEmptyDocument();

  bool IsEmpty() const;
  std::wstring Name() const;
  // Children that are elements named `name`.
  int ChildCount(const std::wstring& name) const;
  // The index-th of them. Walks from the first child on every call: a loop
  // over all children goes through Children instead.
  XmlNode Child(const std::wstring& name, int index) const;
  // All of them in document order, found in one walk over the children.
  std::vector<XmlNode> Children(const std::wstring& name) const;
  // False when the attribute is absent.
  bool Attribute(const std::wstring& name, std::wstring& value) const;
  // The element's first text (character data); false when it has none.
  bool Text(std::wstring& value) const;

  XmlNode AddChild(const std::wstring& name);
  void SetAttribute(const std::wstring& name, const std::wstring& value);
  void SetText(const std::wstring& value);
  // The element and its children as XML text (no declaration).
  std::wstring ToText() const;

  // Walking the element tree without recursion: the first child element,
  // the next sibling element and the parent element (an empty node when
  // there is none).
  XmlNode FirstChildElement() const;
  XmlNode NextSiblingElement() const;
  XmlNode Parent() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
