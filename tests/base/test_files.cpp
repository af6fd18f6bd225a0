// Left-over temporary files: only the exact names CreateTempBeside makes
// beside a path are removed.
#include "base/Files.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <string>

namespace {

TEST(RemoveLeftoverTemps, OnlyOurTemporaryNamesGo) {
  char pattern[] = "/tmp/zuv-temps-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = std::string(pattern) + "/";
  std::string made;
  int fd = CreateTempBeside(dir + "webui.zip", made);
  ASSERT_GE(fd, 0);
  close(fd);
  struct Case {
    const char* name;
    bool removed;
  } cases[] = {
      {"webui.zip.tmpAbC123", true},
      {"webui.zip.tmpzzzzzz", true},
      {"webui.zip", false},             // the file itself
      {"webui.zip.tmp", false},         // no random part
      {"webui.zip.tmpAbC12", false},    // too short
      {"webui.zip.tmpAbC1234", false},  // too long
      {"webui.zip.tmpAb-123", false},   // not a letter or digit
      {"xwebui.zip.tmpAbC123", false},  // another file's
      {"zuvUserConfig.txt.tmpAbC123", false},
      {"notes.txt", false},
  };
  for (const Case& c : cases) ASSERT_TRUE(WriteFileAtomically(dir + c.name, "x"));
  // A directory and a symbolic link of that name are no files of ours.
  std::filesystem::create_directory(dir + "webui.zip.tmpDIR123");
  std::filesystem::create_symlink(dir + "notes.txt", dir + "webui.zip.tmpLNK123");

  RemoveLeftoverTemps(dir + "webui.zip");
  EXPECT_FALSE(std::filesystem::exists(made));
  for (const Case& c : cases) EXPECT_EQ(std::filesystem::exists(dir + c.name), !c.removed) << c.name;
  EXPECT_TRUE(std::filesystem::is_directory(dir + "webui.zip.tmpDIR123"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir + "webui.zip.tmpLNK123"));
  EXPECT_TRUE(std::filesystem::exists(dir + "notes.txt"));

  // A missing directory is no error.
  RemoveLeftoverTemps(dir + "missing/webui.zip");
  std::filesystem::remove_all(pattern);
}

}  // namespace
