// Reader of the web UI archive: archives are built byte by byte (ZipKit.h) so
// that every corruption is exactly the one named.

#include "ZipKit.h"
#include "base/ZipArchive.h"
#include "base/ZippedFile.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace zipkit;

// ---- files ------------------------------------------------------------------

class TempDir {
 public:
  // mkdtemp rewrites the trailing XXXXXX of the writable buffer in place and returns null on
  // failure; the EXPECT records that failure, and the path then falls back to "/tmp".
  TempDir() {
    char pattern[] = "/tmp/zuv_zip_XXXXXX";
    const char* made = mkdtemp(pattern);
    EXPECT_NE(made, nullptr);
    path_ = made ? made : "/tmp";
  }
  // Removes only one level. Each entry is first tried as an empty directory and otherwise
  // unlinked, which is enough for the files the tests write here: webui.zip and make.py. The
  // directory itself goes last, once it is empty.
  ~TempDir() {
    if (DIR* dir = opendir(path_.c_str())) {
      while (dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string full = path_ + "/" + name;
        if (rmdir(full.c_str()) != 0) unlink(full.c_str());
      }
      closedir(dir);
    }
    rmdir(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Byte by byte, as the web server widens a request path.
std::wstring Wide(const std::string& s) {
  std::wstring w;
  // Each char is cast through unsigned char before widening, so a high byte such as 0xE9 becomes
  // the wide value 0xE9 rather than a negative one; no UTF-8 decoding takes place.
  for (char c : s) w += static_cast<wchar_t>(static_cast<unsigned char>(c));
  return w;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  // trunc makes every write replace the whole previous content, so a shorter archive never keeps a
  // tail of an older one.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Being an ASSERT inside a void helper, a failure returns from WriteFile only; the calling test
  // goes on and fails on the archive instead.
  ASSERT_TRUE(out.good()) << path;
}

std::tm NeverCached() {
  std::tm t{};
  // Every field is -1, a time that no decoded DOS date can equal, so Read with this default always
  // takes the path that returns data rather than the not-modified answer.
  t.tm_year = t.tm_mon = t.tm_mday = t.tm_hour = t.tm_min = t.tm_sec = -1;
  return t;
}

// Collects ReadFile's out parameters. The tests show size -1 for an absent or broken entry and -2
// when the cached time matches; found alone says whether data came back.
struct ReadResult {
  bool found = false;
  int32_t size = 0;
  std::string data;
  std::tm modified{};
};

ReadResult Read(const ZipArchive& archive, const std::string& name, const std::tm& cached = NeverCached()) {
  ReadResult r;
  // The name goes through Wide, the same byte-by-byte widening the web server applies, so names
  // with high bytes are looked up exactly as served.
  std::unique_ptr<uint8_t[]> data = archive.ReadFile(Wide(name), r.size, cached, r.modified);
  r.found = data != nullptr;
  if (data) {
    EXPECT_GE(r.size, 0);
    // Copies exactly r.size bytes, so a buffer that is longer than announced cannot leak into the
    // comparison.
    r.data.assign(reinterpret_cast<const char*>(data.get()), static_cast<size_t>(r.size));
  }
  return r;
}

class ZipArchiveTest : public ::testing::Test {
 protected:
  // Writes the bytes as "webui.zip" in the test's directory.
  ZipArchive Archive(const std::string& bytes) {
    WriteFile(ZipPath(), bytes);
    return ZipArchive(Wide(ZipPath()));
  }
  std::string ZipPath() const { return dir_.path() + "/webui.zip"; }

  TempDir dir_;
};

std::string Pseudorandom(size_t length, uint32_t seed) {
  std::string s(length, '\0');
  for (char& c : s) {
    // A linear congruential step; only the top byte of each state is kept. The same seed always
    // gives the same bytes, so a failure can be reproduced.
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 24);
  }
  return s;
}

// ---- valid archives -----------------------------------------------------------

TEST_F(ZipArchiveTest, ReadsStoredDeflatedAndEmptyEntries) {
  ZipEntry withExtra = Stored("css/site.css", "body{color:red}");
  // An extra field that the reader must step over using its length before the data begins; the
  // data must come out unchanged.
  withExtra.extra = std::string("\x55\x54\x05\x00\x01\x00\x00\x00\x00", 9);
  // 999 bytes, one under the 1000-byte name that the broken cases expect to be rejected.
  const std::string longName(999, 'n');
  const std::vector<ZipEntry> entries = {
      Stored("client.htm", "<html><body>zuv</body></html>\n"),
      Deflated("js/zuvUI.js", std::string(500, 'a') + "var version=1.2;" + std::string(500, 'b')),
      Stored("empty-stored", ""),
      Deflated("empty-deflated", ""),
      Deflated("img/noise.bin", Pseudorandom(200000, 7)),  // several DEFLATE blocks, stored ones too
      withExtra,
      Stored(longName, "long name"),
      Stored("bytes\xE9\xFF", "high bytes in the name"),
  };
  ZipArchive archive = Archive(ZipBytes(entries));
  EXPECT_TRUE(archive.Validate());
  for (const ZipEntry& e : entries) {
    SCOPED_TRACE(e.name.substr(0, 40));
    ReadResult r = Read(archive, e.name);
    ASSERT_TRUE(r.found);
    EXPECT_EQ(r.size, static_cast<int32_t>(e.data.size()));
    EXPECT_EQ(r.data, e.data);
    // Every entry from ZipKit carries the same default time. tm_year counts from 1900 and tm_mon
    // from 0, so 100 and 2 mean March 2000.
    EXPECT_EQ(r.modified.tm_year, 100);
    EXPECT_EQ(r.modified.tm_mon, 2);
    EXPECT_EQ(r.modified.tm_mday, 1);
    EXPECT_EQ(r.modified.tm_hour, 12);
  }
  // Names compare byte for byte, letter case included; the leading "/" of a
  // request path is the caller's to cut.
  for (const char* absent : {"JS/zuvUI.js", "/client.htm", "client.htm ", "client", "", "css/"}) {
    ReadResult r = Read(archive, absent);
    EXPECT_FALSE(r.found) << absent;
    // Absence is reported as size -1 with a null buffer, not as an empty entry; empty entries
    // above come back found with size 0.
    EXPECT_EQ(r.size, -1) << absent;
  }
  // The script's "1.2" packs as major << 16 plus minor: 65536 + 2 = 65538.
  EXPECT_EQ(archive.WebUiVersion(), (1u << 16) + 2);
}

TEST_F(ZipArchiveTest, NotModifiedWhenCachedTimeMatchesToTheSecond) {
  ZipEntry e = Stored("client.htm", "page");
  e.dosDate = DosDate(2000, 3, 1);
  // DOS times store seconds halved, so field 5 decodes to 10 s.
  e.dosTime = DosTime(12, 0, 5);  // 12:00:10
  ZipArchive archive = Archive(ZipBytes({e}));

  ReadResult first = Read(archive, "client.htm");
  ASSERT_TRUE(first.found);
  char text[64];
  // The HTTP date format. 1 March 2000 was a Wednesday, so the reader must fill tm_wday as well,
  // not only the stored fields.
  ASSERT_GT(strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &first.modified), 0u);
  EXPECT_STREQ(text, "Wed, 01 Mar 2000 12:00:10 GMT");

  std::tm cached = first.modified;
  // Handing back exactly the time the reader produced is the not-modified case: no data, size -2,
  // yet modified is still filled in.
  ReadResult again = Read(archive, "client.htm", cached);
  EXPECT_FALSE(again.found);
  EXPECT_EQ(again.size, -2);
  EXPECT_EQ(again.modified.tm_sec, 10);

  // Fields that are not compared (day of week, day of year) don't matter;
  // one second off does.
  cached.tm_wday = 0;
  // The not-modified answer still holds after these changes, which shows that only the date and
  // clock fields take part in the comparison.
  cached.tm_yday = 0;
  EXPECT_EQ(Read(archive, "client.htm", cached).size, -2);
  // One second later than the entry's time no longer matches, so the full content is served again.
  cached.tm_sec = 11;
  ReadResult changed = Read(archive, "client.htm", cached);
  EXPECT_TRUE(changed.found);
  EXPECT_EQ(changed.data, "page");
}

// An archive written by Python's zipfile module: an independent writer.
TEST_F(ZipArchiveTest, ReadsAnArchiveWrittenByPythonZipfile) {
  // Four entries: deflated text, a stored script, a directory entry and an empty deflated file,
  // each with a fixed time, so the decoding can be checked against a writer other than ZipKit.
  const std::string script = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    z.writestr(zipfile.ZipInfo('client.htm', (2019, 7, 14, 23, 59, 58)), '<html>' + 'x' * 3000, zipfile.ZIP_DEFLATED)
    z.writestr(zipfile.ZipInfo('js/zuvUI.js', (2020, 2, 29, 0, 0, 0)), 'var version=4.21;', zipfile.ZIP_STORED)
    z.writestr(zipfile.ZipInfo('js/', (2020, 2, 29, 0, 0, 0)), '', zipfile.ZIP_STORED)
    z.writestr(zipfile.ZipInfo('empty.css', (2020, 2, 29, 0, 0, 0)), '', zipfile.ZIP_DEFLATED)
)";
  const std::string scriptPath = dir_.path() + "/make.py";
  WriteFile(scriptPath, script);
  // Needs python3 at this path. std::system returns 0 only when the script exits cleanly, and the
  // ASSERT stops the test otherwise.
  const std::string command = "/usr/bin/python3 " + scriptPath + " " + ZipPath();
  ASSERT_EQ(std::system(command.c_str()), 0);

  ZipArchive archive(Wide(ZipPath()));
  EXPECT_TRUE(archive.Validate());
  ReadResult page = Read(archive, "client.htm");
  ASSERT_TRUE(page.found);
  EXPECT_EQ(page.data, "<html>" + std::string(3000, 'x'));
  // The 2019-07-14 time from the script: 2019 − 1900 = 119, and July is month 6 counting from 0.
  EXPECT_EQ(page.modified.tm_year, 119);
  EXPECT_EQ(page.modified.tm_mon, 6);
  EXPECT_EQ(page.modified.tm_mday, 14);
  EXPECT_EQ(page.modified.tm_hour, 23);
  EXPECT_EQ(page.modified.tm_min, 59);
  EXPECT_EQ(page.modified.tm_sec, 58);
  // Python writes the directory as an entry named "js/", so it is found by that exact name, unlike
  // "css/" in the first test, which names no entry.
  EXPECT_TRUE(Read(archive, "js/").found);
  ReadResult empty = Read(archive, "empty.css");
  EXPECT_TRUE(empty.found);
  EXPECT_EQ(empty.size, 0);
  // The minor part is read as the integer 21, not as the fraction .21: (4 << 16) + 21 = 262165.
  EXPECT_EQ(archive.WebUiVersion(), (4u << 16) + 21);
}

// ---- broken archives ----------------------------------------------------------

struct BrokenCase {
  const char* what;
  std::string bytes;
  // Null when the fault ruins the whole walk rather than one named entry, as with the overlong
  // name or the missing central directory.
  const char* brokenName;  // must not be found
  // True when the reader can still step over the broken entry and reach tail.txt; false when the
  // fault ends the walk at that entry.
  bool laterFound;         // "tail.txt", behind it, can still be found
};

TEST_F(ZipArchiveTest, BrokenEntriesFailValidationAndAreNotFound) {
  const ZipEntry head = Stored("head.txt", "before the broken entry");
  const ZipEntry tail = Stored("tail.txt", "behind the broken entry");
  const std::string text = "The quick brown fox jumps over the lazy dog. 0123456789";
  // The broken entry always sits between a good head and a good tail, so each case checks both
  // that earlier entries stay readable and how far the walk gets.
  auto archive = [&](ZipEntry broken, bool centralDirectory = true) {
    return ZipBytes({head, broken, tail}, centralDirectory);
  };
  // Takes the entry by value, changes it and returns it, so each case stays a single expression in
  // the list.
  auto with = [&](ZipEntry e, auto change) {
    change(e);
    return e;
  };
  const std::string deflated = Deflate(text);
  // One byte over the limit, as the 32-bit size field of a local header holds it.
  const uint32_t over64MiB = static_cast<uint32_t>(ZipArchive::kMaxEntrySize + 1);

  std::vector<BrokenCase> cases = {
      {"stored, CRC flipped", archive(with(Stored("x", text), [&](ZipEntry& e) { e.crc = Crc(text) ^ 1; })), "x", true},
      {"deflated, CRC flipped",
       archive(with(Deflated("x", text), [&](ZipEntry& e) { e.crc = Crc(text) ^ 0x80000000u; })), "x", true},
      {"stored, a data byte changed",
       archive(with(Stored("x", text),
                    [&](ZipEntry& e) {
                      // The stored payload is set explicitly so that one byte can be flipped. Bit
                      // 0x20 turns byte 5, "u", into "U", while the CRC stays that of the original
                      // text.
                      e.payload = text;
                      (*e.payload)[5] ^= 0x20;
                    })),
       "x", true},
      {"deflated, a data byte changed",
       archive(with(Deflated("x", text),
                    [&](ZipEntry& e) {
                      // Flips a byte inside the compressed stream itself. Either inflation fails
                      // or the output no longer matches the CRC; the entry must be refused in both
                      // cases.
                      e.payload = deflated;
                      (*e.payload)[3] ^= 0x55;
                    })),
       "x", true},
      {"deflated, garbage instead of a stream",
       archive(with(Deflated("x", text), [&](ZipEntry& e) { e.payload = std::string(20, '\xFF'); })), "x", true},
      {"deflated, no data at all", archive(with(Deflated("x", ""), [&](ZipEntry& e) { e.payload = ""; })), "x", true},
      // The stream ends early: zlib reports success with fewer bytes out. The
      // CRC given is that of the text padded with zeros, so only the size
      // check can tell.
      {"deflated, stream shorter than announced (zero-padded CRC)",
       archive(with(Deflated("x", text),
                    [&](ZipEntry& e) {
                      // Announces 10 more bytes than the stream yields.
                      e.size = static_cast<uint32_t>(text.size() + 10);
                      // This CRC matches a buffer of the announced size whose last 10 bytes are
                      // still zero, so a reader that trusted the CRC alone would accept it.
                      e.crc = Crc(text + std::string(10, '\0'));
                    })),
       "x", true},
      {"deflated, stream shorter than announced (CRC of the stream)",
       archive(with(Deflated("x", text), [&](ZipEntry& e) { e.size = static_cast<uint32_t>(text.size() + 1); })), "x",
       true},
      {"deflated, stream longer than announced",
       archive(with(Deflated("x", text),
                    [&](ZipEntry& e) {
                      // Announces fewer bytes than the stream inflates to, so the output buffer
                      // runs out before the stream ends.
                      e.size = 10;
                      // The CRC fits the first 10 bytes, so only the overrun of the output can
                      // reveal the fault.
                      e.crc = Crc(text.substr(0, 10));
                    })),
       "x", true},
      {"deflated, stream cut by its compressed size",
       archive(with(Deflated("x", text), [&](ZipEntry& e) { e.payload = deflated.substr(0, deflated.size() / 2); })),
       "x", true},
      // Stored entries must hold exactly their size: more would overrun the
      // output, fewer would leave part of it unset. The CRC fits the bytes
      // that would be read.
      {"stored, compressed size above size",
       archive(with(Stored("x", text),
                    [&](ZipEntry& e) {
                      // The compressed size stays at the full text length while the size says 10.
                      // The two must be equal for a stored entry, and the walk stops here.
                      e.size = 10;
                      e.crc = Crc(text.substr(0, 10));
                    })),
       "x", false},
      {"stored, compressed size below size",
       archive(with(Stored("x", text.substr(0, 10)), [&](ZipEntry& e) { e.size = 20; })), "x", false},
      // Sizes past the end of the file end the walk.
      {"stored, sizes larger than the file",
       archive(with(Stored("x", text), [&](ZipEntry& e) { e.compressedSize = e.size = 1u << 20; })), "x", false},
      {"deflated, compressed size larger than the file",
       archive(with(Deflated("x", text), [&](ZipEntry& e) { e.compressedSize = 1u << 20; })), "x", false},
      {"deflated, announced size above 64 MiB",
       archive(with(Deflated("x", text), [&](ZipEntry& e) { e.size = over64MiB; })), "x", false},
      {"stored, sizes 0xFFFFFFFF",
       archive(with(Stored("x", text), [&](ZipEntry& e) { e.compressedSize = e.size = 0xFFFFFFFFu; })), "x", false},
      {"deflated, sizes 0xFFFFFFFF",
       archive(with(Deflated("x", text), [&](ZipEntry& e) { e.compressedSize = e.size = 0xFFFFFFFFu; })), "x", false},
      {"deflated, size 0xFFFFFFFF", archive(with(Deflated("x", text), [&](ZipEntry& e) { e.size = 0xFFFFFFFFu; })), "x",
       false},
      {"deflated, compressed size 0xFFFFFFFF",
       archive(with(Deflated("x", text), [&](ZipEntry& e) { e.compressedSize = 0xFFFFFFFFu; })), "x", false},
      {"name of 1000 bytes", archive(Stored(std::string(1000, 'n'), text)), nullptr, false},
  };

  // Layout faults.
  {
    // The search starts at 4 to skip the head's header at offset 0, so it finds the broken entry's
    // header, the second one in the file.
    std::string bytes = archive(Stored("x", text));
    const size_t second = bytes.find("PK\x03\x04", 4);
    // Its fourth byte, 0x04, becomes 0x05, leaving a signature that is neither a local nor a
    // central header.
    bytes[second + 3] = '\x05';  // not a local header signature
    cases.push_back({"bad signature", bytes, "x", false});
  }
  {
    std::string bytes = archive(Stored("x", text));
    // The third local header belongs to tail.txt.
    const size_t third = bytes.find("PK\x03\x04", bytes.find("PK\x03\x04", 4) + 4);
    // Cutting 5 bytes before tail's header ends the file inside the last bytes of the text stored
    // as "x".
    cases.push_back({"file cut inside the data", bytes.substr(0, third - 5), "x", false});
    // 17 bytes is inside tail's 30-byte fixed header.
    cases.push_back({"file cut inside a header", bytes.substr(0, third + 17), "tail.txt", false});
    // 30 header bytes plus 2 of the 8-byte name "tail.txt".
    cases.push_back({"file cut inside a name", bytes.substr(0, third + 32), "tail.txt", false});
  }
  // Without a central directory the last entry is still found, but the
  // archive is not whole.
  cases.push_back({"no central directory", archive(Stored("x", text), false), nullptr, true});

  for (const BrokenCase& c : cases) {
    SCOPED_TRACE(c.what);
    ZipArchive zip = Archive(c.bytes);
    EXPECT_FALSE(zip.Validate());
    // Whatever the fault, head.txt comes before it and must be readable.
    EXPECT_TRUE(Read(zip, "head.txt").found);
    if (c.brokenName) {
      ReadResult r = Read(zip, c.brokenName);
      EXPECT_FALSE(r.found);
      EXPECT_EQ(r.size, -1);
      // Even when the cached time matches, a broken entry is not there.
      EXPECT_EQ(Read(zip, c.brokenName, r.modified).size, -1);
    }
    EXPECT_EQ(Read(zip, "tail.txt").found, c.laterFound);
  }
}

TEST_F(ZipArchiveTest, SixtyFourMiBIsTheLargestEntry) {
  // 64 MiB of zeros deflates to a small stream, so the archive on disk stays small.
  const std::string zeros(ZipArchive::kMaxEntrySize, '\0');
  {
    ZipArchive archive = Archive(ZipBytes({Deflated("big", zeros)}));
    EXPECT_TRUE(archive.Validate());
    ReadResult r = Read(archive, "big");
    ASSERT_TRUE(r.found);
    EXPECT_EQ(static_cast<uint64_t>(r.size), ZipArchive::kMaxEntrySize);
    // EXPECT_TRUE on the comparison avoids gtest printing both 64 MiB strings if they differ.
    EXPECT_TRUE(r.data == zeros);
  }
  {
    // A true stream with its true CRC, one byte over the limit.
    ZipArchive archive = Archive(ZipBytes({Deflated("big", zeros + '\0')}));
    // The stream and its CRC are both correct, so the size limit alone is what rejects the entry.
    EXPECT_FALSE(archive.Validate());
    EXPECT_EQ(Read(archive, "big").size, -1);
  }
}

TEST_F(ZipArchiveTest, MissingOrUnreadableArchive) {
  // A path that does not exist and a path that is a directory both give an archive that fails
  // validation, finds nothing and has no version.
  for (const std::string& path : {dir_.path() + "/absent.zip", dir_.path()}) {
    SCOPED_TRACE(path);
    ZipArchive archive(Wide(path));
    EXPECT_FALSE(archive.Validate());
    EXPECT_EQ(Read(archive, "client.htm").size, -1);
    EXPECT_EQ(archive.WebUiVersion(), 0u);
  }
  // Empty files and a lone end-of-directory record (an empty zip) are not
  // archives of the web UI.
  EXPECT_FALSE(Archive("").Validate());
  // ZipBytes of no entries is only the end-of-directory record, which the reader does not accept.
  EXPECT_FALSE(Archive(ZipBytes({})).Validate());
  // A central directory header right at the start ends an empty sequence,
  // when it is there as a whole header (headers are read 30 bytes at a time).
  EXPECT_TRUE(Archive(std::string("PK\x01\x02", 4) + std::string(26, '\0')).Validate());
  // 4 + 25 = 29 bytes, one short of the 30-byte header read, so the walk fails before it can see
  // the central directory.
  EXPECT_FALSE(Archive(std::string("PK\x01\x02", 4) + std::string(25, '\0')).Validate());
}

// ---- DOS times ----------------------------------------------------------------

struct TimeCase {
  const char* what;
  // The fields as written into the DOS words; secondsField holds half the seconds, as the DOS
  // format stores them.
  int year, month, day, hours, minutes, secondsField;  // raw DOS fields
  // The wanted calendar values after normalisation; the weekday counts from 0 for Sunday.
  int wantYear, wantMonth, wantDay, wantHours, wantMinutes, wantSeconds, wantWeekday;
};

TEST_F(ZipArchiveTest, DosTimesCarryLikeSecondsSinceTheEpoch) {
  // Out-of-range fields roll over as seconds would. For "largest fields" the time is 31:63 with 62
  // s, which becomes 1 January 2108 at 08:04:02. For "all fields zero", month 0 of 1980 is
  // December 1979 and day 0 is the last day of the month before it, 30 November.
  const TimeCase cases[] = {
      {"plain", 2000, 3, 1, 12, 0, 0, 2000, 3, 1, 12, 0, 0, 3},
      {"seconds field 29 is 58 s", 2010, 6, 15, 8, 30, 29, 2010, 6, 15, 8, 30, 58, 2},
      {"first second of the DOS range", 1980, 1, 1, 0, 0, 0, 1980, 1, 1, 0, 0, 0, 2},
      {"60 s at 23:59 is the next day", 1999, 12, 31, 23, 59, 30, 2000, 1, 1, 0, 0, 0, 6},
      {"62 s", 2010, 6, 15, 10, 20, 31, 2010, 6, 15, 10, 21, 2, 2},
      {"minute 60", 2010, 6, 15, 23, 60, 0, 2010, 6, 16, 0, 0, 0, 3},
      {"largest fields", 2107, 12, 31, 31, 63, 31, 2108, 1, 1, 8, 4, 2, 0},
      {"31 April", 2023, 4, 31, 0, 0, 0, 2023, 5, 1, 0, 0, 0, 1},
      {"29 February, leap year", 2000, 2, 29, 0, 0, 0, 2000, 2, 29, 0, 0, 0, 2},
      {"29 February, common year", 2001, 2, 29, 0, 0, 0, 2001, 3, 1, 0, 0, 0, 4},
      {"29 February 2100 (not a leap year)", 2100, 2, 29, 0, 0, 0, 2100, 3, 1, 0, 0, 0, 1},
      {"day 0 is the last of the month before", 2010, 3, 0, 0, 0, 0, 2010, 2, 28, 0, 0, 0, 0},
      {"month 0 is December before", 2010, 0, 5, 0, 0, 0, 2009, 12, 5, 0, 0, 0, 6},
      {"month 13 is January after", 2010, 13, 5, 0, 0, 0, 2011, 1, 5, 0, 0, 0, 3},
      {"month 15, day 31", 2010, 15, 31, 0, 0, 0, 2011, 3, 31, 0, 0, 0, 4},
      {"all fields zero", 1980, 0, 0, 0, 0, 0, 1979, 11, 30, 0, 0, 0, 5},
  };
  for (const TimeCase& c : cases) {
    SCOPED_TRACE(c.what);
    ZipEntry e = Stored("t", "t");
    e.dosDate = DosDate(c.year, c.month, c.day);
    e.dosTime = DosTime(c.hours, c.minutes, c.secondsField);
    // A fresh archive with this one entry is written for each case.
    ReadResult r = Read(Archive(ZipBytes({e})), "t");
    ASSERT_TRUE(r.found);
    // The wanted values are human ones, so the tm offsets are added back: 1900 to the year and 1
    // to the month.
    EXPECT_EQ(r.modified.tm_year + 1900, c.wantYear);
    EXPECT_EQ(r.modified.tm_mon + 1, c.wantMonth);
    EXPECT_EQ(r.modified.tm_mday, c.wantDay);
    EXPECT_EQ(r.modified.tm_hour, c.wantHours);
    EXPECT_EQ(r.modified.tm_min, c.wantMinutes);
    EXPECT_EQ(r.modified.tm_sec, c.wantSeconds);
    EXPECT_EQ(r.modified.tm_wday, c.wantWeekday);
  }
}

// ---- web UI version -----------------------------------------------------------

TEST_F(ZipArchiveTest, WebUiVersionFromTheScript) {
  struct VersionCase {
    std::string script;
    uint32_t want;
  };
  // A version needs digits, a dot, then digits, and the first occurrence wins. A quote leaves the
  // major part 0 while 12 survives. A space after "=" or after the dot is skipped. The major part
  // is truncated to 16 bits: −1 gives 0xFFFF0000 + 2. "3;" with no dot gives 0.
  const VersionCase cases[] = {
      {"var version=3.12;", (3u << 16) + 12},
      {"/* ui */\nvar version=1.2;\nvar version=9.9;", (1u << 16) + 2},
      {"var version=\"3.12\";", 12},
      {"var version= 1. 7;", (1u << 16) + 7},
      {"var version=2.5", (2u << 16) + 5},  // up to the end of the entry
      {"var version=2.5.9;", (2u << 16) + 5},
      {"var version=0.0;", 0},
      {"var version=-1.2;", 0xFFFF0002u},
      {"var version=3;", 0},
      {"var version=3;x.5", 0},
      {"var version=", 0},
      {"var versio", 0},
      {"version=3.12;", 0},
      {"", 0},
  };
  for (const VersionCase& c : cases) {
    SCOPED_TRACE(c.script);
    // Stored, so the entry's buffer is exactly the script: the search must
    // stay inside it.
    EXPECT_EQ(Archive(ZipBytes({Stored("client.htm", "x"), Stored("js/zuvUI.js", c.script)})).WebUiVersion(), c.want);
    // The same script deflated must give the same version, since the search runs on the inflated
    // buffer.
    EXPECT_EQ(Archive(ZipBytes({Deflated("js/zuvUI.js", c.script)})).WebUiVersion(), c.want);
  }

  // The version is taken only from js/zuvUI.js, matched with exact case, never from another entry
  // holding the same text.
  EXPECT_EQ(Archive(ZipBytes({Stored("client.htm", "var version=3.12;")})).WebUiVersion(), 0u);
  EXPECT_EQ(Archive(ZipBytes({Stored("JS/zuvUI.js", "var version=3.12;")})).WebUiVersion(), 0u);
  // A broken script entry has no version; nor has a file that is no archive.
  ZipEntry badCrc = Stored("js/zuvUI.js", "var version=3.12;");
  // A CRC that cannot match this content makes the script entry broken.
  badCrc.crc = 0;
  ZipArchive invalid = Archive(ZipBytes({badCrc}));
  EXPECT_FALSE(invalid.Validate());
  EXPECT_EQ(invalid.WebUiVersion(), 0u);
  // A plain text file holding the version line is not an archive, so there is no version.
  EXPECT_EQ(Archive("var version=3.12;").WebUiVersion(), 0u);
}

// ---- every byte changed or cut ------------------------------------------------

TEST_F(ZipArchiveTest, EveryByteChangedOrCutNeverCrashes) {
  const std::vector<ZipEntry> entries = {
      Stored("client.htm", "<html>zuv</html>"),
      Deflated("js/zuvUI.js", "var version=1.2;" + std::string(40, ' ') + "var ui = {};"),
      Stored("e", ""),
  };
  const std::string good = ZipBytes(entries);
  // The first central directory header comes right after the last local entry, so every offset
  // below it lies in local headers or their data.
  const size_t centralStart = good.find("PK\x01\x02");
  ASSERT_NE(centralStart, std::string::npos);

  // Offsets of the fields in the local headers whose change must be caught,
  // and of the fields that are not used at all.
  std::vector<bool> mustBreak(good.size(), false), unused(good.size(), false), timeField(good.size(), false);
  for (size_t at = 0; at < centralStart;) {
    // Only the low bytes of the compressed size, method and name length are read; the entries here
    // are small enough for their high bytes to be zero. The entries have no extra field, so the
    // data starts right after the 30-byte header and the name.
    const uint32_t compressed = static_cast<uint8_t>(good[at + 18]) | static_cast<uint8_t>(good[at + 19]) << 8;
    const uint16_t method = static_cast<uint8_t>(good[at + 8]);
    const uint16_t nameLength = static_cast<uint8_t>(good[at + 26]);
    for (size_t i = 0; i < 4; ++i) mustBreak[at + i] = true;    // signature
    for (size_t i = 14; i < 18; ++i) mustBreak[at + i] = true;  // CRC-32
    for (size_t i = 4; i < 8; ++i) unused[at + i] = true;       // version, flags
    for (size_t i = 10; i < 14; ++i) timeField[at + i] = true;  // time, date
    const size_t data = at + 30 + nameLength;
    // Only stored data is marked: there each flipped byte surely changes the output, so the CRC
    // must catch it. For deflated data no such rule is asserted.
    if (method == 0)
      for (size_t i = 0; i < compressed; ++i) mustBreak[data + i] = true;
    // Steps to the next local header, right after this entry's compressed bytes.
    at = data + compressed;
  }

  // Holds for any input, broken or not. An entry comes back either with its exact original content
  // or as size -1, and the version is either absent or the true one. The return value is what
  // Validate said.
  auto check = [&](const std::string& bytes, const std::string& what) {
    SCOPED_TRACE(what);
    ZipArchive archive = Archive(bytes);
    const bool valid = archive.Validate();
    // Whatever is returned under a name of the original is its original
    // content: a change is caught, never served.
    for (const ZipEntry& e : entries) {
      ReadResult r = Read(archive, e.name);
      if (r.found) {
        EXPECT_EQ(r.data, e.data) << e.name;
      } else {
        EXPECT_EQ(r.size, -1) << e.name;
      }
    }
    const uint32_t version = archive.WebUiVersion();
    EXPECT_TRUE(version == 0 || version == (1u << 16) + 2) << version;
    return valid;
  };

  ASSERT_TRUE(check(good, "unchanged"));
  for (size_t offset = 0; offset < good.size(); ++offset) {
    const bool cutValid = check(good.substr(0, offset), "cut at " + std::to_string(offset));
    // Every cut before centralStart + 30 must fail, because the walk only ends at a whole 30-byte
    // read that starts with the central signature. From that length on, the walk ends there and
    // validation passes.
    EXPECT_EQ(cutValid, offset >= centralStart + 30) << "cut at " << offset;
    // Three flips per byte: the lowest bit, the highest bit and all eight.
    for (uint8_t flip : {0x01, 0x80, 0xFF}) {
      std::string bytes = good;
      bytes[offset] = static_cast<char>(bytes[offset] ^ flip);
      std::ostringstream what;
      what << "byte " << offset << " xor " << int(flip);
      const bool valid = check(bytes, what.str());
      if (mustBreak[offset]) {
        EXPECT_FALSE(valid) << what.str();
      }
      // Version and flags, the time and date, and everything in the central directory after its
      // first signature do not affect validation, so changing them must keep the archive valid.
      if (unused[offset] || timeField[offset] || offset >= centralStart + 4) {
        EXPECT_TRUE(valid) << what.str();
      }
    }
  }
}

// The steps of the walk, on an open file: ReadData itself refuses output of
// another size than announced, whatever the CRC says.
TEST_F(ZipArchiveTest, ReadDataReturnsExactlyTheAnnouncedSize) {
  const std::string text = "The quick brown fox jumps over the lazy dog.";
  ZipEntry shortStream = Deflated("short", text);
  // Announces 4 more bytes than the stream yields, while the CRC stays that of the text.
  shortStream.size = static_cast<uint32_t>(text.size() + 4);
  ZipEntry good = Deflated("good", text);
  good.extra = "XXXX";
  ZipArchive archive = Archive(ZipBytes({shortStream, good}));

  // A separate handle drives the steps directly. The calls share its read position, so their order
  // matters: ReadHeader, then ReadData or SkipData, then ReadHeader again.
  std::FILE* file = std::fopen(ZipPath().c_str(), "rb");
  ASSERT_NE(file, nullptr);
  std::shared_ptr<ZippedFile> first = archive.ReadHeader(file);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name, L"short");
  EXPECT_EQ(first->method, 8u);
  EXPECT_EQ(first->size, text.size() + 4);
  // The short output is refused even though its CRC is the text's own.
  EXPECT_EQ(archive.ReadData(file, *first), nullptr);

  // ReadData left the stream somewhere in the data; start over and skip.
  std::rewind(file);
  // Reading from the start again puts the position back at the first local header.
  first = archive.ReadHeader(file);
  ASSERT_TRUE(first);
  // Moves past the compressed bytes without inflating them, which leaves the position at the
  // second local header.
  ASSERT_TRUE(archive.SkipData(file, *first));
  std::shared_ptr<ZippedFile> second = archive.ReadHeader(file);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->name, L"good");
  // The 4-byte extra field is counted and stepped over before the data.
  EXPECT_EQ(second->extraLength, 4u);
  EXPECT_EQ(second->crc, Crc(text));
  std::unique_ptr<uint8_t[]> data = archive.ReadData(file, *second);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data.get()), text.size()), text);
  // Past the last local entry, ReadHeader meets the central directory and returns an end marker
  // rather than failing.
  std::shared_ptr<ZippedFile> end = archive.ReadHeader(file);
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->IsEndMarker());
  EXPECT_EQ(end->name, L"%eof%");
  EXPECT_EQ(end->size, 0u);
  std::fclose(file);
}

// ---- inflation ------------------------------------------------------------------

TEST(InflateRaw, ReportsEndOfStreamShortInputAndShortOutput) {
  const std::string text = "hello hello hello hello";
  const std::string stream = Deflate(text);
  std::vector<uint8_t> out(text.size() + 8);

  size_t length = out.size();
  // length goes in as the room in out and comes back as the number of bytes produced.
  EXPECT_EQ(InflateRaw(out.data(), length, reinterpret_cast<const uint8_t*>(stream.data()), stream.size()), Z_OK);
  // Spare room is not an error: success with fewer bytes is why callers must check the length
  // against the announced size.
  EXPECT_EQ(length, text.size());  // room left over: fewer bytes produced, still success
  EXPECT_EQ(std::string(out.begin(), out.begin() + length), text);

  length = out.size();
  // One byte short of input leaves the stream unfinished, which is reported as Z_DATA_ERROR.
  EXPECT_EQ(InflateRaw(out.data(), length, reinterpret_cast<const uint8_t*>(stream.data()), stream.size() - 1),
            Z_DATA_ERROR);
  length = text.size() - 1;
  // An output one byte too small is reported as Z_BUF_ERROR rather than being cut silently.
  EXPECT_EQ(InflateRaw(out.data(), length, reinterpret_cast<const uint8_t*>(stream.data()), stream.size()),
            Z_BUF_ERROR);

  const std::string empty = Deflate("");
  length = 0;
  // An empty stream with a null buffer and zero room succeeds and produces nothing.
  EXPECT_EQ(InflateRaw(nullptr, length, reinterpret_cast<const uint8_t*>(empty.data()), empty.size()), Z_OK);
  EXPECT_EQ(length, 0u);
}

}  // namespace
