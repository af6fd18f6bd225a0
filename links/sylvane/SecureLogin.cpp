/*
 * Computes the answer to the server's login challenge and sends it. The 40-byte client key comes
 * from a hex file in the configuration directory when that file parses, else from the built-in
 * table. SecureLoginResponse chains three SHA-1 digests over the password, the key's second half
 * and the decoded challenge. OnAuthChallenge runs this at each challenge, stores the answer as the
 * engine's session key and sends the login line that carries it.
 */
#include "links/sylvane/SecureLogin.h"

#include "app/UserConfig.h"
#include "base/Base64.h"
#include "base/Console.h"
#include "base/Files.h"
#include "base/TextHelpers.h"
#include "engine/CZuvEngine.h"
#include "links/SylvaneConnection.h"
#include "links/sylvane/Sha1.h"

#include <sys/stat.h>
#include <cstring>

namespace {

const char kClientKeyFile[] = "zuvClientKey";

// Larger files are not key files; they are refused without being read whole.
const off_t kClientKeyFileLimit = 4096;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

const ClientKey& DefaultClientKey() {
  static const ClientKey key = {
      0x7E, 0xFC, 0x22, 0x6C, 0x86, 0x23, 0x84, 0x52, 0x51, 0xEC, 0x88, 0x75, 0xA8, 0x69,
      0x74, 0xC7, 0x65, 0xBE, 0xEB, 0x2E, 0xF8, 0xAB, 0x2C, 0x9C, 0x6B, 0x67, 0xAB, 0xF5,
      0x9C, 0xC1, 0x14, 0x5A, 0x0E, 0xB3, 0xDC, 0xB0, 0x0C, 0x04, 0x03, 0xBD,
  };
  return key;
}

// Decodes into a local copy and assigns only on success, so a rejected text leaves `key`
// unchanged; the digits "a5", for example, give 10 << 4 | 5 = 0xA5.
bool ParseClientKey(const std::string& text, ClientKey& key) {
  const std::string_view digits = Trimmed(text);
  if (digits.size() != 2 * key.size()) return false;
  ClientKey parsed;
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    int high = HexValue(digits[2 * i]), low = HexValue(digits[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    parsed[i] = uint8_t(high << 4 | low);
  }
  key = parsed;
  return true;
}

ClientKey LoadClientKey(const std::string& configDir, bool report, bool* unusable) {
  if (unusable) *unusable = false;
  // The name is appended as it stands, so configDir must already end in a separator; an empty
  // configDir gives a path relative to the working directory.
  std::string path = configDir + kClientKeyFile;
  struct stat info;
  // An absent file is not an error: the built-in key is returned with *unusable left false and
  // nothing reported.
  if (stat(path.c_str(), &info) != 0) return DefaultClientKey();
  std::string text;
  ClientKey key;
  if (S_ISREG(info.st_mode) && info.st_size <= kClientKeyFileLimit && ReadWholeFile(path, text) &&
      ParseClientKey(text, key)) {
    return key;
  }
  if (unusable) *unusable = true;
  if (report) {
    ConsoleLine("The client key file " + path + " does not hold 80 hexadecimal digits; the built-in key is used");
  }
  return DefaultClientKey();
}

std::string SecureLoginResponse(const std::string& password, const std::string& challenge, const ClientKey& key) {
  uint8_t b[40];
  // Sha1 then overwrites bytes 0 to 19 with the password digest, leaving b as that digest followed
  // by key bytes 20 to 39; key bytes 0 to 19 never reach a hash.
  std::memcpy(b, key.data(), sizeof b);
  Sha1(reinterpret_cast<const uint8_t*>(password.data()), password.size(), b);  // H1 over bytes 0 to 19

  uint8_t r[35] = {};
  Sha1(b, sizeof b, r);  // H2
  // r starts zeroed, so a challenge that decodes to fewer than 15 bytes is hashed with zero bytes
  // after it.
  Base64Decode(challenge.data(), challenge.size(), r + 20, 15);

  uint8_t h3[20];
  Sha1(r, sizeof r, h3);

  char text[30] = {};
  Base64Encode(h3, sizeof h3, text, sizeof text);
  std::memset(b, 0, sizeof b);
  std::memset(r, 0, sizeof r);
  return std::string(text);
}

void SylvaneConnection::OnAuthChallenge(const std::shared_ptr<_sylcommand>& command) {
  if (command->fields.size() < 2 || !g_engine) return;
  // The file is read at every challenge, so a mended file counts at once;
  // an unusable one is reported once in the process's life.
  bool unusable = false;
  ClientKey key = LoadClientKey(g_config ? ToNarrow(g_config->configDir) : std::string(),
                                !g_engine->clientKeyFileReported, &unusable);
  if (unusable) g_engine->NoteClientKeyFileReported();
  // The session key must be stored before Send, which reads it back from g_engine.
  g_engine->SetSessionKey(ToWide(SecureLoginResponse(ToNarrow(g_engine->password), ToNarrow(command->fields[1]), key)));
  key.fill(0);
  Send(FormatText(std::wstring(L"ZUV_AUTH_SECURE;%1%;%2%;%3%;"), g_engine->userName, g_engine->sessionKey,
                  g_engine->machineId));
}
