// The status API below /api/. Not served yet: every path answers 404 until
// the API is built.
#include "ui/WebConnection.h"

bool WebConnection::HandleApi() {
  SendNotFound();
  return true;
}
