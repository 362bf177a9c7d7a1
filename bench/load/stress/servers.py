"""The two servers of the stress run: the built service and nginx doing the same work (a /ping
location answering "." and a 404 for every other path), each started pinned to the server
cores under a chosen soft descriptor limit, and stopped by its own PID."""
import os
import socket
import subprocess
import time

import proc


def _listening(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


class Server:
    def __init__(self, name, port, argv, work, env=None):
        if _listening(port):
            raise RuntimeError(f"port {port} is taken already (SERVER_PORT chooses another)")
        self.name, self.port = name, port
        self.log = os.path.join(work, f"{name}.log")
        log = open(self.log, "ab")
        self.process = subprocess.Popen(argv, cwd=work, env=env, stdin=subprocess.DEVNULL,
                                        stdout=log, stderr=log)
        log.close()
        try:
            self._wait_listening()
        except RuntimeError:
            self.stop()
            raise

    def _wait_listening(self, seconds=10):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if not self.alive():
                raise RuntimeError(f"ended with status {self.process.returncode} before listening: "
                                   f"{self.last_words()}")
            if _listening(self.port):
                return
            time.sleep(0.05)
        raise RuntimeError(f"nothing listens on port {self.port} after {seconds} s")

    @property
    def pid(self):
        return self.process.pid

    def alive(self):
        return self.process.poll() is None

    def last_words(self):
        """What the server said last on standard error: the text of an uncaught exception, or
        else its last line."""
        with open(self.log, "rb") as f:
            lines = [line.strip() for line in f.read().decode(errors="replace").splitlines() if line.strip()]
        said = [line for line in lines if line.startswith("what():")] or lines
        return said[-1] if said else "nothing on standard error"

    def figures(self):
        return proc.read(self.pid)

    def stop(self):
        if self.alive():
            self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def _pinned(cpus, nofile, argv):
    # The soft limit only: the hard one stays, as a service manager would leave it.
    return ["prlimit", f"--nofile={nofile}:", "taskset", "-c", cpus] + argv


def start_lumaris(binary, port, work, cpus, nofile):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "SERVER_PORT": str(port)}
    return Server("lumaris", port, _pinned(cpus, nofile, [os.path.abspath(binary), "serve"]), work, env)


# nginx doing the service's work: /ping answers "." without a record, every other path the
# 404 page, and each access is a JSON line shaped like the service's request record.
NGINX_CONF = """\
worker_processes {workers};
{rlimit}{single}daemon off;
pid {work}/nginx.pid;
error_log {work}/nginx-error.log warn;
events {{ worker_connections {connections}; multi_accept on; }}
http {{
  log_format json escape=json '{{"level":"info","ts":"$msec","msg":"request completed","status":$status,'
                              '"request-id":"$request_id","took":$request_time,"remote":"$remote_addr:$remote_port",'
                              '"request":"$request_uri","method":"$request_method"}}';
  access_log {access_log} json;
  keepalive_requests 100000000;
  gzip {gzip};
  gzip_comp_level 5;
  gzip_types text/plain;
  gzip_min_length 0;
  server {{
    listen 127.0.0.1:{port} reuseport backlog=65535;
    location = /ping {{
      access_log off;
      add_header X-Quendo-Request-Id $request_id always;
      default_type text/plain;
      return 200 ".";
    }}
    location / {{
      add_header X-Quendo-Request-Id $request_id always;
      add_header X-Content-Type-Options nosniff always;
      default_type text/plain;
      charset utf-8;
      return 404 "404 page not found\\n";
    }}
  }}
}}
"""


def nginx_conf(port, work, workers, connections, access_log, gzip=False, nofile=None,
               single_process=False):
    """The configuration text; nofile, when given, is the workers' descriptor limit;
    single_process makes one process that serves the connections itself, with no master."""
    rlimit = f"worker_rlimit_nofile {nofile};\n" if nofile else ""
    single = "master_process off;\n" if single_process else ""
    return NGINX_CONF.format(workers=workers, rlimit=rlimit, single=single, work=work,
                             connections=connections, access_log=access_log,
                             gzip="on" if gzip else "off", port=port)


def start_nginx(port, work, cpus, nofile, workers):
    # Under a low limit one worker holds it all, as the service's one process does.
    if nofile < 1024:
        workers = 1
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w") as f:
        f.write(nginx_conf(port, work, workers, max(nofile - 32, 16), f"{work}/nginx-access.log", nofile=nofile))
    return Server("nginx", port, _pinned(cpus, nofile, ["nginx", "-c", conf, "-p", work]), work)
