/*
 * Turns the bytes of one connection into HTTP requests with a state machine that takes one byte
 * per step. Parse walks the request line and then each header line, handing each finished header
 * to StoreHeader, which only records what it saw. At the final LF of the head, Parse decides the
 * framing and whether a body follows. After Parse returns Good, the caller reads the stored fields
 * and may run DecodeQuery, DecodeForm and QuerySession on them. The fields stay until the next
 * request's first byte. ParseHttpDate and FormatHttpDate convert between std::tm and the text form
 * of an HTTP date.
 */
#include "ui/web/HttpRequestParser.h"

#include "base/TextHelpers.h"
#include "base/Utf8Units.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Bytes 0-31 and DEL; bytes 128 and up are not controls here, so a target or header value may hold
// them.
bool IsControl(unsigned char c) { return c < 32 || c == 127; }

bool IsSeparator(unsigned char c) {
  switch (c) {
    case '\t':
    case ' ':
    case '"':
    case '(':
    case ')':
    case ',':
    case '/':
    case ':':
    case ';':
    case '<':
    case '=':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '{':
    case '}': return true;
    default: return false;
  }
}

// A method or header-name byte must be printable ASCII and not a separator: 'G' passes, while '('
// or 0xC3 does not.
bool IsToken(unsigned char c) { return c < 128 && !IsControl(c) && !IsSeparator(c); }

}  // namespace

// Starts at MethodStart with framing Sound and formValid true, the same values ResetRequest
// restores for each request.
HttpRequestParser::HttpRequestParser()
    : state(MethodStart),
      ifModifiedSince(),
      contentLength(0),
      bodyReceived(0),
      originSeen(false),
      hostHeaders(0),
      connectionClose(false),
      connectionKeepAlive(false),
      versionMajor(0),
      versionMinor(0),
      framing(Framing::Sound),
      formValid(true),
      lineBytes(0),
      contentLengthLines(0),
      contentLengthDigits(true),
      transferEncoding(false) {}

// Parse calls this on a request's first byte, not at completion, so a handler can still read the
// finished request after Good. lineBytes is not touched here; Parse resets it at each LF.
void HttpRequestParser::ResetRequest() {
  method.clear();
  uri.clear();
  headerName.clear();
  headerValue.clear();
  body.clear();
  credentials.clear();
  // A zeroed date has tm_year 0, which marks a missing or unreadable If-Modified-Since.
  std::memset(&ifModifiedSince, 0, sizeof ifModifiedSince);
  contentLength = 0;
  bodyReceived = 0;
  query.clear();
  form.clear();
  origin.clear();
  originSeen = false;
  host.clear();
  hostHeaders = 0;
  fetchSite.clear();
  referer.clear();
  connectionClose = false;
  connectionKeepAlive = false;
  versionMajor = 0;
  versionMinor = 0;
  framing = Framing::Sound;
  formValid = true;
  contentLengthLines = 0;
  contentLengthDigits = true;
  transferEncoding = false;
}

// Header names are compared without regard to letter case, as HTTP has it: a
// proxy in front may write them in any case, and a length that went unread
// would make the body a second request.
void HttpRequestParser::StoreHeader() {
  // ParseHttpDate can fail with some fields already set, so a failed date is zeroed whole.
  if (EqualsNoCase(headerName, "If-Modified-Since")) {
    if (!ParseHttpDate(ToWide(headerValue), ifModifiedSince)) std::memset(&ifModifiedSince, 0, sizeof ifModifiedSince);
  } else if (EqualsNoCase(headerName, "Content-Length")) {
    // Digits only: a sign, a blank or a list would be read one way here and
    // another way by a proxy in front.
    ++contentLengthLines;
    // An empty value counts as not digits.
    bool digits = !headerValue.empty();
    int64_t value = 0;
    for (char ch : headerValue) {
      if (!IsDigit(static_cast<unsigned char>(ch))) digits = false;
      // Held just past the bound: any larger length is refused alike.
      if (digits) value = std::min<int64_t>(value * 10 + (ch - '0'), int64_t(kBodyLimit) + 1);
    }
    // This is sticky across lines: one bad Content-Length among several marks the whole head.
    contentLengthDigits = contentLengthDigits && digits;
    // '12a' gives -1. '99999999999' stops at kBodyLimit + 1, so the int32_t cast can't overflow,
    // and FinalLf then refuses the length as too large.
    contentLength = digits ? int32_t(value) : -1;
  } else if (EqualsNoCase(headerName, "Transfer-Encoding")) {
    // Any value counts, even an empty one; the body is then not read, and framing becomes
    // TransferEncoding.
    transferEncoding = true;
  } else if (EqualsNoCase(headerName, "Authorization")) {
    // Only the scheme spelled exactly 'Basic' is kept. The credentials are the text after its six
    // bytes 'Basic ', so 'Basic abc' gives 'abc' and a bare 'Basic ' gives empty.
    if (headerValue.compare(0, 5, "Basic") == 0) {
      credentials = headerValue.size() >= 7 ? headerValue.substr(6) : std::string();
    } else {
      credentials.clear();
    }
  } else if (EqualsNoCase(headerName, "Origin")) {
    origin = headerValue;
    // originSeen tells a missing Origin apart from an empty one.
    originSeen = true;
  } else if (EqualsNoCase(headerName, "Host")) {
    host = headerValue;
    // host keeps the last value seen, while hostHeaders says how many Host lines there were.
    ++hostHeaders;
  } else if (EqualsNoCase(headerName, "Sec-Fetch-Site")) {
    fetchSite = headerValue;
  } else if (EqualsNoCase(headerName, "Referer")) {
    referer = headerValue;
  } else if (EqualsNoCase(headerName, "Connection")) {
    // A list of options: "close", "keep-alive", others.
    for (std::string option : SplitAtEach(headerValue, ',')) {
      // Only spaces are trimmed, not tabs: ' keep-alive ' becomes 'keep-alive', and an option of
      // blanks becomes empty and matches neither name.
      std::size_t first = option.find_first_not_of(' ');
      std::size_t last = option.find_last_not_of(' ');
      option = first == std::string::npos ? std::string() : option.substr(first, last - first + 1);
      if (EqualsNoCase(option, "close")) connectionClose = true;
      if (EqualsNoCase(option, "keep-alive")) connectionKeepAlive = true;
    }
  }
}

// Each byte moves the machine one step, except in Content, which copies as much of the body as is
// present at once. Parse returns at the first Good or Bad. Bytes after a complete request stay in
// the caller's buffer for the next call.
HttpRequestParser::ParseResult HttpRequestParser::Parse(const char* data, std::size_t length, std::size_t& used) {
  used = 0;
  while (used < length) {
    const unsigned char c = static_cast<unsigned char>(data[used]);
    ++used;
    // The count covers every byte of the current line, body bytes excepted, and is reset at each
    // LF. So a request line of kLineLimit + 1 bytes is Bad even before its CR arrives.
    if (state != Content && ++lineBytes > kLineLimit) return ParseResult::Bad;
    switch (state) {
      case MethodStart:
        if (!IsToken(c)) return ParseResult::Bad;
        // The previous request's fields are cleared only now, when a new request begins.
        ResetRequest();
        method.push_back(char(c));
        state = Method;
        break;
      case Method:
        // Exactly one space separates the parts. In 'GET  /', the second space ends an empty
        // target, and the '/' that follows is then Bad at VersionH.
        if (c == ' ') {
          state = Uri;
        } else if (IsToken(c)) {
          method.push_back(char(c));
        } else {
          return ParseResult::Bad;
        }
        break;
      case Uri:
        if (c == ' ') {
          state = VersionH;
        } else if (IsControl(c)) {
          return ParseResult::Bad;
        } else {
          uri.push_back(char(c));
        }
        break;
      case VersionH:
        if (c != 'H') return ParseResult::Bad;
        state = VersionT1;
        break;
      case VersionT1:
        if (c != 'T') return ParseResult::Bad;
        state = VersionT2;
        break;
      case VersionT2:
        if (c != 'T') return ParseResult::Bad;
        state = VersionP;
        break;
      case VersionP:
        if (c != 'P') return ParseResult::Bad;
        state = VersionSlash;
        break;
      case VersionSlash:
        if (c != '/') return ParseResult::Bad;
        state = MajorStart;
        break;
      case MajorStart:
        if (!IsDigit(c)) return ParseResult::Bad;
        versionMajor = c - '0';
        state = Major;
        break;
      case Major:
        if (c == '.') {
          state = MinorStart;
        } else if (IsDigit(c)) {
          // The value is clamped at 999 so long digit runs can't overflow: '1234' goes 1, 12, 123,
          // then 999, and stays there.
          versionMajor = std::min(versionMajor * 10 + (c - '0'), 999);
        } else {
          return ParseResult::Bad;
        }
        break;
      case MinorStart:
        if (!IsDigit(c)) return ParseResult::Bad;
        versionMinor = c - '0';
        state = Minor;
        break;
      case Minor:
        // The minor number ends only at CR, so a blank after 'HTTP/1.1' is Bad.
        if (c == '\r') {
          state = RequestLineLf;
        } else if (IsDigit(c)) {
          versionMinor = std::min(versionMinor * 10 + (c - '0'), 999);
        } else {
          return ParseResult::Bad;
        }
        break;
      case RequestLineLf:
        if (c != '\n') return ParseResult::Bad;
        state = HeaderLineStart;
        lineBytes = 0;
        break;
      case HeaderLineStart:
        // A line that starts with CR is empty and ends the head.
        if (c == '\r') {
          state = FinalLf;
        } else if (IsToken(c)) {
          headerName.push_back(char(c));
          state = HeaderName;
        } else {
          return ParseResult::Bad;
        }
        break;
      case HeaderName:
        if (c == ':') {
          state = HeaderSpace;
        } else if (IsToken(c)) {
          headerName.push_back(char(c));
        } else {
          return ParseResult::Bad;
        }
        break;
      case HeaderSpace:
        // Exactly one space must follow the colon. 'Host:x' or a tab there is Bad, and a second
        // space becomes part of the value.
        if (c != ' ') return ParseResult::Bad;
        state = HeaderValue;
        break;
      case HeaderValue:
        if (c == '\r') {
          // The header is stored at its CR, before its LF is checked; name and value are then
          // emptied for the next line.
          StoreHeader();
          headerName.clear();
          headerValue.clear();
          state = HeaderLf;
        } else if (IsControl(c)) {
          return ParseResult::Bad;
        } else {
          headerValue.push_back(char(c));
        }
        break;
      case HeaderLf:
        if (c != '\n') return ParseResult::Bad;
        state = HeaderLineStart;
        lineBytes = 0;
        break;
      case FinalLf:
        // Anything between the final CR and its LF is skipped.
        if (c != '\n') break;
        lineBytes = 0;
        // Transfer-Encoding takes precedence over a bad length. With either one, the body is not
        // read.
        if (transferEncoding) {
          framing = Framing::TransferEncoding;
        } else if (contentLengthLines > 1 || !contentLengthDigits) {
          framing = Framing::BadLength;
        }
        // A request without a sound length ends here; what follows is not
        // read.
        if (framing != Framing::Sound || contentLength == 0) {
          state = MethodStart;
          return ParseResult::Good;
        }
        // A body that is announced too large would never be taken whole.
        if (contentLength > kBodyLimit) return ParseResult::Bad;
        state = Content;
        break;
      case Content: {
        // The rest of the body in one piece, as far as it is here.
        std::size_t want = std::size_t(contentLength - bodyReceived) - 1;
        // The loop already took the byte in c, hence the -1 in want. Example: Content-Length 5 and
        // only 'he' present. take is 1, bodyReceived becomes 2, and the result is NeedMore. The
        // next call starts at 'l', with want 5 - 2 - 1 = 2.
        std::size_t take = std::min(want, length - used);
        body.push_back(char(c));
        body.append(data + used, take);
        used += take;
        bodyReceived += int32_t(take + 1);
        // The copy never passes contentLength, so the next request's bytes stay unused in the
        // caller's buffer.
        if (bodyReceived == contentLength) {
          state = MethodStart;
          return ParseResult::Good;
        }
        break;
      }
    }
  }
  // Every byte was taken and no request completed; the state carries over to the next call.
  return ParseResult::NeedMore;
}

// 'close' takes precedence over 'keep-alive'. HTTP/1.0 and 0.x close unless keep-alive was named;
// HTTP/1.1 and later stay open unless close was named.
bool HttpRequestParser::WantsClose() const {
  if (connectionClose) return true;
  // Before HTTP/1.1 a connection closes unless the client asks to keep it.
  const bool before11 = versionMajor < 1 || (versionMajor == 1 && versionMinor == 0);
  return before11 && !connectionKeepAlive;
}

// With target '/a?x=1', query gets x = 1 and uri becomes '/a'. Pieces that split into fewer than
// two parts are skipped.
void HttpRequestParser::DecodeQuery() {
  std::size_t mark = uri.find('?');
  if (mark == std::string::npos || mark == 0) return;
  for (const std::string& piece : SplitAtEach(uri.substr(mark + 1), '&')) {
    std::vector<std::string> parts = SplitAtEach(piece, '=');
    if (parts.size() >= 2) query.emplace(ToWide(parts[0]), ToWide(parts[1]));
  }
  // The target is cut only after the query has been copied out of it.
  uri.resize(mark);
}

// Fields are decoded in body order, and decoding stops at the first value that is not UTF-8; keys
// are not URL-decoded.
bool HttpRequestParser::DecodeForm() {
  for (const std::string& piece : SplitAtEach(body, '&')) {
    std::vector<std::string> parts = SplitAtEach(piece, '=');
    if (parts.size() < 2) continue;
    std::wstring value;
    if (!Utf8ToUnits(UrlDecode(parts[1]), value)) {
      formValid = false;
      return false;
    }
    form.emplace(ToWide(parts[0]), value);
  }
  return true;
}

uint32_t HttpRequestParser::QuerySession() const {
  auto it = query.find(L"sessionid");
  // A missing key gives 0; otherwise the value is ToInt's result, with 0 as its fallback, cast to
  // unsigned.
  return it == query.end() ? 0 : uint32_t(ToInt(it->second, 0));
}

// ---------------------------------------------------------------------------
// Dates

bool ParseHttpDate(const std::wstring& text, std::tm& out) {
  // The weekday names carry their comma, as the first piece of an HTTP date does.
  static const wchar_t* const kDays[] = {L"Sun,", L"Mon,", L"Tue,", L"Wed,", L"Thu,", L"Fri,", L"Sat,"};
  static const wchar_t* const kMonths[] = {L"Jan", L"Feb", L"Mar", L"Apr", L"May", L"Jun",
                                           L"Jul", L"Aug", L"Sep", L"Oct", L"Nov", L"Dec"};
  // 'Sun, 06 Nov 1994 08:49:37 GMT' splits into six pieces; the sixth, the zone, is not checked.
  std::vector<std::wstring> pieces = SplitAtEach(text, L' ');
  if (pieces.size() != 6) return false;
  out.tm_isdst = 0;
  int day = -1;
  for (int i = 0; i < 7; ++i) {
    if (pieces[0] == kDays[i]) day = i;
  }
  if (day < 0) return false;
  out.tm_wday = day;
  // Day, year and clock parts use ToInt with a fallback of 0 and no range check. Only the names
  // and the piece counts can make the parse fail.
  out.tm_mday = ToInt(pieces[1], 0);
  int month = -1;
  for (int i = 0; i < 12; ++i) {
    if (pieces[2] == kMonths[i]) month = i;
  }
  if (month < 0) return false;
  out.tm_mon = month;
  // tm_year counts from 1900, so 1994 is stored as 94.
  out.tm_year = ToInt(pieces[3], 0) - 1900;
  std::vector<std::wstring> clock = SplitAtEach(pieces[4], L':');
  if (clock.size() != 3) return false;
  out.tm_hour = ToInt(clock[0], 0);
  out.tm_min = ToInt(clock[1], 0);
  out.tm_sec = ToInt(clock[2], 0);
  return true;
}

std::string FormatHttpDate(const std::tm& time) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char text[64];
  // Weekday and month are wrapped into range before indexing, even when negative: tm_wday -1 gives
  // ((-1 % 7) + 7) % 7 = 6, which is Sat.
  std::snprintf(text, sizeof text, "%s, %02d %s %d %02d:%02d:%02d GMT", kDays[((time.tm_wday % 7) + 7) % 7],
                time.tm_mday, kMonths[((time.tm_mon % 12) + 12) % 12], time.tm_year + 1900, time.tm_hour, time.tm_min,
                time.tm_sec);
  return text;
}
