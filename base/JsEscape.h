#pragma once

#include <string>

// Escapes a text for a single- or double-quoted JavaScript string literal.
std::wstring JsEscape(const std::wstring& text);
