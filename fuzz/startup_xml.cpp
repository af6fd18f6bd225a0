// The XML documents of the start-up chain on any bytes: the server
// configuration (ReadServerConfig) and the localisation document
// (LoadStrings) through the XML adapter (app/XmlNode), and the adapter's own
// operations.
#include "FuzzSupport.h"
#include "app/ConsoleType.h"
#include "app/SylvaneServer.h"
#include "base/Utf8Units.h"
#include "base/XmlNode.h"

#include <string>

namespace {

// Everything a document adds to the application goes again, so each input
// starts from the same state.
void ForgetServerConfig(CZuvApp& app) {
  for (SylvaneServer* s : app.sylvaneServers) delete s;
  app.sylvaneServers.clear();
  for (ConsoleType* t : app.consoleTypes) delete t;
  app.consoleTypes.clear();
  app.macPrefixes.clear();
}

void Walk(const XmlNode& node, int depth) {
  std::wstring value;
  node.Name();
  node.Attribute(L"id", value);
  node.Text(value);
  if (depth > 3) return;
  for (const wchar_t* name : {L"syl", L"console", L"mac", L"version", L"string", L"guistring", L"language"}) {
    const int count = node.ChildCount(name);
    const std::vector<XmlNode> children = node.Children(name);
    if (int(children.size()) != count) std::abort();
    for (const XmlNode& child : children) Walk(child, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CZuvApp& app = fuzz::App();
  // Both documents arrive as the HTTP client hands bodies over: one
  // character per byte.
  const std::wstring body = ToWide(std::string(reinterpret_cast<const char*>(data), size));

  ForgetServerConfig(app);
  g_strings = {{"ID_STATUS_UPGRADE", L"U"}, {"ID_STATUS_VERSION", L"V"}, {"ID_STATUS_VERSION2", L"W"}};
  const int counted = app.ReadServerConfig(body);
  if (counted < -1) std::abort();
  ForgetServerConfig(app);

  // LoadStrings ends the process on a document without its root element,
  // as the start must; only documents that have one are given to it.
  std::wstring text;
  if (!Utf8ToUnits(ToNarrow(body), text)) text = body;
  if (!XmlNode::ParseTop(text, L"zuvstrings").IsEmpty()) app.LoadStrings(body);

  for (const wchar_t* top : {L"config", L"zuvstrings"}) {
    XmlNode root = XmlNode::ParseTop(body, top);
    if (root.IsEmpty()) continue;
    Walk(root, 0);
    root.ToText();
  }
  return 0;
}
