#include "app/LocalisedTexts.h"

std::map<std::string, std::wstring> g_strings;
std::map<std::string, std::wstring> g_guiStrings;
std::map<std::wstring, std::wstring> g_languages;
