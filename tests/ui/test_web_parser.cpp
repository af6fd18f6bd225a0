// The web server's request parser, fed each request whole and split at every
// byte offset (the result must not depend on how the bytes arrive); the
// decoding of query and form; HTTP dates; the header text of an answer. No
// socket: the parser is a value fed bytes.

#include "app/CZuvApp.h"
#include "base/TextHelpers.h"
#include "ui/web/HttpRequestParser.h"
#include "ui/web/WebResponse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// What the parser made of a request, as one line.
std::string Describe(const HttpRequestParser& c) {
  // Each field adds text only when it is set, so an expected string names just what the parser
  // found and a bare request reads as "METHOD [target]".
  std::string d = c.method + " [" + c.uri + "]";
  if (!c.body.empty()) d += " body=" + c.body;
  // A zero length prints nothing, so "length=0" never appears; a length that was not all digits is
  // stored as -1 and shows as "length=-1".
  if (c.contentLength) d += " length=" + std::to_string(c.contentLength);
  if (!c.credentials.empty()) d += " credentials=" + c.credentials;
  // A year field of 0 means no date was taken. The month is zero-based and printed raw, so a
  // January date reads "2024-0-2".
  if (c.ifModifiedSince.tm_year) {
    d += " since=" + std::to_string(c.ifModifiedSince.tm_year + 1900) + "-" + std::to_string(c.ifModifiedSince.tm_mon) +
         "-" + std::to_string(c.ifModifiedSince.tm_mday);
  }
  // The flag, not the text, decides, so an Origin line with an empty value would still print
  // "origin=".
  if (c.originSeen) d += " origin=" + c.origin;
  // hostHeaders counts Host lines while host holds the value of the last one. In "two Host lines",
  // the host is "rebind.test" and the text adds "(2 lines)".
  if (c.hostHeaders) d += " host=" + c.host;
  if (c.hostHeaders > 1) d += " (" + std::to_string(c.hostHeaders) + " lines)";
  if (!c.fetchSite.empty()) d += " fetch-site=" + c.fetchSite;
  if (!c.referer.empty()) d += " referer=" + c.referer;
  if (c.framing == HttpRequestParser::Framing::BadLength) d += " framing=length";
  if (c.framing == HttpRequestParser::Framing::TransferEncoding) d += " framing=transfer-encoding";
  if (c.connectionClose) d += " close";
  if (c.connectionKeepAlive) d += " keep-alive";
  // HTTP/1.1 is the usual case and is left out; any other version is printed as major.minor after
  // the clamp at 999.
  if (c.versionMajor != 1 || c.versionMinor != 1) {
    d += " version=" + std::to_string(c.versionMajor) + "." + std::to_string(c.versionMinor);
  }
  return d;
}

// Feeds the pieces in order; every completed request is described, a refusal
// ends the list with "bad"; bytes of an unfinished request end it with
// "more". A request whose framing is not sound ends the list too: the
// connection closes after its answer.
std::vector<std::string> Feed(const std::vector<std::string>& pieces) {
  // One parser serves every piece, so a request cut between pieces must resume from the state left
  // by the previous call. This is what the split runs test.
  HttpRequestParser c;
  std::vector<std::string> out;
  for (const std::string& piece : pieces) {
    std::size_t at = 0;
    while (at < piece.size()) {
      std::size_t used = 0;
      // Parse reports in `used` how many of the offered bytes it took. After Good it can stop
      // short, so the rest of the piece is offered again as the start of the next request.
      HttpRequestParser::ParseResult r = c.Parse(piece.data() + at, piece.size() - at, used);
      // The parser may never claim more bytes than it was given, or `at` would run past the piece.
      EXPECT_LE(used, piece.size() - at);
      at += used;
      if (r == HttpRequestParser::ParseResult::Bad) {
        out.push_back("bad");
        return out;
      }
      if (r == HttpRequestParser::ParseResult::Good) {
        // A completed request must leave the parser at the start state, ready for the next request
        // on the same connection.
        EXPECT_EQ(c.state, HttpRequestParser::MethodStart);
        out.push_back(Describe(c));
        // Bytes after a request with a bad or transfer-coded framing are never parsed, so they
        // cannot turn into a request of their own.
        if (c.framing != HttpRequestParser::Framing::Sound) return out;
      } else {
        // NeedMore must take every offered byte, keeping any partial line inside the parser. The
        // caller never offers those bytes again.
        EXPECT_EQ(at, piece.size());
      }
    }
  }
  // If the last piece ended inside a request, the list gets "more". A piece that ends exactly at a
  // request's end adds nothing.
  if (c.state != HttpRequestParser::MethodStart) out.push_back("more");
  return out;
}

// One input with its expected Feed output. The same list must come back whether the bytes arrive
// whole, split in two or one byte at a time.
struct ParseCase {
  const char* name;
  std::string bytes;
  std::vector<std::string> want;
  // Offsets tried: every one, or every `step`-th (and the last few) for the
  // long inputs.
  std::size_t step = 1;
};

void Check(const ParseCase& c) {
  SCOPED_TRACE(c.name);
  EXPECT_EQ(Feed({c.bytes}), c.want);
  // The split point moves by `step` until it lands within 8 bytes of the end, then by one. For 300
  // bytes with a step of 97, the splits are 1, 98, 195 and 292, then 293 to 299.
  for (std::size_t split = 1; split < c.bytes.size(); split += (split + 8 >= c.bytes.size() ? 1 : c.step)) {
    std::vector<std::string> got = Feed({c.bytes.substr(0, split), c.bytes.substr(split)});
    if (got != c.want) {
      // Only the first failing split is reported, which keeps a broken parser from printing
      // hundreds of failures for one case.
      ADD_FAILURE() << "split at " << split << ": " << ::testing::PrintToString(got);
      return;
    }
  }
  // The byte-by-byte run is limited to short inputs with a step of 1, because each byte becomes a
  // separate piece and a separate Feed call.
  if (c.step == 1 && c.bytes.size() < 400) {
    // One byte at a time.
    std::vector<std::string> bytes;
    for (char b : c.bytes) bytes.emplace_back(1, b);
    EXPECT_EQ(Feed(bytes), c.want);
  }
}

TEST(WebRequestParser, GoodRequests) {
  // The version digits are read as numbers held at 999, so "0001.99999" becomes 1.999. Header
  // names match in any letter case. A GET or HEAD with a length has its body read like a POST's.
  const std::vector<ParseCase> cases = {
      {"plain GET", "GET /client.htm HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", {"GET [/client.htm] host=127.0.0.1"}},
      {"no headers", "GET / HTTP/1.0\r\n\r\n", {"GET [/] version=1.0"}},
      {"long version numbers", "GET / HTTP/12.345\r\n\r\n", {"GET [/] version=12.345"}},
      {"version numbers are held at 999", "GET / HTTP/0001.99999\r\n\r\n", {"GET [/] version=1.999"}},
      {"bytes 128-255 in the target and a value",
       "GET /\xC3\xA9?a=\xFF HTTP/1.1\r\nX-Any: \xE2\x82\xAC ok\r\n\r\n",
       {"GET [/\xC3\xA9?a=\xFF]"}},
      {"empty target", "GET  HTTP/1.1\r\n\r\n", {"GET []"}},
      {"empty header value", "GET / HTTP/1.1\r\nX-Empty: \r\n\r\n", {"GET [/]"}},
      {"bytes before the final LF are skipped", "GET / HTTP/1.1\r\n\r\rjunk\x01\n", {"GET [/]"}},
      {"POST with a body",
       "POST /connector/command HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
       {"POST [/connector/command] body=hello length=5"}},
      {"POST of length 0 completes at the blank line", "POST /x HTTP/1.1\r\nContent-Length: 0\r\n\r\n", {"POST [/x]"}},
      {"POST without a length has no body", "POST /x HTTP/1.1\r\n\r\n", {"POST [/x]"}},
      {"a GET's length is honoured: its body is no request",
       "GET /a HTTP/1.1\r\nContent-Length: 19\r\n\r\nGET /b HTTP/1.1\r\n\r\nGET /c HTTP/1.1\r\n\r\n",
       {"GET [/a] body=GET /b HTTP/1.1\r\n\r\n length=19", "GET [/c]"}},
      {"a HEAD's too", "HEAD /a HTTP/1.1\r\nContent-Length: 2\r\n\r\nxy", {"HEAD [/a] body=xy length=2"}},
      // Header names in any letter case: a length that went unread would
      // make its body a second request.
      {"a lower-case length is the length",
       "POST /x HTTP/1.1\r\ncontent-length: 5\r\n\r\nhello",
       {"POST [/x] body=hello length=5"}},
      {"a length in capitals, then a request",
       "POST /x HTTP/1.1\r\nCONTENT-LENGTH: 3\r\n\r\nGETGET /y HTTP/1.1\r\n\r\n",
       {"POST [/x] body=GET length=3", "GET [/y]"}},
      {"other names in any case",
       "GET / HTTP/1.1\r\nauthorization: Basic dTpw\r\nIF-MODIFIED-SINCE: Tue, 02 Jan 2024 03:04:06 GMT\r\n"
       "HOST: localhost\r\nsec-fetch-site: cross-site\r\nCONNECTION: Close\r\n\r\n",
       {"GET [/] credentials=dTpw since=2024-0-2 host=localhost fetch-site=cross-site close"}},
      {"Connection options",
       "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\nGET / HTTP/1.1\r\nConnection: te, close\r\n\r\n",
       {"GET [/] keep-alive version=1.0", "GET [/] close"}},
      {"two Host lines",
       "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: rebind.test\r\n\r\n",
       {"GET [/] host=rebind.test (2 lines)"}},
      {"two requests in one piece",
       "GET /a HTTP/1.1\r\n\r\nPOST /b HTTP/1.1\r\nContent-Length: 1\r\n\r\nzGET /c HTTP/1.1\r\n\r\n",
       {"GET [/a]", "POST [/b] body=z length=1", "GET [/c]"}},
      {"Basic credentials", "GET / HTTP/1.1\r\nAuthorization: Basic dTpw\r\n\r\n", {"GET [/] credentials=dTpw"}},
      {"the scheme word alone gives no credentials", "GET / HTTP/1.1\r\nAuthorization: Basic\r\n\r\n", {"GET [/]"}},
      {"another scheme gives no credentials", "GET / HTTP/1.1\r\nAuthorization: Bearer abc\r\n\r\n", {"GET [/]"}},
      {"credentials are those of the request",
       "GET /a HTTP/1.1\r\nAuthorization: Basic dTpw\r\n\r\nGET /b HTTP/1.1\r\n\r\n",
       {"GET [/a] credentials=dTpw", "GET [/b]"}},
      {"If-Modified-Since",
       "GET / HTTP/1.1\r\nIf-Modified-Since: Tue, 02 Jan 2024 03:04:06 GMT\r\n\r\n",
       {"GET [/] since=2024-0-2"}},
      {"an unparsable date counts as none",
       "GET / HTTP/1.1\r\nIf-Modified-Since: Tue, 02 Jan 2024\r\n\r\n",
       {"GET [/]"}},
      {"Origin in any letter case",
       "GET / HTTP/1.1\r\norigin: http://a.example\r\n\r\n",
       {"GET [/] origin=http://a.example"}},
      {"Referer", "GET / HTTP/1.1\r\nreferer: http://a.example/p?q\r\n\r\n", {"GET [/] referer=http://a.example/p?q"}},
      {"unfinished request", "GET / HTTP/1.1\r\nHost: x\r\n", {"more"}},
      {"unfinished body", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", {"more"}},
  };
  // Each case is checked whole, at each split Check tries and byte by byte.
  for (const ParseCase& c : cases) Check(c);
}

TEST(WebRequestParser, MalformedRequestsAreRefused) {
  // A refusal comes at the first byte that breaks the form. Lines must end in CR LF, fields are
  // parted by single spaces, "HTTP/" is upper case and both version numbers need digits.
  // Continuation lines and any control byte in a header value are refused.
  const std::vector<ParseCase> cases = {
      {"request line ending in LF alone", "GET / HTTP/1.1\n\r\n", {"bad"}},
      {"header line ending in LF alone", "GET / HTTP/1.1\r\nHost: x\n\r\n", {"bad"}},
      {"CR LF before the request", "\r\nGET / HTTP/1.1\r\n\r\n", {"bad"}},
      {"separator in the method", "GE(T / HTTP/1.1\r\n\r\n", {"bad"}},
      {"byte above 127 in the method", "G\xC3\x89T / HTTP/1.1\r\n\r\n", {"bad"}},
      {"control byte in the target", "GET /a\x01 HTTP/1.1\r\n\r\n", {"bad"}},
      {"DEL in the target", "GET /a\x7F HTTP/1.1\r\n\r\n", {"bad"}},
      {"TAB in the target", "GET /a\tb HTTP/1.1\r\n\r\n", {"bad"}},
      {"no version", "GET /\r\n\r\n", {"bad"}},
      {"version in lower case", "GET / http/1.1\r\n\r\n", {"bad"}},
      {"version without a point", "GET / HTTP/1\r\n\r\n", {"bad"}},
      {"version without a major number", "GET / HTTP/.1\r\n\r\n", {"bad"}},
      {"version without a minor number", "GET / HTTP/1.\r\n\r\n", {"bad"}},
      {"letter in the version", "GET / HTTP/1.1a\r\n\r\n", {"bad"}},
      {"two spaces before the version", "GET /  HTTP/1.1\r\n\r\n", {"bad"}},
      {"continuation line (space)", "GET / HTTP/1.1\r\nX-A: b\r\n c\r\n\r\n", {"bad"}},
      {"continuation line (TAB)", "GET / HTTP/1.1\r\nX-A: b\r\n\tc\r\n\r\n", {"bad"}},
      {"no space after the colon", "GET / HTTP/1.1\r\nHost:x\r\n\r\n", {"bad"}},
      {"space in a header name", "GET / HTTP/1.1\r\nX A: b\r\n\r\n", {"bad"}},
      {"TAB in a header value", "GET / HTTP/1.1\r\nX-A: b\tc\r\n\r\n", {"bad"}},
      {"NUL in a header value", std::string("GET / HTTP/1.1\r\nX-A: b\0c\r\n\r\n", 28), {"bad"}},
      {"the second request is malformed", "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\n", {"GET [/a]", "bad"}},
  };
  // In "the second request is malformed", the first request is still reported before "bad", so a
  // refusal does not undo what was already completed.
  for (const ParseCase& c : cases) Check(c);
}

TEST(WebRequestParser, ContentLengthEdges) {
  // The limit strings come from the constant, so these cases follow any change to kBodyLimit.
  const std::string limit = std::to_string(HttpRequestParser::kBodyLimit);
  const std::string over = std::to_string(HttpRequestParser::kBodyLimit + 1);
  // A digit-only length over the limit is refused at once. A length that is not digit-only is kept
  // as -1 with a BadLength framing. A second Content-Length line gives BadLength even when both
  // agree, and the last valid number stays as the length. Any Transfer-Encoding line, even an
  // empty one, takes precedence over a length.
  const std::vector<ParseCase> cases = {
      {"one byte", "POST / HTTP/1.1\r\nContent-Length: 1\r\n\r\nx", {"POST [/] body=x length=1"}},
      {"leading zeros", "POST / HTTP/1.1\r\nContent-Length: 0002\r\n\r\nxy", {"POST [/] body=xy length=2"}},
      {"one byte over the body limit", "POST / HTTP/1.1\r\nContent-Length: " + over + "\r\n\r\nabc", {"bad"}},
      {"beyond 32 bits", "POST / HTTP/1.1\r\nContent-Length: 2147483648\r\n\r\n", {"bad"}},
      {"far beyond", "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", {"bad"}},
      // A length that is not all digits, or two of them, leaves the body's
      // end unknown: the request ends at its head, and nothing after it is
      // read.
      {"a plus sign", "POST / HTTP/1.1\r\nContent-Length: +5\r\n\r\nhello", {"POST [/] length=-1 framing=length"}},
      {"minus zero", "POST / HTTP/1.1\r\nContent-Length: -0\r\n\r\n", {"POST [/] length=-1 framing=length"}},
      {"negative", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\nabc", {"POST [/] length=-1 framing=length"}},
      {"not a number", "POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\nabc", {"POST [/] length=-1 framing=length"}},
      {"blank before the number",
       "POST / HTTP/1.1\r\nContent-Length:  5\r\n\r\nhello",
       {"POST [/] length=-1 framing=length"}},
      {"blank after the number",
       "POST / HTTP/1.1\r\nContent-Length: 5 \r\n\r\nhello",
       {"POST [/] length=-1 framing=length"}},
      {"a list", "POST / HTTP/1.1\r\nContent-Length: 5, 5\r\n\r\nhello", {"POST [/] length=-1 framing=length"}},
      {"empty", "POST / HTTP/1.1\r\nContent-Length: \r\n\r\n", {"POST [/] length=-1 framing=length"}},
      {"a GET's bad length", "GET / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", {"GET [/] length=-1 framing=length"}},
      {"two lengths that differ",
       "POST /x HTTP/1.1\r\nContent-Length: 9\r\nContent-Length: 2\r\n\r\nab",
       {"POST [/x] length=2 framing=length"}},
      {"two lengths that agree",
       "POST /x HTTP/1.1\r\nContent-Length: 2\r\ncontent-length: 2\r\n\r\nab",
       {"POST [/x] length=2 framing=length"}},
      {"a bad length, then a good one",
       "POST /x HTTP/1.1\r\nContent-Length: x\r\nContent-Length: 2\r\n\r\nab",
       {"POST [/x] length=2 framing=length"}},
      {"a transfer coding",
       "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n",
       {"POST [/x] framing=transfer-encoding"}},
      {"a transfer coding beside a length",
       "POST /x HTTP/1.1\r\nContent-Length: 2\r\ntransfer-encoding: identity\r\n\r\nab",
       {"POST [/x] length=2 framing=transfer-encoding"}},
      {"a transfer coding on a GET",
       "GET /x HTTP/1.1\r\nTransfer-Encoding: \r\n\r\n",
       {"GET [/x] framing=transfer-encoding"}},
      {"the next request's framing is its own",
       "GET /a HTTP/1.1\r\nContent-Length: 0\r\n\r\nGET /b HTTP/1.1\r\n\r\n",
       {"GET [/a]", "GET [/b]"}},
  };
  // Every Content-Length case is checked whole, at each split Check tries and byte by byte.
  for (const ParseCase& c : cases) Check(c);

  // A body of exactly the limit is taken whole.
  const std::string body(HttpRequestParser::kBodyLimit, 'b');
  const std::string request = "POST / HTTP/1.1\r\nContent-Length: " + limit + "\r\n\r\n" + body;
  // The split at size - 1 leaves a single body byte for the second call. At every split the first
  // call must ask for more, because the body is not complete until its last byte.
  for (std::size_t split : {std::size_t(1), std::size_t(40), request.size() / 2, request.size() - 1}) {
    HttpRequestParser c;
    std::size_t used = 0;
    // `used` is shared by both calls, and only the second call's value is checked.
    EXPECT_EQ(c.Parse(request.data(), split, used), HttpRequestParser::ParseResult::NeedMore);
    EXPECT_EQ(c.Parse(request.data() + split, request.size() - split, used), HttpRequestParser::ParseResult::Good);
    // The second call must take all the remaining bytes at once, however many there are.
    EXPECT_EQ(used, request.size() - split);
    // The whole body is kept, so a length equal to kBodyLimit is accepted and not refused.
    EXPECT_EQ(c.body.size(), body.size());
  }
}

TEST(WebRequestParser, LinesAreBounded) {
  // The limit counts the whole line, including its CR LF.
  const std::size_t limit = HttpRequestParser::kLineLimit;
  // Request line: "GET " + target + " HTTP/1.1\r\n" is at most the limit.
  const std::size_t fixed = std::string("GET  HTTP/1.1\r\n").size();
  // The fixed part is 15 bytes, and `fits` is limit - 15 bytes long, so "GET " + fits + "
  // HTTP/1.1\r\n" is exactly `limit` bytes. One more 'a' goes over it.
  const std::string fits = "/" + std::string(limit - fixed - 1, 'a');
  const std::string tooLong = fits + "a";
  // Header line: "X-A: " + value + "\r\n".
  const std::string value(limit - 7, 'v');
  // These inputs are about `limit` bytes long, so each one is split only every 97th byte. The long
  // method has no line end at all, yet it is refused, so the bound is checked as the bytes arrive.
  const std::vector<ParseCase> cases = {
      {"request line of the limit", "GET " + fits + " HTTP/1.1\r\n\r\n", {"GET [" + fits + "]"}, 97},
      {"request line one byte longer", "GET " + tooLong + " HTTP/1.1\r\n\r\n", {"bad"}, 97},
      {"header line of the limit", "GET / HTTP/1.1\r\nX-A: " + value + "\r\n\r\n", {"GET [/]"}, 97},
      {"header line one byte longer", "GET / HTTP/1.1\r\nX-A: " + value + "v\r\n\r\n", {"bad"}, 97},
      {"a long method", std::string(limit + 1, 'G'), {"bad"}, 97},
      {"bytes skipped before the final LF count too",
       "GET / HTTP/1.1\r\n\r" + std::string(limit, 'j') + "\n",
       {"bad"},
       97},
  };
  for (const ParseCase& c : cases) Check(c);

  // Many header lines, each within the bound, are fine: nothing of them is
  // kept.
  std::string many = "GET / HTTP/1.1\r\n";
  // Each line is about 115 bytes, but 2000 of them total far more than one line limit. The bound
  // is per line, not for the whole head.
  for (int i = 0; i < 2000; ++i) many += "X-Header-" + std::to_string(i) + ": " + std::string(100, 'x') + "\r\n";
  many += "\r\n";
  // Fed whole only, since splitting an input this long at every offset would be slow.
  EXPECT_EQ(Feed({many}), std::vector<std::string>{"GET [/]"});
}

TEST(WebHttpDate, ParsesTheFormatExactly) {
  std::tm t{};
  // The day name gives tm_wday, the month is zero-based and tm_year counts from 1900, so 2000
  // becomes 100.
  ASSERT_TRUE(ParseHttpDate(L"Wed, 01 Mar 2000 12:34:56 GMT", t));
  EXPECT_EQ(t.tm_wday, 3);
  EXPECT_EQ(t.tm_mday, 1);
  EXPECT_EQ(t.tm_mon, 2);
  EXPECT_EQ(t.tm_year, 100);
  EXPECT_EQ(t.tm_hour, 12);
  EXPECT_EQ(t.tm_min, 34);
  EXPECT_EQ(t.tm_sec, 56);
  // tm_isdst is set to 0 and not left for mktime to guess.
  EXPECT_EQ(t.tm_isdst, 0);
  // The zone is not read; numbers that do not convert are 0.
  ASSERT_TRUE(ParseHttpDate(L"Sun, xx Dec yyyy 1:2:z UTC", t));
  EXPECT_EQ(t.tm_wday, 0);
  EXPECT_EQ(t.tm_mday, 0);
  EXPECT_EQ(t.tm_mon, 11);
  EXPECT_EQ(t.tm_year, -1900);
  EXPECT_EQ(t.tm_sec, 0);

  // The layout must match exactly: a capitalised three-letter day and month, one comma, single
  // spaces, three time fields and a final zone word with nothing after it.
  for (const wchar_t* bad :
       {L"", L"Wed, 01 Mar 2000 12:34:56", L"Wed, 01 Mar 2000 12:34:56 GMT x", L"Wed,  01 Mar 2000 12:34:56 GMT",
        L"wed, 01 Mar 2000 12:34:56 GMT", L"Wed 01 Mar 2000 12:34:56 GMT", L"Wed, 01 MAR 2000 12:34:56 GMT",
        L"Wed, 01 Mar 2000 12:34 GMT", L"Wed, 01 Mar 2000 12:34:56:00 GMT", L"Wednesday, 01-Mar-00 12:34:56 GMT"}) {
    // A fresh tm for each input keeps one failed parse from seeding the next.
    std::tm u{};
    EXPECT_FALSE(ParseHttpDate(bad, u)) << ToNarrow(bad);
  }
  // Fields set before a failure stay set.
  std::tm partial{};
  // The day name and the day are read before the unknown month stops the parse.
  EXPECT_FALSE(ParseHttpDate(L"Fri, 13 Foo 2000 12:34:56 GMT", partial));
  EXPECT_EQ(partial.tm_wday, 5);
  EXPECT_EQ(partial.tm_mday, 13);

  std::tm when{};
  // The return value is not checked here; the test only needs a filled tm to format. Formatting it
  // must give back the same text.
  ParseHttpDate(L"Wed, 01 Mar 2000 12:00:00 GMT", when);
  EXPECT_EQ(FormatHttpDate(when), "Wed, 01 Mar 2000 12:00:00 GMT");
}

std::string PostOf(const std::string& target, const std::string& body) {
  // The length comes from the body size, so the parser reads the whole body and nothing more.
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// The decoding that the dispatch of every request does before its checks
// and its route.
TEST(WebRequestParser, QueryAndFormDecoding) {
  // `target` is the uri after DecodeQuery, which cuts the query off. The two maps hold the query
  // pairs and the form pairs.
  struct Case {
    std::string request;
    std::string target;
    std::map<std::wstring, std::wstring> query;
    std::map<std::wstring, std::wstring> form;
  };
  // Query pairs keep the first value of a repeated key, and a value stops at the next '='. A pair
  // without '=' is dropped, and query text is not percent-decoded, so each byte is widened alone.
  // A target that starts with '?' is left whole with no query. Form values are percent- and
  // plus-decoded as UTF-8, and a four-byte sequence becomes a surrogate pair. Form keys stay
  // undecoded.
  const std::vector<Case> cases = {
      {"GET /a?x=1&x=2 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "/a", {{L"x", L"1"}}, {}},
      {"GET /a?x==1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "/a", {{L"x", L""}}, {}},
      {"GET /a?x=1=2 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "/a", {{L"x", L"1"}}, {}},
      {"GET /a?word&&=v&k= HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "/a", {{L"", L"v"}, {L"k", L""}}, {}},
      {"GET /a?v=%41%20b+c HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "/a", {{L"v", L"%41%20b+c"}}, {}},
      {"GET /a?s=\xC3\xA9 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "/a", {{L"s", L"\u00C3\u00A9"}}, {}},
      {"GET ?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "?x=1", {}, {}},
      {"GET /a? HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "/a", {}, {}},
      {PostOf("/c", "command=A%09B+C&sessionid=7&x"), "/c", {}, {{L"command", L"A\tB C"}, {L"sessionid", L"7"}}},
      {PostOf("/c?q=1", "t=%C3%A9%F0%9F%98%80&t=2&%41="),
       "/c",
       {{L"q", L"1"}},
       {{L"t", L"\u00E9\xD83D\xDE00"}, {L"%41", L""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    HttpRequestParser request;
    std::size_t used = 0;
    ASSERT_EQ(request.Parse(c.request.data(), c.request.size(), used), HttpRequestParser::ParseResult::Good);
    // The query is decoded first, then the form; DecodeForm reports success, and a GET leaves the
    // form empty.
    request.DecodeQuery();
    EXPECT_TRUE(request.DecodeForm());
    EXPECT_EQ(request.uri, c.target);
    EXPECT_EQ(request.query, c.query);
    EXPECT_EQ(request.form, c.form);
  }
}

TEST(WebResponseHeader, LinesInOrder) {
  WebResponse r;
  // The order is status line, Server, content type, length and Connection, then the fixed cache
  // and framing lines. The extra text comes last, before the blank line.
  r.BuildHeader(200, 12, "text/html", "", nullptr);
  EXPECT_EQ(r.header,
            "HTTP/1.1 200 OK\r\nServer: Mirel Zuv Engine/\r\nContent-type: text/html\r\n"
            "Content-length: 12\r\nConnection: Keep-Alive\r\n"
            "Cache-Control: no-cache, no-store, must-revalidate\r\nPragma: no-cache\r\nExpires: 0\r\n"
            "X-Content-Type-Options: nosniff\r\nX-Frame-Options: SAMEORIGIN\r\n"
            "Content-Security-Policy: frame-ancestors 'self'\r\n\r\n");
  // An empty content type drops its line. A non-null date adds Last-Modified right after Server,
  // and the extra text goes in as given, CR LF included.
  r.BuildHeader(304, 0, "", "X-A: b\r\n", "Wed, 01 Mar 2000 12:00:00 GMT");
  EXPECT_EQ(r.header,
            "HTTP/1.1 304 Not Modified\r\nServer: Mirel Zuv Engine/\r\n"
            "Last-Modified: Wed, 01 Mar 2000 12:00:00 GMT\r\nContent-length: 0\r\nConnection: Keep-Alive\r\n"
            "Cache-Control: no-cache, no-store, must-revalidate\r\nPragma: no-cache\r\nExpires: 0\r\n"
            "X-Content-Type-Options: nosniff\r\nX-Frame-Options: SAMEORIGIN\r\n"
            "Content-Security-Policy: frame-ancestors 'self'\r\nX-A: b\r\n\r\n");
  // A status the table lacks takes the text of 500.
  r.BuildHeader(418, 0, "", "", nullptr);
  // Only the status line is compared here, because the rest is the same as above.
  EXPECT_EQ(r.header.substr(0, r.header.find("\r\n")), "HTTP/1.1 418 Internal Server Error");

  // Header, then the body, else the archive data.
  r.body = "abc";
  // `data` stands for the archive bytes, and dataLength says how many of them to send.
  r.data.reset(new uint8_t[2]{'x', 'y'});
  r.dataLength = 2;
  // The header buffer comes first; only one of body and data follows, and a non-empty body is used
  // over data.
  EXPECT_EQ(r.ToBuffers().size(), 2u);
  EXPECT_EQ(boost::asio::buffer_size(r.ToBuffers()[1]), 3u);
  r.body.clear();
  // Once the body is empty, the second buffer holds the 2 data bytes.
  EXPECT_EQ(boost::asio::buffer_size(r.ToBuffers()[1]), 2u);
  r.Clear();
  // After Clear there is just one buffer, holding an empty header, so the header buffer is always
  // present.
  EXPECT_EQ(r.ToBuffers().size(), 1u);
  EXPECT_TRUE(r.header.empty());
}

}  // namespace
