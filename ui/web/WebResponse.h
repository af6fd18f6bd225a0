// One answer of the web server: its header text and a body that is either
// built in memory, taken from the web UI archive, made a slice at a time from
// a poll's event lines, or streamed from a file of the development root.
#pragma once

#include "ui/web/PollBody.h"

#include <boost/asio/buffer.hpp>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

// Reason texts of the status line, by status number. A status missing from
// the table is written with the text of 500.
extern const std::map<uint16_t, std::string> g_httpStatusTexts;

class WebResponse {
 public:
  WebResponse();
  ~WebResponse();
  WebResponse(const WebResponse&) = delete;
  WebResponse& operator=(const WebResponse&) = delete;

  // Replaces `header` with the complete header text ending in the empty
  // line. `contentType` empty: no Content-type line; `lastModified` null: no
  // Last-Modified line; `extra` is empty or whole lines ending in CR LF.
  // Every header forbids content sniffing and framing by other sites.
  void BuildHeader(uint16_t status, uint32_t contentLength, const std::string& contentType, const std::string& extra,
                   const char* lastModified);
  // Empties header and body and frees the archive data and a poll's lines.
  // The file (a stream that is still being written) is left alone.
  void Clear();
  // What one write sends: the header, then the body when it is not empty,
  // else the archive data when there is any.
  std::vector<boost::asio::const_buffer> ToBuffers() const;
  // Closes the streamed file, if any.
  void CloseFile();

  std::string header;
  // The body, or the slice of a poll's body being written.
  std::string body;
  std::unique_ptr<uint8_t[]> data;
  uint32_t dataLength;
  // The development-root file being streamed, and how many of its bytes are
  // still to be sent (the Content-length announced them; a file that grows
  // meanwhile sends no more, one that shrinks ends the connection).
  std::FILE* file;
  uint64_t fileLeft;
  // The event lines of a poll answer whose body is made as it is written.
  std::unique_ptr<PollBody> poll;
  // The client asked to close the connection after this answer: the header
  // says "Connection: close" instead of "Connection: Keep-Alive". Set for
  // each request; Clear leaves it.
  bool closeConnection;
};
