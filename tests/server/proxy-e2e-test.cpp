// The service behind nginx as a reverse proxy, with curl as the client: large bodies that the
// service does not read must still reach the client as the service's answer, never as the proxy's
// 502 for a connection the service reset while the proxy was still sending.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "tests/support/http-client.h"
#include "tests/support/process.h"
#include "tests/support/service.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Process;

bool waitListening(int port) { return testsupport::HttpClient(port, "127.0.0.1", 10s).Connected(); }

TEST(ProxyE2E, AnUnreadLargeBodyThroughTheProxyGetsTheServicesAnswer) {
  testsupport::TempDir dir("lumaris-proxy");
  testsupport::Service lumaris;
  ASSERT_TRUE(lumaris.WaitReady()) << lumaris.Stderr();
  const int servicePort = lumaris.Port();
  int proxyPort = testsupport::FreePort();
  while (proxyPort == servicePort) proxyPort = testsupport::FreePort();

  // The proxy sends the whole body upstream before it reads the answer, as nginx does by default.
  const std::string conf = dir.Path() + "/nginx.conf";
  // One process, no master: it ends with the test, and no worker outlives it holding its output.
  std::ofstream(conf)
      << "daemon off;\nmaster_process off;\npid " << dir.Path() << "/nginx.pid;\n"
      << "error_log " << dir.Path() << "/error.log warn;\n"
      << "events { worker_connections 256; }\n"
      << "http {\n  access_log off;\n  client_max_body_size 10m;\n"
      << "  client_body_temp_path " << dir.Path() << "/body;\n"
      << "  proxy_temp_path " << dir.Path() << "/proxy;\n"
      << "  server {\n    listen 127.0.0.1:" << proxyPort << ";\n"
      << "    location / {\n      proxy_pass http://127.0.0.1:" << servicePort << ";\n"
      << "      proxy_http_version 1.1;\n      proxy_set_header Connection \"\";\n    }\n  }\n}\n";
  testsupport::RunOptions proxy;
  proxy.args = {"-c", conf, "-p", dir.Path()};
  if (getuid() == 0)
    proxy.args.insert(proxy.args.end(), {"-g", "user root;"});  // its workers write our temp dir
  proxy.env = testsupport::CleanEnv();
  Process nginx("/usr/sbin/nginx", proxy);
  ASSERT_TRUE(waitListening(proxyPort)) << nginx.Stderr();

  const std::string body = dir.Path() + "/body.json";
  // Far beyond what the service reads away, so that the proxy is still sending when it answers.
  std::ofstream(body) << std::string(4 << 20, ' ');
  int answered = 0;
  std::string codes;
  for (int i = 0; i < 10; ++i) {
    testsupport::RunOptions curl;
    curl.args = {"-s",
                 "-o",
                 "/dev/null",
                 "-w",
                 "%{http_code}",
                 "-H",
                 "Content-Type: application/json",
                 "--data-binary",
                 "@" + body,
                 "http://127.0.0.1:" + std::to_string(proxyPort) + "/a"};
    curl.env = testsupport::CleanEnv();
    testsupport::RunResult r = testsupport::Run("/usr/bin/curl", curl);
    codes += r.out + " ";
    if (r.out == "404") ++answered;
  }
  EXPECT_EQ(answered, 10) << "answers: " << codes << "\n"
                          << std::ifstream(dir.Path() + "/error.log").rdbuf();
}

}  // namespace
