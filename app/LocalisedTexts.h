// The three text maps filled from the downloaded localisation document.
// Readers use operator[]: an identifier the document did not define reads as
// empty text.
#pragma once

#include <map>
#include <string>

extern std::map<std::string, std::wstring> g_strings;     // ID_* -> text
extern std::map<std::string, std::wstring> g_guiStrings;  // web UI texts
extern std::map<std::wstring, std::wstring> g_languages;  // id -> name

// The text of an identifier in g_strings; empty when the document did not
// define it. Unlike operator[] it adds nothing to the map.
std::wstring LocalisedText(const std::string& id);
