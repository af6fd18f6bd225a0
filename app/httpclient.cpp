#include "app/httpclient.h"

#include "app/CZuvApp.h"
#include "app/UserConfig.h"
#include "base/Files.h"
#include "base/TextHelpers.h"
#include "base/ThreadCheck.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <vector>

namespace {

// A text that goes into the request line or the Host header: a CR, LF or NUL
// would let it end the line and add lines of its own.
bool SafeLineText(const std::string& text) { return text.find_first_of(std::string("\r\n\0", 3)) == std::string::npos; }

// Extra header lines: separated by CR LF, none of them empty (an empty line
// would end the header early) and none holding a CR, LF or NUL of its own.
bool SafeHeaderLines(const std::string& headers) {
  if (headers.empty()) return true;
  size_t start = 0;
  for (;;) {
    size_t end = headers.find("\r\n", start);
    std::string line = headers.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (line.empty() || !SafeLineText(line)) return false;
    if (end == std::string::npos) return true;
    start = end + 2;
  }
}

std::wstring EngineVersion() {
  if (g_app && !g_app->version.empty()) return g_app->version;
  const uint32_t v = CZuvApp::kVersionNumber;
  return FormatText(std::wstring(L"%1%.%2%.%3%"), v >> 24, (v >> 16) & 0xFF, (v >> 8) & 0xFF);
}

}  // namespace

std::shared_ptr<httpclient> httpclient::create(const std::wstring& host, uint16_t port, const std::wstring& path,
                                               const std::wstring& post, const std::wstring& headers,
                                               const std::wstring& file_name, boost::asio::io_context& io,
                                               Completion completion, Validator validator,
                                               std::chrono::steady_clock::duration timeout) {
  std::shared_ptr<httpclient> client(
      new httpclient(host, port, path, file_name, io, std::move(completion), std::move(validator), timeout));
  client->start(post, headers);
  return client;
}

httpclient::httpclient(const std::wstring& host, uint16_t port, const std::wstring& path, const std::wstring& file_name,
                       boost::asio::io_context& io, Completion completion, Validator validator,
                       std::chrono::steady_clock::duration timeout)
    : request_host(host),
      request_path(path),
      io(io),
      socket(io),
      resolver(io),
      timer(io),
      timeout(timeout),
      connect_port(0),
      request_port(port),
      file_name(file_name),
      status(0),
      content_length(0),
      received(0),
      // The header is read into this buffer up to its empty line: its size
      // bounds the header.
      response(kMaxHeaderBytes),
      completion(std::move(completion)),
      validator(std::move(validator)),
      file_fd(-1),
      completed(false),
      replaced(false) {}

httpclient::~httpclient() {
  // Only reached without a delivered completion when the I/O service went
  // away first; leave no temporary file behind either way.
  if (file_fd >= 0) close(file_fd);
  if (!temp_path.empty()) unlink(temp_path.c_str());
}

std::wstring httpclient::body() const { return ToWide(content); }

void httpclient::start(const std::wstring& post, const std::wstring& headers) {
  const std::string host8 = ToNarrow(request_host);
  const std::string path8 = ToNarrow(request_path);
  const std::string headers8 = ToNarrow(headers);
  if (!SafeLineText(host8) || !SafeLineText(path8) || !SafeHeaderLines(headers8)) {
    deliver();  // status 0, nothing sent anywhere
    return;
  }

  const std::string version8 = ToNarrow(EngineVersion());
  const std::string headersEnd = headers8.empty() ? "" : "\r\n";
  if (post.empty()) {
    request = FormatText(std::string("GET %1% HTTP/1.0\r\nHost: %2%:%3%\r\nUser-Agent: Mirel Zuv Engine %4%\r\n"
                                     "Connection: close\r\n%5%%6%\r\n"),
                         path8, host8, unsigned(request_port), version8, headers8, headersEnd);
  } else {
    const std::string post8 = ToNarrow(post);
    request = FormatText(std::string("POST %1% HTTP/1.0\r\nHost: %2%:%3%\r\nUser-Agent: Mirel Zuv Engine %4%\r\n"
                                     "Connection: close\r\nContent-Length: %5%\r\n%6%%7%\r\n%8%"),
                         path8, host8, unsigned(request_port), version8, post8.size(), headers8, headersEnd, post8);
  }

  if (g_config && !g_config->proxyServer.empty()) {
    connect_host = g_config->proxyServer;
    connect_port = static_cast<uint16_t>(g_config->proxyPort);
    connect();
    return;
  }
  // The resolver asks on a thread of its own; the answer comes back to `io`.
  auto self = shared_from_this();
  resolver.async_resolve(
      host8, std::to_string(request_port), boost::asio::ip::tcp::resolver::address_configured,
      [self](const boost::system::error_code& error, const boost::asio::ip::tcp::resolver::results_type& results) {
        self->handle_resolve(error, results);
      });
}

void httpclient::handle_resolve(const boost::system::error_code& error,
                                const boost::asio::ip::tcp::resolver::results_type& results) {
  ZUV_CHECK_IO_THREAD();
  if (completed) return;
  if (error || results.empty()) {
    status = 502;
    deliver();
    return;
  }
  connect_host = ToWide(results.begin()->endpoint().address().to_string());
  connect_port = request_port;
  connect();
}

void httpclient::connect() {
  boost::system::error_code ec;
  boost::asio::ip::address address = boost::asio::ip::make_address(ToNarrow(connect_host), ec);
  if (ec) {
    status = 502;
    deliver();
    return;
  }
  auto self = shared_from_this();
  socket.async_connect(boost::asio::ip::tcp::endpoint(address, connect_port),
                       [self](const boost::system::error_code& error) { self->handle_connect(error); });
}

void httpclient::handle_connect(const boost::system::error_code& error) {
  ZUV_CHECK_IO_THREAD();
  if (completed) return;
  if (error) {
    status = 502;
    deliver();
    return;
  }
  boost::system::error_code ec;
  auto local = socket.local_endpoint(ec);
  if (!ec) local_address_text = ToWide(local.address().to_string());

  auto self = shared_from_this();
  timer.expires_after(timeout);
  timer.async_wait([self](const boost::system::error_code& e) { self->handle_timeout(e); });
  boost::asio::async_write(socket, boost::asio::buffer(request),
                           [self](const boost::system::error_code& e, std::size_t n) { self->handle_write(e, n); });
}

void httpclient::handle_write(const boost::system::error_code& /*error*/, std::size_t /*bytes*/) {
  ZUV_CHECK_IO_THREAD();
  // A failed write shows in the read that follows.
  if (completed) return;
  auto self = shared_from_this();
  boost::asio::async_read_until(
      socket, response, "\r\n\r\n",
      [self](const boost::system::error_code& e, std::size_t n) { self->handle_read_headers(e, n); });
}

void httpclient::parse_header() {
  // Lines end at LF; each is trimmed (which removes the CR) and the header
  // ends after the first line that is empty then. What follows is body.
  const auto data = response.data();
  const std::string bytes(boost::asio::buffers_begin(data), boost::asio::buffers_end(data));
  size_t pos = 0;
  bool first = true;
  while (pos < bytes.size()) {
    size_t lf = bytes.find('\n', pos);
    if (lf == std::string::npos) break;  // no further whole line
    std::string line(Trimmed(std::string_view(bytes).substr(pos, lf - pos)));
    pos = lf + 1;
    if (line.compare(0, 15, "Content-Length:") == 0) {
      // One character after the colon is skipped: normally the space.
      content_length = static_cast<uint32_t>(ToInt(line.size() > 16 ? line.substr(16) : std::string(), 0));
    }
    if (first) {
      first = false;
      std::vector<std::string> parts;
      boost::algorithm::split(parts, line, boost::algorithm::is_any_of(" "), boost::algorithm::token_compress_on);
      if (parts.size() > 2) status = ToInt(parts[1], 0);
    }
    if (line.empty()) break;
  }
  response.consume(pos);
}

void httpclient::handle_read_headers(const boost::system::error_code& error, std::size_t /*bytes*/) {
  ZUV_CHECK_IO_THREAD();
  if (completed) return;
  if (error) {
    // Closed, failed, or no empty line within the header limit.
    fail();
    return;
  }
  parse_header();

  if (!file_name.empty() && status == 200) {
    // Announced larger than a download may be: no file at all.
    if (content_length > kMaxFileBytes) {
      fail();
      return;
    }
    file_fd = CreateTempBeside(ToNarrow(file_name), temp_path);
    if (file_fd < 0) {
      temp_path.clear();
      fail();
      return;
    }
    received = 0;
    if (!take_file_bytes()) {
      fail();
      return;
    }
    if (content_length != 0 && received >= content_length) {
      finish_download();
      return;
    }
    read_more_file();
    return;
  }

  // Memory mode; also a download answered with another status, whose body is
  // kept here and leaves the file alone.
  if (content_length > kMaxBodyBytes || !take_content()) {
    fail();
    return;
  }
  if (content_length != 0 && content.size() == content_length) {
    deliver();
    return;
  }
  read_more_content();
}

void httpclient::read_more_content() {
  auto self = shared_from_this();
  boost::asio::async_read(
      socket, response, boost::asio::transfer_at_least(1),
      [self](const boost::system::error_code& e, std::size_t n) { self->handle_read_content(e, n); });
}

void httpclient::read_more_file() {
  auto self = shared_from_this();
  boost::asio::async_read(socket, response, boost::asio::transfer_at_least(1),
                          [self](const boost::system::error_code& e, std::size_t n) { self->handle_read_file(e, n); });
}

bool httpclient::take_content() {
  const std::size_t n = response.size();
  if (content.size() + n > kMaxBodyBytes) return false;
  const auto data = response.data();
  content.append(boost::asio::buffers_begin(data), boost::asio::buffers_end(data));
  response.consume(n);
  return true;
}

bool httpclient::take_file_bytes() {
  if (received + response.size() > kMaxFileBytes) return false;
  while (response.size() > 0) {
    const auto data = response.data();
    const auto first = *boost::asio::buffer_sequence_begin(data);
    ssize_t n = write(file_fd, first.data(), first.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    received += static_cast<uint64_t>(n);
    response.consume(static_cast<std::size_t>(n));
  }
  return true;
}

void httpclient::handle_read_content(const boost::system::error_code& error, std::size_t /*bytes*/) {
  ZUV_CHECK_IO_THREAD();
  if (completed) return;
  if (!take_content()) {
    fail();
    return;
  }
  if (error) {
    // The end of the stream ends a body without a usable Content-Length; one
    // that ends short of its Content-Length is no answer.
    if (content_length != 0 && content.size() < content_length) {
      fail();
      return;
    }
    deliver();
    return;
  }
  if (content_length != 0 && content.size() == content_length) {
    deliver();
    return;
  }
  read_more_content();
}

void httpclient::handle_read_file(const boost::system::error_code& error, std::size_t /*bytes*/) {
  ZUV_CHECK_IO_THREAD();
  if (completed) return;
  if (!take_file_bytes()) {
    fail();
    return;
  }
  if (error) {
    if (content_length != 0 && received < content_length) {
      fail();
      return;
    }
    finish_download();
    return;
  }
  if (content_length != 0 && received >= content_length) {
    finish_download();
    return;
  }
  read_more_file();
}

void httpclient::finish_download() {
  bool ok = fsync(file_fd) == 0;
  if (close(file_fd) != 0) ok = false;
  file_fd = -1;
  if (!ok) {
    fail();
    return;
  }
  bool accepted = true;
  if (validator) {
    try {
      accepted = validator(temp_path);
    } catch (...) {
      accepted = false;
    }
  }
  if (accepted) {
    const std::string target = ToNarrow(file_name);
    if (rename(temp_path.c_str(), target.c_str()) != 0) {
      fail();
      return;
    }
    temp_path.clear();
    replaced = true;
  }
  // A refused file is removed by deliver; the status stays the server's.
  deliver();
}

void httpclient::handle_timeout(const boost::system::error_code& error) {
  ZUV_CHECK_IO_THREAD();
  if (error == boost::asio::error::operation_aborted || completed) return;
  status = 408;
  deliver();
}

void httpclient::fail() {
  status = 0;
  content.clear();
  deliver();
}

void httpclient::deliver() {
  if (completed) return;
  completed = true;

  // Handlers still pending see `completed` and do nothing.
  timer.cancel();
  resolver.cancel();
  boost::system::error_code ignored;
  socket.close(ignored);
  if (file_fd >= 0) {
    close(file_fd);
    file_fd = -1;
  }
  if (!temp_path.empty()) {
    unlink(temp_path.c_str());
    temp_path.clear();
  }

  // Released here so that a completion holding this client's pointer does not
  // keep it alive after the exchange.
  Completion done = std::move(completion);
  completion = nullptr;
  validator = nullptr;
  auto self = shared_from_this();
  boost::asio::post(io, [self, done]() {
    ZUV_CHECK_IO_THREAD();
    if (done) done(self);
  });
}
