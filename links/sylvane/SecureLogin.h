// The secure login: the answer to the server's challenge, computed from the
// password, the challenge and the client constant, so the password itself
// never travels.
#pragma once

#include <array>
#include <cstdint>
#include <string>

using ClientKey = std::array<uint8_t, 40>;

// The built-in client constant.
const ClientKey& DefaultClientKey();

// The client constant from the text of a "zuvClientKey" file: 80
// hexadecimal digits in either case, white space around them ignored.
// False for anything else.
bool ParseClientKey(const std::string& text, ClientKey& key);

// The client constant in use: the file "zuvClientKey" of the configuration
// directory when it holds a usable key, else the built-in one. A file that
// is there but unusable sets `*unusable` and, with `report`, is reported
// with one console line (never its contents).
ClientKey LoadClientKey(const std::string& configDir, bool report = true, bool* unusable = nullptr);

// The 28-character Base64 response: SHA-1 of (SHA-1 of (SHA-1(password)
// followed by bytes 20 to 39 of the key)) followed by the 15 bytes decoded
// from the challenge. Challenge bytes the decoder leaves unwritten are 0.
std::string SecureLoginResponse(const std::string& password, const std::string& challenge, const ClientKey& key);
