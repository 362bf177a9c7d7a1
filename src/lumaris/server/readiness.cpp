#include <lumaris/server/readiness.h>

#include <systemd/sd-daemon.h>

namespace server {

void notifyReady() {
  // A manager that is not told ends the start by its own timeout and says so in its own log;
  // nothing here could do better with a failed notification.
  (void)sd_notify(0, "READY=1");
}

}  // namespace server
