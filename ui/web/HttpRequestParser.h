// The web server's HTTP/1.1 request parser: a value that is fed the bytes of
// one connection and holds the request being read, byte by byte, with the
// state of the parse. It knows nothing of sockets: a connection feeds it what
// it reads, tests and the fuzz target feed it bytes directly.
//
// Bounds: the request line and every header line at most kLineLimit bytes
// (the bytes skipped before the final LF count too), a body at most
// kBodyLimit bytes (a larger Content-Length is refused at once, since such a
// body could never be taken whole). Header names compare without regard to
// letter case.
//
// Framing: a Content-Length gives every method its body (a GET's too, so its
// body is never read as the next request). A request whose body's end can't
// be known for sure (a Transfer-Encoding, more than one Content-Length, or
// one that is not all digits) completes at the end of its head with `framing`
// saying why: it is to be refused, and the connection closed after that
// answer, since where the next request would begin is unknown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <string>

class HttpRequestParser {
 public:
  enum ParseState {
    MethodStart,
    Method,
    Uri,
    VersionH,
    VersionT1,
    VersionT2,
    VersionP,
    VersionSlash,
    MajorStart,
    Major,
    MinorStart,
    Minor,
    RequestLineLf,
    HeaderLineStart,
    HeaderName,
    HeaderSpace,
    HeaderValue,
    HeaderLf,
    FinalLf,
    Content,
  };

  // Good: a request is complete (the state is back at MethodStart); Bad: a
  // byte the grammar does not allow, or a bound was passed (the connection
  // is to be closed); NeedMore: every byte given was taken and the request is
  // not complete yet.
  enum class ParseResult { Good, Bad, NeedMore };

  static constexpr std::size_t kLineLimit = 8 * 1024;
  static constexpr int32_t kBodyLimit = 1024 * 1024;

  HttpRequestParser();

  // Feeds bytes to the parser. Stops after the byte that completes a request
  // (Good) or at the first byte refused (Bad); `used` is the count of bytes
  // taken. Any split of the same bytes gives the same requests. The first
  // byte of a request empties every field of the previous one.
  ParseResult Parse(const char* data, std::size_t length, std::size_t& used);

  // Whether the body of the complete request is framed soundly.
  enum class Framing { Sound, BadLength, TransferEncoding };

  // A request has begun and is not complete yet (a request has a deadline
  // from its first byte to its last).
  bool InRequest() const { return state != MethodStart; }

  // The complete request asks for the connection to be closed after its
  // answer ("Connection: close", or HTTP/1.0 without "keep-alive").
  bool WantsClose() const;

  // Cuts the query off the target (at its first '?', unless that is the
  // first byte) into `query`: pieces split at '&' and '=', widened byte by
  // byte, not URL-decoded; a key keeps its first value.
  void DecodeQuery();
  // The body's form fields into `form`: keys widened byte by byte, values
  // URL-decoded and read as UTF-8; a key keeps its first value. False (and
  // `formValid` false) when a value is not UTF-8 (the fields before it
  // stay).
  bool DecodeForm();
  // The query parameter "sessionid" as a number; 0 when it is missing or
  // not a number.
  uint32_t QuerySession() const;

  ParseState state;
  std::string method;
  std::string uri;
  std::string headerName;
  std::string headerValue;
  std::string body;
  std::string credentials;
  std::tm ifModifiedSince;
  int32_t contentLength;
  int32_t bodyReceived;
  std::map<std::wstring, std::wstring> query;
  std::map<std::wstring, std::wstring> form;

  // The Origin and Host headers of the request, for the same-origin and
  // host rules; `originSeen` false when there was no Origin, `hostHeaders`
  // the count of Host lines.
  std::string origin;
  bool originSeen;
  std::string host;
  int hostHeaders;
  // The Sec-Fetch-Site header ("" when absent).
  std::string fetchSite;
  // The Referer header ("" when absent).
  std::string referer;
  // The Connection header named "close" / "keep-alive"; the request line's
  // version numbers (held at 999).
  bool connectionClose;
  bool connectionKeepAlive;
  int versionMajor;
  int versionMinor;
  // Set at the end of the head (see Framing above).
  Framing framing;
  // False when DecodeForm met a value that is not UTF-8.
  bool formValid;

 private:
  void ResetRequest();
  void StoreHeader();

  // Bytes of the current request line or header line (and of the bytes
  // skipped before the final LF).
  std::size_t lineBytes;
  // The head's Content-Length lines, and whether each was all digits; a
  // Transfer-Encoding line.
  int contentLengthLines;
  bool contentLengthDigits;
  bool transferEncoding;
};

// An HTTP date "Sun, 06 Nov 1994 08:49:37 GMT" into `out` (weekday, day,
// month, year, time; daylight flag 0; the zone is not read). False when the
// text has not exactly six space-separated pieces, the weekday or month name
// is not one of the English abbreviations (letter case included), or the time
// has not exactly three ':'-separated parts; fields set before the failure
// stay set.
bool ParseHttpDate(const std::wstring& text, std::tm& out);

// "Wed, 01 Mar 2000 12:00:00 GMT" of a UTC calendar time (English names
// whatever the locale).
std::string FormatHttpDate(const std::tm& time);
