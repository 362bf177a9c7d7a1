// Readiness for a service manager: the service says when it is ready to take connections, so
// that a start the listener cannot finish is reported as failed rather than as done.
#pragma once

namespace server {

// Tells the manager that started the process, through NOTIFY_SOCKET, that the listener is
// open; does nothing when the process runs without one.
void notifyReady();

}  // namespace server
