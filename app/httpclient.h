// One HTTP/1.0 exchange, GET or POST, on an I/O service: the localised texts,
// the server configuration, the web UI archive, the UI's URL fetch and the
// UPnP requests all go through it.
//
// A client is created through `httpclient::create` and shared: every pending
// handler holds a reference, so the requester may drop its pointer at any
// time (also before the answer) and nothing ever runs on a deleted client.
// The completion is posted to the I/O service exactly once, never called
// from inside `create` or from inside another handler; it receives the
// client, reads the accessors and drops the pointer when done. The client's
// handlers and the completion run on the I/O thread, and check it
// (ZUV_CHECK_IO_THREAD, base/ThreadCheck.h).
//
// Statuses of the client's own making: 502 when no connection could be made
// (refused, unreachable, unresolvable host, address text that is no numeric
// address), 408 when the exchange was not complete `timeout` after the
// connection was made, and 0 when no usable answer arrived (no status line,
// header over 64 KiB, in-memory body over 8 MiB, body shorter than its
// Content-Length, download over 64 MiB, download file not writable, or a
// host, path or header line holding CR, LF or NUL, which is never sent).
//
// Downloads (a non-empty file name and status 200) go to a temporary file
// beside the target; only a complete body that was fully written and that the
// optional validator accepts is renamed over the target. Otherwise the
// temporary file is removed and the old file stays as it was.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class httpclient : public std::enable_shared_from_this<httpclient> {
 public:
  using Completion = std::function<void(std::shared_ptr<httpclient>)>;
  // Called with the complete downloaded temporary file; false refuses it.
  using Validator = std::function<bool(const std::string& tempPath)>;

  // The whole exchange must be done this long after the connection was made.
  static constexpr std::chrono::milliseconds kDefaultTimeout{30000};
  // Header up to and including its empty line.
  static constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
  // Body kept in memory.
  static constexpr std::size_t kMaxBodyBytes = 8 * 1024 * 1024;
  // Body downloaded to a file: the web UI archive is a few MiB, and an
  // archive host that sends without end must not fill the disk.
  static constexpr uint64_t kMaxFileBytes = 64 * 1024 * 1024;

  // Builds the request, finds the address to connect to (the proxy of
  // g_config when one is set, else the host, resolved asynchronously: a name
  // server that is slow to answer holds up nothing else on `io`) and starts
  // the connection on `io`.
  //   post      empty: GET; otherwise POST with this body
  //   headers   extra header lines separated by CR LF, no final CR LF
  //   file_name empty: body kept in memory; otherwise a status-200 body is
  //             downloaded into this file
  //   validator optional check of a complete download before it replaces
  //             the file
  static std::shared_ptr<httpclient> create(const std::wstring& host, uint16_t port, const std::wstring& path,
                                            const std::wstring& post, const std::wstring& headers,
                                            const std::wstring& file_name, boost::asio::io_context& io,
                                            Completion completion, Validator validator = Validator(),
                                            std::chrono::steady_clock::duration timeout = kDefaultTimeout);

  ~httpclient();
  httpclient(const httpclient&) = delete;
  httpclient& operator=(const httpclient&) = delete;

  int32_t status_code() const { return status; }
  // The in-memory body, each byte one character; empty in file mode.
  std::wstring body() const;
  // The numeric address and the port connected to (the proxy's when used).
  std::wstring host() const { return connect_host; }
  uint16_t port() const { return connect_port; }
  // This end's address on the connection; empty until connected.
  std::wstring local_address() const { return local_address_text; }
  // True when a download replaced the target file.
  bool file_replaced() const { return replaced; }

  // The host and path arguments, unchanged.
  const std::wstring request_host;
  const std::wstring request_path;

 private:
  httpclient(const std::wstring& host, uint16_t port, const std::wstring& path, const std::wstring& file_name,
             boost::asio::io_context& io, Completion completion, Validator validator,
             std::chrono::steady_clock::duration timeout);

  void start(const std::wstring& post, const std::wstring& headers);
  void handle_resolve(const boost::system::error_code& error,
                      const boost::asio::ip::tcp::resolver::results_type& results);
  // Connects to connect_host (a numeric address text), connect_port.
  void connect();
  void handle_connect(const boost::system::error_code& error);
  void handle_write(const boost::system::error_code& error, std::size_t bytes);
  void handle_read_headers(const boost::system::error_code& error, std::size_t bytes);
  void handle_read_content(const boost::system::error_code& error, std::size_t bytes);
  void handle_read_file(const boost::system::error_code& error, std::size_t bytes);
  void handle_timeout(const boost::system::error_code& error);

  // Parses the header lines at the start of `response` and consumes them.
  void parse_header();
  void read_more_content();
  void read_more_file();
  // Appends what `response` holds to `content`; false past the body limit.
  bool take_content();
  // Writes what `response` holds to the temporary file; false on failure or
  // when the file would grow past kMaxFileBytes.
  bool take_file_bytes();
  // A complete download: flush, validate and rename into place.
  void finish_download();
  // Status 0: no usable answer.
  void fail();
  // Ends the exchange and posts the completion, once.
  void deliver();

  boost::asio::io_context& io;
  boost::asio::ip::tcp::socket socket;
  boost::asio::ip::tcp::resolver resolver;
  boost::asio::steady_timer timer;
  std::chrono::steady_clock::duration timeout;
  std::string request;
  std::wstring connect_host;
  uint16_t connect_port;
  uint16_t request_port;
  std::wstring local_address_text;
  std::wstring file_name;
  int32_t status;
  uint32_t content_length;
  uint64_t received;
  boost::asio::streambuf response;
  Completion completion;
  Validator validator;
  std::string content;
  int file_fd;
  std::string temp_path;
  bool completed;
  bool replaced;
};
