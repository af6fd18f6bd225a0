#include "ui/web/WebResponse.h"

#include "app/CZuvApp.h"
#include "app/UserConfig.h"
#include "base/TextHelpers.h"

const std::map<uint16_t, std::string> g_httpStatusTexts = {
    {200, "OK"},
    {301, "Moved Permanently"},
    {302, "Moved Temporarily"},
    {304, "Not Modified"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    // The refusals of cross-site requests and of a settings save by another
    // method than POST.
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {500, "Internal Server Error"},
    // A request whose body comes in a transfer coding.
    {501, "Not Implemented"},
};

WebResponse::WebResponse() : dataLength(0), file(nullptr), fileLeft(0), closeConnection(false) {}

WebResponse::~WebResponse() { CloseFile(); }

void WebResponse::BuildHeader(uint16_t status, uint32_t contentLength, const std::string& contentType,
                              const std::string& extra, const char* lastModified) {
  auto text = g_httpStatusTexts.find(status);
  if (text == g_httpStatusTexts.end()) text = g_httpStatusTexts.find(500);
  const std::string reason = text == g_httpStatusTexts.end() ? "Internal Server Error" : text->second;
  const std::string version = g_app ? ToNarrow(g_app->version) : std::string();

  header = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nServer: Mirel Zuv Engine/" + version + "\r\n";
  if (!contentType.empty()) header += "Content-type: " + contentType + "\r\n";
  if (lastModified) header += std::string("Last-Modified: ") + lastModified + "\r\n";
  header += "Content-length: " + std::to_string(contentLength) +
            (closeConnection ? "\r\nConnection: close\r\n" : "\r\nConnection: Keep-Alive\r\n");
  if (g_config && g_config->devCrossOrigin) header += "Access-Control-Allow-Origin: http://127.0.0.1:1337\r\n";
  header += "Cache-Control: no-cache, no-store, must-revalidate\r\n";
  header += "Pragma: no-cache\r\n";
  header += "Expires: 0\r\n";
  // No answer is rendered as anything but what its type says, and no page of
  // another site may frame one: framed, a page of the engine takes the
  // user's clicks for whoever framed it, and script in any answer would run
  // on the engine's own origin.
  header += "X-Content-Type-Options: nosniff\r\nX-Frame-Options: SAMEORIGIN\r\n";
  header += "Content-Security-Policy: frame-ancestors 'self'\r\n" + extra + "\r\n";
}

void WebResponse::Clear() {
  header.clear();
  body.clear();
  data.reset();
  poll.reset();
}

std::vector<boost::asio::const_buffer> WebResponse::ToBuffers() const {
  std::vector<boost::asio::const_buffer> buffers;
  buffers.push_back(boost::asio::buffer(header));
  if (!body.empty()) {
    buffers.push_back(boost::asio::buffer(body));
  } else if (data) {
    buffers.push_back(boost::asio::buffer(data.get(), dataLength));
  }
  return buffers;
}

void WebResponse::CloseFile() {
  if (file) std::fclose(file);
  file = nullptr;
  fileLeft = 0;
}
