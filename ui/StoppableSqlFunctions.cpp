#include "ui/StoppableSqlFunctions.h"

#include <sqlite3.h>

#include <cstring>
#include <string>
#include <utility>

const char StoppableSqlFunctions::kFormatBoundMessage[] = "printf() widths and precisions add up to more than 1048576";

namespace {

const char kInterrupted[] = "interrupted";

StoppableSqlFunctions* Of(sqlite3_context* context) {
  return static_cast<StoppableSqlFunctions*>(sqlite3_user_data(context));
}

// Counts `work` bytes passed over; once the statement must stop, the call's
// result is the error.
bool Stopped(sqlite3_context* context, StoppableSqlFunctions* functions, std::size_t work) {
  if (!functions || !functions->Due(work)) return false;
  sqlite3_result_error(context, kInterrupted, -1);
  return true;
}

int Limit(sqlite3_context* context, int what) { return sqlite3_limit(sqlite3_context_db_handle(context), what, -1); }

// Memory for a function's own work, as SQLite takes it: from its heap, and
// not more than the length bound of a value.
void* WorkMemory(sqlite3_context* context, sqlite3_int64 bytes) {
  if (bytes > Limit(context, SQLITE_LIMIT_LENGTH)) {
    sqlite3_result_error_toobig(context);
    return nullptr;
  }
  void* memory = sqlite3_malloc64(sqlite3_uint64(bytes));
  if (!memory) sqlite3_result_error_nomem(context);
  return memory;
}

// Past one character of UTF-8 text as SQLite cuts them: a byte from 0xC0 on
// with the continuation bytes after it, or any other single byte.
const unsigned char* SkipCharacter(const unsigned char* z) {
  if (*z++ >= 0xC0) {
    while ((*z & 0xC0) == 0x80) ++z;
  }
  return z;
}

// ---------------------------------------------------------------------------
// trim, ltrim, rtrim with a set of characters

constexpr int kLeft = 1;
constexpr int kRight = 2;

template <int kSides>
void Trim(sqlite3_context* context, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return;
  const unsigned char* in = sqlite3_value_text(argv[0]);
  if (!in) return;
  unsigned left = unsigned(sqlite3_value_bytes(argv[0]));
  const unsigned char* set = sqlite3_value_text(argv[1]);
  if (!set) return;
  int count = 0;
  const unsigned char* setEnd = set;
  for (; *setEnd; ++count) setEnd = SkipCharacter(setEnd);
  StoppableSqlFunctions* functions = Of(context);
  // The set is read twice before the trimming starts.
  if (Stopped(context, functions, 2 * std::size_t(setEnd - set))) return;
  if (count > 0) {
    // Where each character of the set starts and its length, in one block
    // as SQLite makes it (a set too large for that block is too big).
    auto** starts = static_cast<const unsigned char**>(
        WorkMemory(context, sqlite3_int64(count) * sqlite3_int64(sizeof(char*) + sizeof(unsigned))));
    if (!starts) return;
    unsigned* lengths = reinterpret_cast<unsigned*>(&starts[count]);
    int i = 0;
    for (const unsigned char* z = set; *z; ++i) {
      starts[i] = z;
      z = SkipCharacter(z);
      lengths[i] = unsigned(z - starts[i]);
    }
    bool stopped = false;
    if (kSides & kLeft) {
      while (left > 0) {
        unsigned length = 0;
        int k = 0;
        std::size_t compared = 1;
        for (; k < count; ++k) {
          length = lengths[k];
          if (length > left) continue;
          compared += length;
          if (std::memcmp(in, starts[k], length) == 0) break;
        }
        if ((stopped = Stopped(context, functions, compared))) break;
        if (k >= count) break;
        in += length;
        left -= length;
      }
    }
    if ((kSides & kRight) && !stopped) {
      while (left > 0) {
        unsigned length = 0;
        int k = 0;
        std::size_t compared = 1;
        for (; k < count; ++k) {
          length = lengths[k];
          if (length > left) continue;
          compared += length;
          if (std::memcmp(&in[left - length], starts[k], length) == 0) break;
        }
        if ((stopped = Stopped(context, functions, compared))) break;
        if (k >= count) break;
        left -= length;
      }
    }
    sqlite3_free(starts);
    if (stopped) return;
  }
  sqlite3_result_text(context, reinterpret_cast<const char*>(in), int(left), SQLITE_TRANSIENT);
}

// ---------------------------------------------------------------------------
// instr

void Instr(sqlite3_context* context, int, sqlite3_value** argv) {
  const int haystackType = sqlite3_value_type(argv[0]);
  const int needleType = sqlite3_value_type(argv[1]);
  if (haystackType == SQLITE_NULL || needleType == SQLITE_NULL) return;
  int haystackBytes = sqlite3_value_bytes(argv[0]);
  int needleBytes = sqlite3_value_bytes(argv[1]);
  int position = 1;
  // Copies of the two when a blob is looked for in text or the other way
  // round: both are compared as text.
  sqlite3_value* haystackText = nullptr;
  sqlite3_value* needleText = nullptr;
  bool outOfMemory = false;
  if (needleBytes > 0) {
    const unsigned char* haystack;
    const unsigned char* needle;
    bool text = true;
    if (haystackType == SQLITE_BLOB && needleType == SQLITE_BLOB) {
      haystack = static_cast<const unsigned char*>(sqlite3_value_blob(argv[0]));
      needle = static_cast<const unsigned char*>(sqlite3_value_blob(argv[1]));
      text = false;
    } else if (haystackType != SQLITE_BLOB && needleType != SQLITE_BLOB) {
      haystack = sqlite3_value_text(argv[0]);
      needle = sqlite3_value_text(argv[1]);
    } else {
      haystackText = sqlite3_value_dup(argv[0]);
      haystack = sqlite3_value_text(haystackText);
      haystackBytes = sqlite3_value_bytes(haystackText);
      needleText = sqlite3_value_dup(argv[1]);
      needle = sqlite3_value_text(needleText);
      needleBytes = sqlite3_value_bytes(needleText);
      outOfMemory = !haystack;
    }
    outOfMemory = outOfMemory || !needle || (haystackBytes && !haystack);
    if (!outOfMemory) {
      StoppableSqlFunctions* functions = Of(context);
      const unsigned char first = needle[0];
      while (needleBytes <= haystackBytes &&
             (haystack[0] != first || std::memcmp(haystack, needle, std::size_t(needleBytes)) != 0)) {
        // On to the next character (of text; the next byte of a blob),
        // with all its continuation bytes.
        int next = 1;
        while (text && (haystack[next] & 0xC0) == 0x80) ++next;
        if (Stopped(context, functions, std::size_t(next) + (haystack[0] == first ? std::size_t(needleBytes) : 0))) {
          sqlite3_value_free(haystackText);
          sqlite3_value_free(needleText);
          return;
        }
        ++position;
        haystackBytes -= next;
        haystack += next;
      }
      if (needleBytes > haystackBytes) position = 0;
    }
  }
  if (outOfMemory) {
    sqlite3_result_error_nomem(context);
  } else {
    sqlite3_result_int(context, position);
  }
  sqlite3_value_free(haystackText);
  sqlite3_value_free(needleText);
}

// ---------------------------------------------------------------------------
// replace

void Replace(sqlite3_context* context, int, sqlite3_value** argv) {
  const unsigned char* in = sqlite3_value_text(argv[0]);
  if (!in) return;
  const int inBytes = sqlite3_value_bytes(argv[0]);
  const unsigned char* pattern = sqlite3_value_text(argv[1]);
  if (!pattern) return;
  if (pattern[0] == 0) {
    sqlite3_result_value(context, argv[0]);
    return;
  }
  const int patternBytes = sqlite3_value_bytes(argv[1]);
  const unsigned char* with = sqlite3_value_text(argv[2]);
  if (!with) return;
  const int withBytes = sqlite3_value_bytes(argv[2]);
  sqlite3_int64 outBytes = sqlite3_int64(inBytes) + 1;
  auto* out = static_cast<unsigned char*>(WorkMemory(context, outBytes));
  if (!out) return;
  StoppableSqlFunctions* functions = Of(context);
  const int lastStart = inBytes - patternBytes;
  unsigned grown = 0;
  int i = 0;
  int j = 0;
  for (; i <= lastStart; ++i) {
    const bool firstMatches = in[i] == pattern[0];
    if (Stopped(context, functions, firstMatches ? std::size_t(patternBytes) : 1)) {
      sqlite3_free(out);
      return;
    }
    if (!firstMatches || std::memcmp(&in[i], pattern, std::size_t(patternBytes)) != 0) {
      out[j++] = in[i];
      continue;
    }
    if (withBytes > patternBytes) {
      outBytes += withBytes - patternBytes;
      if (outBytes - 1 > Limit(context, SQLITE_LIMIT_LENGTH)) {
        sqlite3_result_error_toobig(context);
        sqlite3_free(out);
        return;
      }
      // Grown at the replacements whose count is a power of two.
      ++grown;
      if ((grown & (grown - 1)) == 0) {
        auto* larger =
            static_cast<unsigned char*>(sqlite3_realloc64(out, sqlite3_uint64(outBytes + (outBytes - inBytes - 1))));
        if (!larger) {
          sqlite3_result_error_nomem(context);
          sqlite3_free(out);
          return;
        }
        out = larger;
      }
    }
    std::memcpy(&out[j], with, std::size_t(withBytes));
    j += withBytes;
    i += patternBytes - 1;
  }
  std::memcpy(&out[j], &in[i], std::size_t(inBytes - i));
  j += inBytes - i;
  out[j] = 0;
  sqlite3_result_text(context, reinterpret_cast<char*>(out), j, sqlite3_free);
}

// ---------------------------------------------------------------------------
// like and glob

// SQLite's reading of one UTF-8 character: the value bits of a lead byte,
// then of every continuation byte after it (however many); a sequence that
// gives an ASCII value, a surrogate or U+FFFE/U+FFFF reads as U+FFFD.
const unsigned char kLeadBits[] = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
    0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f,
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x00, 0x01, 0x02, 0x03, 0x00, 0x01, 0x00, 0x00,
};

uint32_t ReadMultiByte(const unsigned char*& z) {
  uint32_t c = *z++;
  if (c >= 0xC0) {
    c = kLeadBits[c - 0xC0];
    while ((*z & 0xC0) == 0x80) c = (c << 6) + (0x3F & *z++);
    if (c < 0x80 || (c & 0xFFFFF800) == 0xD800 || (c & 0xFFFFFFFE) == 0xFFFE) c = 0xFFFD;
  }
  return c;
}

uint32_t ReadCharacter(const unsigned char*& z) { return z[0] < 0x80 ? *z++ : ReadMultiByte(z); }

uint32_t AsciiLower(uint32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }
uint32_t AsciiUpper(uint32_t c) { return c >= 'a' && c <= 'z' ? c - 32 : c; }

struct PatternRules {
  uint32_t matchAll;  // '%' or '*'
  uint32_t matchOne;  // '_' or '?'
  uint32_t matchSet;  // '[' for glob, 0 for like
  bool noCase;        // ASCII letters match either case
};
const PatternRules kLikeRules = {'%', '_', 0, true};
const PatternRules kGlobRules = {'*', '?', '[', false};

enum Compared { kMatch = 0, kNoMatch = 1, kNoWildcardMatch = 2, kStopped = 3 };

// SQLite's pattern comparison, step for step; `functions` is asked as it
// goes, and kStopped ends it.
class PatternCompare {
 public:
  PatternCompare(const PatternRules& rules, uint32_t matchOther, StoppableSqlFunctions* functions)
      : rules(rules), matchOther(matchOther), functions(functions) {}

  int Compare(const unsigned char* pattern, const unsigned char* string) {
    uint32_t c;
    uint32_t c2;
    const uint32_t matchOne = rules.matchOne;
    const uint32_t matchAll = rules.matchAll;
    const unsigned char* escaped = nullptr;
    while ((c = Read(pattern)) != 0) {
      if (Due()) return kStopped;
      if (c == matchAll) {
        // Runs of the wildcards, each one of "?" taking a character.
        while ((c = Read(pattern)) == matchAll || (c == matchOne && matchOne != 0)) {
          if (c == matchOne && ReadMulti(string) == 0) return kNoWildcardMatch;
        }
        if (c == 0) return kMatch;
        if (c == matchOther) {
          if (rules.matchSet == 0) {
            c = ReadMulti(pattern);
            if (c == 0) return kNoWildcardMatch;
          } else {
            // A set right after the wildcard: tried at every position.
            while (*string) {
              if (Due()) return kStopped;
              const int result = Compare(&pattern[-1], string);
              if (result != kNoMatch) return result;
              string = Skip(string);
            }
            return kNoWildcardMatch;
          }
        }
        // The rest of the pattern from every position of the string where
        // its next character is.
        if (c < 0x80) {
          char stop[3] = {char(c), 0, 0};
          if (rules.noCase) {
            stop[0] = char(AsciiUpper(c));
            stop[1] = char(AsciiLower(c));
          }
          for (;;) {
            const std::size_t skipped = std::strcspn(reinterpret_cast<const char*>(string), stop);
            if (Due(skipped + 1)) return kStopped;
            string += skipped;
            if (string[0] == 0) break;
            ++string;
            const int result = Compare(pattern, string);
            if (result != kNoMatch) return result;
          }
        } else {
          while ((c2 = Read(string)) != 0) {
            if (Due()) return kStopped;
            if (c2 != c) continue;
            const int result = Compare(pattern, string);
            if (result != kNoMatch) return result;
          }
        }
        return kNoWildcardMatch;
      }
      if (c == matchOther) {
        if (rules.matchSet == 0) {
          c = ReadMulti(pattern);
          if (c == 0) return kNoMatch;
          escaped = pattern;
        } else {
          uint32_t prior = 0;
          bool seen = false;
          bool invert = false;
          c = ReadMulti(string);
          if (c == 0) return kNoMatch;
          c2 = ReadMulti(pattern);
          if (c2 == '^') {
            invert = true;
            c2 = ReadMulti(pattern);
          }
          if (c2 == ']') {
            if (c == ']') seen = true;
            c2 = ReadMulti(pattern);
          }
          while (c2 && c2 != ']') {
            if (Due()) return kStopped;
            if (c2 == '-' && pattern[0] != ']' && pattern[0] != 0 && prior > 0) {
              c2 = ReadMulti(pattern);
              if (c >= prior && c <= c2) seen = true;
              prior = 0;
            } else {
              if (c == c2) seen = true;
              prior = c2;
            }
            c2 = ReadMulti(pattern);
          }
          if (c2 == 0 || seen == invert) return kNoMatch;
          continue;
        }
      }
      c2 = Read(string);
      if (c == c2) continue;
      if (rules.noCase && c < 0x80 && c2 < 0x80 && AsciiLower(c) == AsciiLower(c2)) continue;
      if (c == matchOne && pattern != escaped && c2 != 0) continue;
      return kNoMatch;
    }
    return *string == 0 ? kMatch : kNoMatch;
  }

 private:
  // The readings of one character, each counting the bytes it passes over:
  // one character can be thousands of bytes long (a lead byte with all the
  // continuation bytes after it).
  uint32_t Read(const unsigned char*& z) {
    const unsigned char* from = z;
    const uint32_t c = ReadCharacter(z);
    passed += std::size_t(z - from);
    return c;
  }
  uint32_t ReadMulti(const unsigned char*& z) {
    const unsigned char* from = z;
    const uint32_t c = ReadMultiByte(z);
    passed += std::size_t(z - from);
    return c;
  }
  const unsigned char* Skip(const unsigned char* z) {
    const unsigned char* next = SkipCharacter(z);
    passed += std::size_t(next - z);
    return next;
  }
  // Counts the bytes passed over since the last time, and `more`.
  bool Due(std::size_t more = 0) {
    const std::size_t work = passed + more;
    passed = 0;
    return functions && functions->Due(work);
  }

  PatternRules rules;
  uint32_t matchOther;
  StoppableSqlFunctions* functions;
  std::size_t passed = 0;
};

void Match(sqlite3_context* context, int argc, sqlite3_value** argv, PatternRules rules) {
  // As the library was built: a blob matches no pattern, and no pattern
  // matches one.
  static const bool blobsNeverMatch = sqlite3_compileoption_used("LIKE_DOESNT_MATCH_BLOBS") != 0;
  if (blobsNeverMatch && (sqlite3_value_type(argv[0]) == SQLITE_BLOB || sqlite3_value_type(argv[1]) == SQLITE_BLOB)) {
    sqlite3_result_int(context, 0);
    return;
  }
  const unsigned char* pattern = sqlite3_value_text(argv[0]);
  const unsigned char* string = sqlite3_value_text(argv[1]);
  if (sqlite3_value_bytes(argv[0]) > Limit(context, SQLITE_LIMIT_LIKE_PATTERN_LENGTH)) {
    sqlite3_result_error(context, "LIKE or GLOB pattern too complex", -1);
    return;
  }
  uint32_t escape = rules.matchSet;
  if (argc == 3) {
    const unsigned char* text = sqlite3_value_text(argv[2]);
    if (!text) return;
    int characters = 0;
    for (const unsigned char* z = text; *z; ++characters) z = SkipCharacter(z);
    if (characters != 1) {
      sqlite3_result_error(context, "ESCAPE expression must be a single character", -1);
      return;
    }
    escape = ReadMultiByte(text);
    if (escape == rules.matchAll) rules.matchAll = 0;
    if (escape == rules.matchOne) rules.matchOne = 0;
  }
  if (!pattern || !string) return;
  const int result = PatternCompare(rules, escape, Of(context)).Compare(pattern, string);
  if (result == kStopped) {
    sqlite3_result_error(context, kInterrupted, -1);
  } else {
    sqlite3_result_int(context, result == kMatch);
  }
}

void Like(sqlite3_context* context, int argc, sqlite3_value** argv) { Match(context, argc, argv, kLikeRules); }
void Glob(sqlite3_context* context, int argc, sqlite3_value** argv) { Match(context, argc, argv, kGlobRules); }

// ---------------------------------------------------------------------------
// printf, format

// What one printf() call costs, reading the format and the arguments as
// SQLite's printf() does (it stops at an unknown conversion).
struct FormatCost {
  // The widths and precisions of the conversions added up: each conversion
  // costs its width, and its precision too, except where SQLite ignores
  // them (the width and precision of %n, the precision of %%) or where the
  // precision only cuts a string.
  int64_t sizes = 0;
  // The conversions (each one takes its time, whatever it costs in size)
  // and the bytes read: the format and the text or blob arguments taken.
  int64_t conversions = 0;
  int64_t bytesRead = 0;
};

FormatCost CostOf(const char* const format, int argc, sqlite3_value** argv) {
  int used = 1;
  auto intArgument = [&]() -> int64_t { return used < argc ? sqlite3_value_int64(argv[used++]) : 0; };
  FormatCost cost;
  const char* at = format;
  for (char c; (c = *at) != 0; ++at) {
    if (c != '%') {
      do {
        ++at;
      } while (*at && *at != '%');
      if (*at == 0) break;
    }
    if ((c = *++at) == 0) break;
    int width = 0;
    int precision = -1;
    bool done = false;
    do {
      switch (c) {
        case '-':
        case '+':
        case ' ':
        case '#':
        case '!':
        case '0':
        case ',': break;
        case 'l':
          c = *++at;
          if (c == 'l') c = *++at;
          done = true;
          break;
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9': {
          unsigned digits = unsigned(c - '0');
          while ((c = *++at) >= '0' && c <= '9') digits = digits * 10 + unsigned(c - '0');
          width = int(digits & 0x7fffffff);
          if (c != '.' && c != 'l') {
            done = true;
          } else {
            --at;
          }
          break;
        }
        case '*':
          width = int(intArgument());
          if (width < 0) width = width >= -2147483647 ? -width : 0;
          if ((c = at[1]) != '.' && c != 'l') {
            c = *++at;
            done = true;
          }
          break;
        case '.':
          c = *++at;
          if (c == '*') {
            precision = int(intArgument());
            if (precision < 0) precision = precision >= -2147483647 ? -precision : -1;
            c = *++at;
          } else {
            unsigned digits = 0;
            while (c >= '0' && c <= '9') {
              digits = digits * 10 + unsigned(c - '0');
              c = *++at;
            }
            precision = int(digits & 0x7fffffff);
          }
          if (c == 'l') {
            --at;
          } else {
            done = true;
          }
          break;
        default: done = true; break;
      }
    } while (!done && (c = *++at) != 0);
    if (c == 0) break;
    if (std::strchr("dsgzqQwcouxXfeEGipr", c)) {
      // Each takes one argument.
      if (used < argc) {
        const int type = sqlite3_value_type(argv[used]);
        if (type == SQLITE_TEXT || type == SQLITE_BLOB) cost.bytesRead += sqlite3_value_bytes(argv[used]);
        ++used;
      }
    } else if (c != 'n' && c != '%') {
      break;
    }
    ++cost.conversions;
    if (c != 'n') cost.sizes += width;
    if (precision > 0 && !std::strchr("szqQwn%", c)) cost.sizes += precision;
    if (cost.sizes > StoppableSqlFunctions::kFormatBound) break;
  }
  cost.bytesRead += at - format;
  return cost;
}

void Printf(sqlite3_context* context, int argc, sqlite3_value** argv) {
  StoppableSqlFunctions* functions = Of(context);
  if (argc >= 1) {
    const unsigned char* format = sqlite3_value_text(argv[0]);
    if (format) {
      const FormatCost cost = CostOf(reinterpret_cast<const char*>(format), argc, argv);
      if (cost.sizes > StoppableSqlFunctions::kFormatBound) {
        sqlite3_result_error(context, StoppableSqlFunctions::kFormatBoundMessage, -1);
        return;
      }
      // Counted before the call: SQLite's printf() runs it whole. So one row
      // of many calls, each under the bound, stops between two of them.
      if (Stopped(context, functions, std::size_t(cost.sizes + cost.conversions + cost.bytesRead))) return;
    }
  }
  sqlite3* db = sqlite3_context_db_handle(context);
  if (functions) {
    functions->Format(context, db, argc, argv);
  } else {
    StoppableSqlFunctions([] { return false; }).Format(context, db, argc, argv);
  }
}

// ---------------------------------------------------------------------------

struct Replacement {
  const char* name;
  int arguments;
  void (*call)(sqlite3_context*, int, sqlite3_value**);
};

const Replacement kReplacements[] = {
    {"trim", 2, Trim<kLeft | kRight>},
    {"ltrim", 2, Trim<kLeft>},
    {"rtrim", 2, Trim<kRight>},
    {"instr", 2, Instr},
    {"replace", 3, Replace},
    {"like", 2, Like},
    {"like", 3, Like},
    {"glob", 2, Glob},
    {"printf", -1, Printf},
    {"format", -1, Printf},
};

int Put(sqlite3* db, StoppableSqlFunctions* functions) {
  for (const Replacement& r : kReplacements) {
    const int rc =
        sqlite3_create_function_v2(db, r.name, r.arguments, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                   functions, r.call, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

}  // namespace

StoppableSqlFunctions::StoppableSqlFunctions(std::function<bool()> mustStop) : mustStop(std::move(mustStop)) {}

StoppableSqlFunctions::~StoppableSqlFunctions() {
  for (sqlite3_stmt* statement : formats) sqlite3_finalize(statement);
  sqlite3_close(formatter);
}

int StoppableSqlFunctions::Install(sqlite3* db) { return Put(db, this); }

int StoppableSqlFunctions::Remove(sqlite3* db) { return Put(db, nullptr); }

void StoppableSqlFunctions::Format(sqlite3_context* context, sqlite3* db, int argc, sqlite3_value** argv) {
  if (!formatter &&
      sqlite3_open_v2(":memory:", &formatter, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    sqlite3_close(formatter);
    formatter = nullptr;
    sqlite3_result_error_nomem(context);
    return;
  }
  // Too long for the caller's connection is too long here.
  sqlite3_limit(formatter, SQLITE_LIMIT_LENGTH, sqlite3_limit(db, SQLITE_LIMIT_LENGTH, -1));
  if (formats.size() <= std::size_t(argc)) formats.resize(std::size_t(argc) + 1, nullptr);
  sqlite3_stmt*& statement = formats[std::size_t(argc)];
  if (!statement) {
    std::string sql = "select printf(";
    for (int i = 1; i <= argc; ++i) sql += (i > 1 ? ",?" : "?") + std::to_string(i);
    sql += ")";
    if (sqlite3_prepare_v2(formatter, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      sqlite3_result_error(context, sqlite3_errmsg(formatter), -1);
      return;
    }
  }
  for (int i = 0; i < argc; ++i) sqlite3_bind_value(statement, i + 1, argv[i]);
  const int rc = sqlite3_step(statement);
  if (rc == SQLITE_ROW) {
    sqlite3_result_value(context, sqlite3_column_value(statement, 0));
  } else if (rc == SQLITE_TOOBIG) {
    sqlite3_result_error_toobig(context);
  } else if (rc == SQLITE_NOMEM) {
    sqlite3_result_error_nomem(context);
  } else {
    sqlite3_result_error(context, sqlite3_errmsg(formatter), -1);
  }
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
}
