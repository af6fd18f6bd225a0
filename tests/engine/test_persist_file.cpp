// The persist file "zuvEnginePersist.txt" on real files in a temporary
// configuration directory.
#include "EngineFixture.h"
#include "lab/LabSupport.h"

#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <csignal>

namespace {

const std::string kFile = "zuvEnginePersist.txt";
const std::string kHeader = "ZUV_ENGINE_PERSIST\n";

class PersistFileTest : public EngineTest {
 protected:
  void WriteRaw(const std::string& bytes) { ASSERT_TRUE(WriteFileAtomically(dir + "/" + kFile, bytes)); }
  std::string Path() const { return dir + "/" + kFile; }
  std::vector<std::string> DirectoryEntries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(PersistFileTest, WritesAndReadsRecords) {
  struct {
    const char* what;
    std::string before;  // file content, "" for no file
    const wchar_t *key1, *key2, *value;
    std::string after;
  } cases[] = {
      {"new file", "", L"Alice", L"CONTACTS", L"bob;carol;", kHeader + "alice;contacts;bob;carol;\n"},
      {"value without its last ;", "", L"Alice", L"CONTACTS", L"bob;carol", kHeader + "alice;contacts;bob;carol;\n"},
      {"only one trailing ; is removed", "", L"a", L"b", L"x;;", kHeader + "a;b;x;;\n"},
      {"empty value deletes", kHeader + "a;b;1;\nalice;contacts;bob;\nc;d;2;\n", L"alice", L"contacts", L"",
       kHeader + "a;b;1;\nc;d;2;\n"},
      {"replaced where it stands", kHeader + "a;b;1;\nalice;contacts;bob;\nc;d;;2;\n", L"ALICE", L"Contacts", L"al;",
       kHeader + "a;b;1;\nalice;contacts;al;\nc;d;;2;\n"},
      {"appended after the others", kHeader + "a;b;1;\n", L"me", L"HASH", L"abc", kHeader + "a;b;1;\nme;hash;abc;\n"},
      {"short tokens are dropped", kHeader + "a;b\na;b;\nc;d;1;\n", L"x", L"y", L"z", kHeader + "c;d;1;\nx;y;z;\n"},
      {"another header: all replaced", "ZUV_OTHER\na;b;1;\n", L"x", L"y", L"z", kHeader + "x;y;z;\n"},
      {"records split at any white space", "ZUV_ENGINE_PERSIST a;b;1;\r\n\tc;d;2;  e;f;3;", L"x", L"y", L"z",
       kHeader + "a;b;1;\nc;d;2;\ne;f;3;\nx;y;z;\n"},
      {"a second record of the keys goes", kHeader + "a;b;1;\nc;d;2;\na;b;3;\n", L"a", L"b", L"4",
       kHeader + "a;b;4;\nc;d;2;\n"},
      {"deleting a missing record", kHeader + "a;b;1;\n", L"x", L"y", L"", kHeader + "a;b;1;\n"},
  };
  for (auto& c : cases) {
    std::filesystem::remove(Path());
    if (!c.before.empty()) WriteRaw(c.before);
    engine->WritePersistValue(c.key1, c.key2, c.value);
    engine->FlushPersistFile();
    EXPECT_EQ(ReadFile(kFile), c.after) << c.what;
  }
}

TEST_F(PersistFileTest, ReadsValuesByKeys) {
  WriteRaw(kHeader + "alice;contacts;bob;carol;\nalice;hash;h1;\nbob;contacts;;x;\na;b;\nzed;contacts;q;\n");
  EXPECT_EQ(engine->ReadPersistValue(L"ALICE", L"contacts"), L"bob;carol;");
  EXPECT_EQ(engine->ReadPersistValue(L"alice", L"HASH"), L"h1;");
  EXPECT_EQ(engine->ReadPersistValue(L"bob", L"contacts"), L";x;");  // empty inner field kept
  EXPECT_EQ(engine->ReadPersistValue(L"a", L"b"), L"");              // keys and no value
  EXPECT_EQ(engine->ReadPersistValue(L"carol", L"contacts"), L"");
  std::vector<PersistRecord> records;
  engine->ReadPersistFile(records);
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[2], (PersistRecord{L"bob", L"contacts", L"", L"x"}));
  EXPECT_EQ(records[3], (PersistRecord{L"a", L"b"}));
}

TEST_F(PersistFileTest, MissingOrForeignFileReadsEmpty) {
  EXPECT_EQ(engine->ReadPersistValue(L"alice", L"contacts"), L"");
  WriteRaw("zuv_engine_persist\nalice;contacts;bob;\n");
  EXPECT_EQ(engine->ReadPersistValue(L"alice", L"contacts"), L"");
  WriteRaw("");
  EXPECT_EQ(engine->ReadPersistValue(L"alice", L"contacts"), L"");
  // A directory in its place: nothing read, nothing written, nothing thrown.
  std::filesystem::remove(Path());
  std::filesystem::create_directory(Path());
  engine->WritePersistValue(L"a", L"b", L"c");
  engine->FlushPersistFile();
  EXPECT_EQ(engine->ReadPersistValue(L"a", L"b"), L"");
  EXPECT_TRUE(std::filesystem::is_directory(Path()));
}

TEST_F(PersistFileTest, NamesOutsideAsciiAndWithSpacesComeBackWhole) {
  const std::vector<std::wstring> names = {L"Zo\u00eb",  L"\u674e",   std::wstring{wchar_t(0xD83D), wchar_t(0xDE00)},
                                           L"two words", L"50%",      L"50%41",
                                           L"%3B",       L"tab\there"};
  engine->userName = L"J\u00fcrgen";
  for (const auto& n : names) engine->AddContact(n);
  engine->SaveContacts();
  engine->FlushPersistFile();
  std::wstring expected;
  for (const auto& entry : engine->contacts) expected += entry.first + L";";
  EXPECT_EQ(engine->ReadPersistValue(L"J\u00fcrgen", L"contacts"), expected);
  // Still a header and one record line.
  std::string bytes = ReadFile(kFile);
  EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\n'), 2);
  EXPECT_EQ(bytes.find(' '), std::string::npos);
  // A later write of another record keeps the names as they were.
  engine->WritePersistValue(L"x", L"y", L"z");
  EXPECT_EQ(engine->ReadPersistValue(L"J\u00fcrgen", L"contacts"), expected);
}

TEST_F(PersistFileTest, AFileNotWrittenAsUtf8ReadsByteForByte) {
  WriteRaw(kHeader + "me;contacts;caf\xe9;\n");
  EXPECT_EQ(engine->ReadPersistValue(L"me", L"contacts"), L"caf\u00e9;");
}

TEST_F(PersistFileTest, WriteReplacesTheFileAtOnceWithMode0600) {
  WriteRaw(kHeader + "a;b;1;\n");
  chmod(Path().c_str(), 0644);
  engine->WritePersistValue(L"c", L"d", L"2");
  engine->FlushPersistFile();
  struct stat st {};
  ASSERT_EQ(stat(Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(DirectoryEntries(), (std::vector<std::string>{kFile}));  // no temporary file left
}

TEST_F(PersistFileTest, ALinkAtThePathIsReplacedNotFollowed) {
  std::string target = dir + "/elsewhere";
  ASSERT_TRUE(WriteFileAtomically(target, "keep me"));
  std::filesystem::create_symlink(target, Path());
  engine->WritePersistValue(L"a", L"b", L"c");
  engine->FlushPersistFile();
  EXPECT_FALSE(std::filesystem::is_symlink(Path()));
  EXPECT_EQ(ReadFile("elsewhere"), "keep me");
  EXPECT_EQ(ReadFile(kFile), kHeader + "a;b;c;\n");
}

TEST_F(PersistFileTest, AWriteThatFailsHalfWayLeavesTheOldFile) {
  std::string old = kHeader + "alice;contacts;bob;\n";
  WriteRaw(old);
  // Files may grow to 64 bytes only: the new file cannot be written whole.
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  engine->WritePersistValue(L"alice", L"contacts", std::wstring(200, L'x'));
  engine->FlushPersistFile();
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(ReadFile(kFile), old);
  EXPECT_EQ(DirectoryEntries(), (std::vector<std::string>{kFile}));
}

// A full configuration folder: the rewrite fails, one line names the file
// and the system's reason, and the old file stays as it was.
TEST_F(PersistFileTest, AFullFolderIsToldAndTheOldFileStays) {
  const std::string old = kHeader + "alice;contacts;bob;\n";
  lab::FullFolder full;
  if (!full.Make(dir, {{kFile, old}})) GTEST_FAIL() << "needs root to mount a file system";
  testing::internal::CaptureStdout();
  engine->WritePersistValue(L"alice", L"contacts", L"bob;carol");
  engine->FlushPersistFile();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Error: cannot write " + Path() + ": " + std::strerror(ENOSPC) + "\n");
  EXPECT_EQ(ReadFile(kFile), old);
  EXPECT_EQ(engine->ReadPersistValue(L"alice", L"contacts"), L"bob;");
}

TEST_F(PersistFileTest, ATemporaryFileLeftByACrashChangesNothing) {
  // A crash after the new text was written and before the rename leaves the
  // old file and a temporary file beside it.
  std::string old = kHeader + "alice;contacts;bob;\n";
  WriteRaw(old);
  ASSERT_TRUE(WriteFileAtomically(Path() + ".tmpAbC123", kHeader + "alice;contacts;half"));
  EXPECT_EQ(engine->ReadPersistValue(L"alice", L"contacts"), L"bob;");
  engine->WritePersistValue(L"alice", L"contacts", L"bob;carol");
  engine->FlushPersistFile();
  EXPECT_EQ(engine->ReadPersistValue(L"alice", L"contacts"), L"bob;carol;");
}

// Counts the files renamed into a folder under one name: every rewrite of
// the persist file ends with one. The moves out of the temporary names are
// watched too: the kernel merges an event into the one before it when the
// two are alike, so a queue of moves to one name alone would count as one.
class RenameCounter {
 public:
  RenameCounter(const std::string& dir, std::string name_) : name(std::move(name_)) {
    fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_GE(inotify_add_watch(fd, dir.c_str(), IN_MOVED_FROM | IN_MOVED_TO), 0);
  }
  ~RenameCounter() { close(fd); }
  int Count() {
    alignas(inotify_event) char buf[16384];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buf + at);
        if ((event->mask & IN_MOVED_TO) != 0 && event->len > 0 && name == event->name) ++renames;
        at += ssize_t(sizeof(inotify_event) + event->len);
      }
    }
    return renames;
  }

 private:
  int fd = -1;
  std::string name;
  int renames = 0;
};

// A server that flips a contact hundreds of times a second: the changes are
// held back and written together, one rewrite at the end of the second;
// reads see them at once.
TEST_F(PersistFileTest, TheChangesOfASecondAreWrittenTogetherAtItsEnd) {
  const std::string old = kHeader + "alice;hash;h1;\n";
  WriteRaw(old);
  RenameCounter renames(dir, kFile);
  for (int round = 1; round <= 2; ++round) {
    for (int i = 0; i < 500; ++i) {
      engine->WritePersistValue(L"alice", L"CONTACTS", i % 2 ? L"bob;carol;" : L"bob;");
      EXPECT_EQ(engine->ReadPersistValue(L"alice", L"contacts"), i % 2 ? L"bob;carol;" : L"bob;");
    }
    engine->WritePersistValue(L"alice", L"hash", std::to_wstring(round));
    // Nothing written yet: the second is not over.
    EXPECT_EQ(renames.Count(), round - 1);
    const std::string after = kHeader + "alice;hash;" + std::to_string(round) + ";\nalice;contacts;bob;carol;\n";
    EXPECT_TRUE(RunUntil([&] { return ReadFile(kFile) == after; }));
    EXPECT_EQ(renames.Count(), round);
  }
  // Nothing held back, nothing written.
  RunFor(1500);
  EXPECT_EQ(renames.Count(), 2);
}

// The orderly stop deletes the engine: what it held back is written then.
TEST_F(PersistFileTest, DeletingTheEngineWritesWhatIsHeldBack) {
  engine->userName = L"alice";
  engine->AddContact(L"bob");
  engine->SaveContacts();
  EXPECT_EQ(ReadFile(kFile), "");
  engine.reset();
  EXPECT_EQ(ReadFile(kFile), kHeader + "alice;contacts;bob;\n");
}

// A read-only folder: a failed rewrite is told once, however many follow,
// until a rewrite succeeds; the next failure is told again.
TEST_F(PersistFileTest, AFailedWriteIsToldOnceUntilAWriteSucceeds) {
  lab::ReadOnlyFolder folder;
  if (!folder.Make(dir)) GTEST_FAIL() << "needs root to mount a file system";
  const std::string line = "Error: cannot write " + Path() + ": " + std::strerror(EROFS) + "\n";
  auto changes = [this](int count) {
    testing::internal::CaptureStdout();
    for (int i = 0; i < count; ++i) {
      engine->WritePersistValue(L"alice", L"contacts", L"bob" + std::to_wstring(i));
      engine->FlushPersistFile();
    }
    return testing::internal::GetCapturedStdout();
  };
  EXPECT_EQ(changes(200), line);
  EXPECT_EQ(ReadFile(kFile), "");
  EXPECT_EQ(changes(5), "");
  ASSERT_TRUE(folder.SetReadOnly(false));
  EXPECT_EQ(changes(1), "");
  EXPECT_EQ(ReadFile(kFile), kHeader + "alice;contacts;bob0;\n");
  ASSERT_TRUE(folder.SetReadOnly(true));
  EXPECT_EQ(changes(3), line);
}

}  // namespace
