#include "engine/SylvaneSession.h"

#include "app/CZuvApp.h"
#include "base/ThreadCheck.h"

#include <boost/asio/post.hpp>

SylvaneSession::~SylvaneSession() = default;

void SylvaneSession::Retire(std::unique_ptr<SylvaneSession> session) {
  if (!session) return;
  session->Stop();
  // Should the I/O service never run the job, destroying it still deletes
  // the session.
  boost::asio::post(g_ioService, [session = std::move(session)]() mutable {
    ZUV_CHECK_IO_THREAD();
    session.reset();
  });
}
