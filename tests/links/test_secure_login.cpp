// SHA-1 against the published test vectors, chunked updates against one-shot
// digests, the client constant's file forms, and the properties of the
// secure-login response. The response itself is checked against an
// independent computation in test_secure_login.py.

#include "engine/EngineFixture.h"
#include "lab/LabSupport.h"
#include "links/sylvane/SecureLogin.h"
#include "links/sylvane/Sha1.h"

#include <gmock/gmock.h>

#include <fstream>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string HexDigest(const std::string& message) {
  uint8_t digest[20];
  Sha1(reinterpret_cast<const uint8_t*>(message.data()), message.size(), digest);
  return lab::Hex(digest, sizeof digest);
}

TEST(Sha1, PublishedVectors) {
  EXPECT_EQ(HexDigest(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(HexDigest("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(HexDigest("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  EXPECT_EQ(HexDigest(std::string(1000000, 'a')), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

TEST(Sha1, ChunkedUpdatesEqualOneShot) {
  std::string message;
  for (int i = 0; i < 300; ++i) message.push_back(char(i * 7 + 3));
  uint8_t whole[20];
  Sha1(reinterpret_cast<const uint8_t*>(message.data()), message.size(), whole);
  // Every split into two pieces, and pieces of every size from 1 to 130
  // (across the 64-byte blocks and the 56-byte padding edge).
  for (size_t cut = 0; cut <= message.size(); ++cut) {
    Sha1Context context;
    Sha1Init(&context);
    Sha1Update(&context, reinterpret_cast<const uint8_t*>(message.data()), cut);
    Sha1Update(&context, reinterpret_cast<const uint8_t*>(message.data()) + cut, message.size() - cut);
    uint8_t digest[20];
    Sha1Final(digest, &context);
    ASSERT_EQ(std::memcmp(digest, whole, 20), 0) << "split at " << cut;
  }
  for (size_t piece = 1; piece <= 130; ++piece) {
    Sha1Context context;
    Sha1Init(&context);
    for (size_t at = 0; at < message.size(); at += piece) {
      Sha1Update(&context, reinterpret_cast<const uint8_t*>(message.data()) + at, std::min(piece, message.size() - at));
    }
    uint8_t digest[20];
    Sha1Final(digest, &context);
    ASSERT_EQ(std::memcmp(digest, whole, 20), 0) << "pieces of " << piece;
  }
}

TEST(Sha1, FinalWipesTheContext) {
  Sha1Context context;
  Sha1Init(&context);
  Sha1Update(&context, reinterpret_cast<const uint8_t*>("secret"), 6);
  uint8_t digest[20];
  Sha1Final(digest, &context);
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&context);
  EXPECT_TRUE(std::all_of(bytes, bytes + sizeof context, [](uint8_t b) { return b == 0; }));
}

const char kKeyHex[] = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF0011223344556677";

TEST(ClientKey, FileForms) {
  ClientKey expected;
  for (size_t i = 0; i < expected.size(); ++i) {
    expected[i] = uint8_t(std::stoul(std::string(kKeyHex + 2 * i, 2), nullptr, 16));
  }
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  } cases[] = {
      {"80 digits, mixed case", kKeyHex, true},
      {"white space around", std::string(" \t\n") + kKeyHex + "\r\n\n", true},
      {"79 digits", std::string(kKeyHex).substr(1), false},
      {"81 digits", std::string(kKeyHex) + "0", false},
      {"a non-digit", std::string(kKeyHex).replace(10, 1, "g"), false},
      {"white space inside", std::string(kKeyHex).insert(40, " "), false},
      {"0x prefix", std::string("0x") + std::string(kKeyHex).substr(2), false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    ClientKey key = DefaultClientKey();
    EXPECT_EQ(ParseClientKey(c.text, key), c.accepted) << c.name;
    EXPECT_EQ(key, c.accepted ? expected : DefaultClientKey()) << c.name;
  }
}

class ClientKeyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zuv-key-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = std::string(pattern) + "/";
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  void Write(const std::string& text) { std::ofstream(dir + "zuvClientKey") << text; }

  // The key loaded, and what it printed.
  ClientKey Load(std::string& printed) {
    testing::internal::CaptureStdout();
    ClientKey key = LoadClientKey(dir);
    printed = testing::internal::GetCapturedStdout();
    return key;
  }

  std::string dir;
};

TEST_F(ClientKeyFileTest, MissingFileGivesTheBuiltInKeySilently) {
  std::string printed;
  EXPECT_EQ(Load(printed), DefaultClientKey());
  EXPECT_EQ(printed, "");
}

TEST_F(ClientKeyFileTest, AUsableFileIsUsedAndNeverPrinted) {
  Write(std::string(kKeyHex) + "\n");
  std::string printed;
  ClientKey key = Load(printed);
  EXPECT_NE(key, DefaultClientKey());
  EXPECT_EQ(key[0], 0x00);
  EXPECT_EQ(key[39], 0x77);
  EXPECT_EQ(printed, "");
}

TEST_F(ClientKeyFileTest, AnUnusableFileIsReportedOnceWithoutItsContents) {
  Write("not a key 0123456789abcdef");
  std::string printed;
  EXPECT_EQ(Load(printed), DefaultClientKey());
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1);
  EXPECT_THAT(printed, HasSubstr("zuvClientKey"));
  EXPECT_THAT(printed, Not(HasSubstr("0123456789abcdef")));
  // A directory in its place, and a huge file, are not read as keys either.
  std::filesystem::remove(dir + "zuvClientKey");
  std::filesystem::create_directory(dir + "zuvClientKey");
  EXPECT_EQ(Load(printed), DefaultClientKey());
  EXPECT_THAT(printed, HasSubstr("zuvClientKey"));
  std::filesystem::remove(dir + "zuvClientKey");
  Write(std::string(kKeyHex) + std::string(10000, ' '));
  EXPECT_EQ(Load(printed), DefaultClientKey());
}

TEST(SecureLoginResponse, DependsOnWhatItShould) {
  const std::string challenge = "AAECAwQFBgcICQoLDA0O";
  const ClientKey& key = DefaultClientKey();
  std::string base = SecureLoginResponse("password", challenge, key);
  ASSERT_EQ(base.size(), 28u);
  EXPECT_EQ(base.back(), '=');
  EXPECT_EQ(SecureLoginResponse("password", challenge, key), base);

  EXPECT_NE(SecureLoginResponse("passwore", challenge, key), base);
  EXPECT_NE(SecureLoginResponse("password", "AAECAwQFBgcICQoLDA0P", key), base);
  ClientKey late = key;
  late[39] ^= 1;
  EXPECT_NE(SecureLoginResponse("password", challenge, late), base);
  // Only the last 20 bytes of the constant reach the hash.
  ClientKey early = key;
  for (size_t i = 0; i < 20; ++i) early[i] = 0;
  EXPECT_EQ(SecureLoginResponse("password", challenge, early), base);
  // An empty password still gives a whole response.
  EXPECT_EQ(SecureLoginResponse("", challenge, key).size(), 28u);
  // More than 20 characters could need more than 15 bytes: nothing is
  // decoded and the challenge bytes stay zero.
  EXPECT_EQ(SecureLoginResponse("password", "AAECAwQFBgcICQoLDA0OAA", key), SecureLoginResponse("password", "", key));
}

// The challenge handler over a session: the response is stored before the
// line goes out, and a challenge without its field is ignored.
class ChallengeTest : public SessionTest {};

TEST_F(ChallengeTest, AnswersWithTheSecureLoginLine) {
  SylvaneLines();
  engine->userName = L"bob";
  engine->password = std::wstring(L"pa") + wchar_t(0x1E9) + L"ss";  // cut to 0xE9
  engine->machineId = L"0EVAiRBMabcdefgh";
  g_sylvane->OnMessage("!");
  EXPECT_TRUE(engine->sessionKey.empty());
  g_sylvane->OnMessage("!;AAECAwQFBgcICQoLDA0O");
  std::string expected = SecureLoginResponse("pa\xe9ss", "AAECAwQFBgcICQoLDA0O", DefaultClientKey());
  EXPECT_EQ(engine->sessionKey, ToWide(expected));
  EXPECT_THAT(SylvaneLines(), testing::ElementsAre("ZUV_AUTH_SECURE;bob;" + expected + ";0EVAiRBMabcdefgh;"));
}

// An unusable key file is told once in the process's life (the engine's),
// not at every challenge, and not again after a session reset.
TEST_F(ChallengeTest, AnUnusableKeyFileIsToldOnceAtTheFirstChallenge) {
  std::ofstream(dir + "/zuvClientKey") << "not a key";
  SylvaneLines();
  engine->password = L"pw";
  testing::internal::CaptureStdout();
  g_sylvane->OnMessage("!;AAECAwQFBgcICQoLDA0O");
  g_sylvane->OnMessage("!;AAECAwQFBgcICQoLDA0P");
  engine->ResetSession();
  g_sylvane->OnMessage("!;AAECAwQFBgcICQoLDA0Q");
  std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
  EXPECT_THAT(printed, HasSubstr("zuvClientKey"));
  // The built-in key answered every challenge.
  EXPECT_EQ(engine->sessionKey, ToWide(SecureLoginResponse("", "AAECAwQFBgcICQoLDA0Q", DefaultClientKey())));
}

}  // namespace
