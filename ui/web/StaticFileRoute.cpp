// Static files of the web UI: from the development root "./htdocs" in
// development mode (streamed in pieces), otherwise (and for what the root
// does not hold) from the web UI archive in the configuration directory.
#include "app/UserConfig.h"
#include "base/TextHelpers.h"
#include "base/ThreadCheck.h"
#include "base/ZipArchive.h"
#include "ui/web/WebConnection.h"
#include "ui/web/WebRoutes.h"

#include <boost/asio/write.hpp>

#include <sys/stat.h>

#include <climits>
#include <cstring>
#include <filesystem>

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

const char kDevRoot[] = "./htdocs";

// By the text after the last '.' of the path, letter case included; no '.'
// at all gives no content type.
std::string ContentType(const std::string& path) {
  std::size_t dot = path.rfind('.');
  if (dot == std::string::npos) return std::string();
  const std::string ext = path.substr(dot + 1);
  if (ext == "gif") return "image/gif";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "png") return "image/png";
  if (ext == "htm" || ext == "html") return "text/html";
  if (ext == "css") return "text/css";
  if (ext == "js") return "text/javascript";
  if (ext == "xml") return "text/xml";
  return "text/unknown";
}

// The request path is put under the development root as it stands: a path
// that could leave the root, or that a file name can't hold, is refused.
bool DevPathAcceptable(const std::string& path) {
  if (path.find('\\') != std::string::npos || path.find('\0') != std::string::npos) return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (path.compare(start, end - start, "..") == 0 && end - start == 2) return false;
    start = end + 1;
  }
  return true;
}

// The file of the development root for the path: a regular file whose real
// path lies inside the root (a link out of it does not count).
bool DevRootFile(const std::string& path, std::string& real, struct stat& status) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path root = fs::canonical(kDevRoot, ec);
  if (ec) return false;
  fs::path file = fs::canonical(fs::path(std::string(kDevRoot) + path), ec);
  if (ec) return false;
  const std::string rootText = root.string() + "/";
  real = file.string();
  if (real.compare(0, rootText.size(), rootText) != 0) return false;
  if (::stat(real.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
  return uint64_t(status.st_size) <= UINT32_MAX;
}

}  // namespace

namespace webroutes {

WebAnswer StaticFile(const HttpRequestParser& request) {
  const std::string path = request.uri == "/" ? std::string("/client.htm") : request.uri;

  if (g_config && g_config->devMode) {
    if (!DevPathAcceptable(path)) return NotFound();
    std::string real;
    struct stat status;
    if (DevRootFile(path, real, status)) {
      std::tm modified{};
      time_t mtime = status.st_mtime;
      gmtime_r(&mtime, &modified);
      WebAnswer answer;
      if (request.ifModifiedSince.tm_year != 0 && SameSecond(request.ifModifiedSince, modified)) {
        answer.status = 304;
        return answer;
      }
      answer.file.reset(std::fopen(real.c_str(), "rb"));
      if (answer.file) {
        answer.fileSize = uint64_t(status.st_size);
        answer.contentType = ContentType(path);
        answer.lastModified = FormatHttpDate(modified);
        return answer;
      }
    }
  }

  if (!g_config) return NotFound();
  ZipArchive archive(g_config->configDir + L"webui.zip");
  int32_t size = -1;
  std::tm modified{};
  std::unique_ptr<uint8_t[]> data = archive.ReadFile(ToWide(path.substr(1)), size, request.ifModifiedSince, modified);
  WebAnswer answer;
  if (size == -2) {
    answer.status = 304;
    return answer;
  }
  if (!data || size < 0) return NotFound();
  answer.data = std::move(data);
  answer.dataLength = uint32_t(size);
  answer.contentType = ContentType(path);
  answer.lastModified = FormatHttpDate(modified);
  return answer;
}

}  // namespace webroutes

bool WebConnection::HandleStaticFile() { return Reply(webroutes::StaticFile(request)); }

void WebConnection::StreamFile(WebAnswer& answer) {
  response.file = answer.file.release();
  response.fileLeft = answer.fileSize;
  response.BuildHeader(200, uint32_t(answer.fileSize), answer.contentType, std::string(), answer.lastModified.c_str());
  writing = true;
  ArmIdleTimer();
  auto self = shared_from_this();
  asio::async_write(socket, asio::buffer(response.header),
                    [self](const error_code& error, std::size_t) { self->OnFileChunkWritten(error); });
}

void WebConnection::OnFileChunkWritten(const error_code& error) {
  ZUV_CHECK_IO_THREAD();
  writing = false;
  if (!open) {
    response.CloseFile();
    return;
  }
  if (error || !response.file) {
    Close();
    return;
  }
  if (response.fileLeft > 0) {
    std::size_t want = std::size_t(std::min<uint64_t>(response.fileLeft, fileChunk.size()));
    std::size_t got = std::fread(fileChunk.data(), 1, want, response.file);
    if (got == 0) {
      // The file became shorter than the length announced: the answer can't
      // be completed on this connection.
      Close();
      return;
    }
    response.fileLeft -= got;
    writing = true;
    ArmIdleTimer();
    auto self = shared_from_this();
    asio::async_write(socket, asio::buffer(fileChunk.data(), got),
                      [self](const error_code& e, std::size_t) { self->OnFileChunkWritten(e); });
    return;
  }
  response.Clear();
  response.CloseFile();
  FinishAnswer();
}
