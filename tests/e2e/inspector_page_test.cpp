// The page of `qz listen --ui` in a real browser: devservice, a local server and qz listen
// run here, and tests/inspector/inspector.mjs drives Debian's chromium through playwright-core
// against the page while it sends webhooks.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "support.hpp"

namespace qz::testing {
namespace {

constexpr const char* kToken = "inspector-test-token";

// The local server answers each delivery with its own body and content type, so a copied
// command run against it shows what it sent, and with the status a "status=" in the query
// asks for.
Reply echo(const ReceivedRequest& req) {
  auto type = req.headers.find("content-type");
  auto at = req.target.find("status=");
  const int status = at == std::string::npos ? 200 : std::atoi(req.target.c_str() + at + 7);
  return Reply::http(status, "Echo", req.body,
                     {{"Content-Type", type == req.headers.end() ? "text/plain" : type->second},
                      {"X-Local", "<b>local answer</b>"}});
}

// The address qz printed after "inspector", up to the end of its line.
std::string inspectorURL(const std::string& out) {
  const std::string mark = "inspector  ";
  auto at = out.find(mark);
  if (at == std::string::npos) return "";
  at += mark.size();
  return out.substr(at, out.find('\n', at) - at);
}

TEST(InspectorPage, InTheBrowser) {
#ifndef DEVSERVICE_BIN
  GTEST_SKIP() << "devservice is not built";
#else
  const std::string dir = std::string(QZ_SOURCE_DIR) + "/tests/inspector";
  ASSERT_TRUE(std::filesystem::exists(dir + "/node_modules/playwright-core"))
      << "the browser driver is not installed; run scripts/setup.sh";
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/chromium")) << "run scripts/setup.sh";
  DevService dev({"--token-for-tests", kToken});
  ScriptedServer local(echo);
  TempDir home;

  ProcessOptions o;
  o.argv = {qzBin(), "listen", std::to_string(local.port()), "--ui", "--ui-port", "0"};
  o.env = isolatedEnv(home.path());
  o.env["DUSKFERRY_SERVER"] = dev.url();
  o.env["DUSKFERRY_TOKEN"] = kToken;
  Process qz(o);
  ASSERT_TRUE(qz.waitForOut("Ctrl+C to stop.\n")) << qz.out() << qz.err();
  const std::string url = inspectorURL(qz.out());
  ASSERT_TRUE(url.starts_with("http://")) << qz.out();

  // The picture for the README is written over only when asked for.
  const std::string shot = std::getenv("QZ_UPDATE_SCREENSHOT")
                               ? std::string(QZ_SOURCE_DIR) + "/docs/inspector.png"
                               : std::filesystem::current_path().string() + "/inspector.png";
  ProcessOptions node;
  node.argv = {"/usr/bin/env", "node", dir + "/inspector.mjs", url, dev.url(), shot};
  node.cwd = dir;
  auto r = run(node, 90s);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err << "\nqz:\n" << qz.out() << qz.err();
  std::cout << r.out;

  // What the page's edit and replay sent reached the local server as edited.
  bool edited = false;
  for (const auto& req : local.requests()) {
    auto h = req.headers.find("x-edited");
    edited |= req.body == R"({"edited":true})" && h != req.headers.end() && h->second == "yes";
  }
  EXPECT_TRUE(edited);
#endif
}

}  // namespace
}  // namespace qz::testing
