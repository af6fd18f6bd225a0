// The settings script and the settings save of the web UI. Not served yet:
// both answer 404 until the settings form is built.
#include "ui/WebConnection.h"

bool WebConnection::HandleGetConfig() {
  SendNotFound();
  return true;
}

bool WebConnection::HandleSaveConfig() {
  SendNotFound();
  return true;
}
