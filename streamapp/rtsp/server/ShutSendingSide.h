// A server connection that ends after a last reply the client must be able
// to read: its sending side is shut after that reply while the session goes
// on reading and dropping what still comes. Closing the socket over unread
// bytes instead makes the kernel send a reset, which can cost the client
// the reply it has not read yet.
#pragma once

namespace Orvik {
namespace StreamApp {

// Shuts the sending side of a stream socket; false for another kind of
// socket or when the shutdown fails, and the caller closes as usual.
bool shutSendingSide(int handle);

} // namespace StreamApp
} // namespace Orvik
