// TEMPORARY STUB (replaced by the real client at merge)
#pragma once
#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <string>
class httpclient {
 public:
  using Completion = std::function<void(std::shared_ptr<httpclient>)>;
  static std::shared_ptr<httpclient> create(const std::wstring&, uint16_t, const std::wstring&, const std::wstring&,
                                            const std::wstring&, const std::wstring&, boost::asio::io_context&,
                                            Completion) { return nullptr; }
  int status_code() const { return 0; }
  std::wstring body() const { return L""; }
};
