// The string messages that pages send to the window that shows them, and which of them the
// shell obeys.
//
// A message is taken only from the top frame of a page on this server ("http://localhost:PORT/")
// or on the cloud API host; "registration_complete" also from the origin of the approval page
// that the window was opened on (the address the cloud named, which may be on another host).
// "openExternal:" and "openFolder:" are taken from this server's pages alone; the first opens
// only http and https addresses, the second only an existing folder given by its absolute path.
#pragma once

#include <string>

#include "server/shell/ShellPages.h"
#include "server/shell/WindowHitTest.h"

namespace ostrel {

enum class WebMessageKind {
    Ignored,
    DragStart,
    Resize,
    Maximize,
    Minimize,
    Close,
    NavBack,
    NavForward,
    RegistrationComplete,
    OpenExternal,
    OpenFolder,
};

struct WebMessageSender {
    std::string uri;        // the address of the sending document
    bool topFrame = false;  // sent by the page itself, not by a frame inside it
};

struct WebMessage {
    WebMessageKind kind = WebMessageKind::Ignored;
    HitCode edge = HitCode::Client;  // Resize: the edge to drag
    std::string target;              // OpenExternal: the address; OpenFolder: the folder's file:// URI
};

// Reads `text` (compared exactly, case-sensitively) and applies the sender rules above.
// `approvalOrigin`: the approval page's origin (webOriginOf) while the window shows it, else empty.
WebMessage interpretWebMessage(const std::string& text, const WebMessageSender& sender, const ShellPages& pages,
                               const std::string& approvalOrigin = {});

}  // namespace ostrel
