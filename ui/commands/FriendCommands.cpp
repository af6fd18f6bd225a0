// The UI's friend requests and blocks, all answered by the server later.
#include "ui/UiCommand.h"
#include "ui/_uihandler.h"
#include "ui/commands/CommandFields.h"

using uicommands::ForwardField;
using uicommands::ToSylvane;

namespace {

// The list requests carry no argument, yet, like every other command here,
// come with a second field (an empty one).
void ForwardListRequest(const UiCommand& command, const wchar_t* line) {
  if (command.fields.size() < 2) return;
  ToSylvane(line);
}

}  // namespace

void _uihandler::on_add_friend_req(UiCommand& command) { ForwardField(command, L"ZUV_ADD_FRIEND_REQ;%1%;"); }

void _uihandler::on_accept_friend_req(UiCommand& command) { ForwardField(command, L"ZUV_ACCEPT_FRIEND_REQ;%1%;"); }

void _uihandler::on_cancel_friend_req(UiCommand& command) { ForwardField(command, L"ZUV_CANCEL_FRIEND_REQ;%1%;"); }

void _uihandler::on_ignore_friend_req(UiCommand& command) { ForwardField(command, L"ZUV_IGNORE_FRIEND_REQ;%1%;"); }

void _uihandler::on_remove_friend(UiCommand& command) { ForwardField(command, L"ZUV_REMOVE_FRIEND;%1%;"); }

void _uihandler::on_block_user(UiCommand& command) { ForwardField(command, L"ZUV_BLOCK_USER;%1%;"); }

void _uihandler::on_unblock_user(UiCommand& command) { ForwardField(command, L"ZUV_UNBLOCK_USER;%1%;"); }

void _uihandler::on_get_pending_friend_req_list(UiCommand& command) {
  ForwardListRequest(command, L"ZUV_GET_PENDING_FRIEND_REQ_LIST;");
}

void _uihandler::on_get_ignored_friend_req_list(UiCommand& command) {
  ForwardListRequest(command, L"ZUV_GET_IGNORED_FRIEND_REQ_LIST;");
}

void _uihandler::on_get_blocked_user_list(UiCommand& command) {
  ForwardListRequest(command, L"ZUV_GET_BLOCKED_USER_LIST;");
}
