#pragma once

#include <string>

// Escapes a text for an HTML page, in element content and in a quoted
// attribute value alike: '&', '<', '>', '"' and '\'' become character
// references, so no text of outside origin can open a tag, end an attribute
// or start an entity.
std::wstring HtmlEscape(const std::wstring& text);
