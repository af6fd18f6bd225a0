/*
 * Holds the three localisation maps and a lookup that reads g_strings without inserting missing
 * identifiers.
 */
#include "app/LocalisedTexts.h"

std::map<std::string, std::wstring> g_strings;
std::map<std::string, std::wstring> g_guiStrings;
std::map<std::wstring, std::wstring> g_languages;

std::wstring LocalisedText(const std::string& id) {
  auto it = g_strings.find(id);
  return it == g_strings.end() ? std::wstring() : it->second;
}
