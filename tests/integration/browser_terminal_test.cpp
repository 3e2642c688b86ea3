// A real browser types into a terminal: headless Chromium (installed by
// scripts/install-deps) signs in to the server binary running on the
// agent-platform stand-in, switches typing on, opens a terminal tab, follows
// its events with EventSource and sends "ping\r"; the stand-in's terminal
// interface echoes it, and the page must show the echo decoded from
// "dataB64".

#include "support/child_process.hpp"
#include "support/fake_tovrin.hpp"
#include "support/server_launcher.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

namespace {

namespace ft = ombrel::test::fake_tovrin;
using Json = nlohmann::json;

// The test page: everything it does goes through the browser's own fetch
// and EventSource, with the CSRF header the console sends.
constexpr const char* kTerminalCheckPage = R"PAGE(<!doctype html>
<title>terminal check</title>
<pre id="screen"></pre>
<script>
window.checkTerminal = async () => {
  const me = await (await fetch('/api/auth/me')).json();
  const headers = { 'content-type': 'application/json', 'x-ombrel-csrf': me.csrf_token };
  const post = (path, body) => fetch(path, { method: 'POST', headers, body: JSON.stringify(body) });
  const optIn = await (await post('/api/tui/interactive', { enabled: true })).json();
  const opened = await post('/api/tui/tabs', { agentId: 'kivo' });
  const tab = await opened.json();
  const base = '/api/tui/tabs/' + encodeURIComponent(tab.id);
  // The interface's first line, so that the stream starts after it.
  for (let tries = 0; tries < 600; ++tries) {
    const back = await (await fetch(base + '/scrollback')).json();
    if (atob(back.dataB64).includes('ready')) break;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  let inputStatus = 0;
  const screen = document.getElementById('screen');
  const text = await new Promise((resolve, reject) => {
    const source = new EventSource(base + '/events');
    source.onopen = async () => { inputStatus = (await post(base + '/input', { data: 'ping\r' })).status; };
    source.addEventListener('output', (event) => {
      const data = JSON.parse(event.data);
      screen.textContent += atob(data.dataB64);
      if (screen.textContent.includes('echo:ping')) { source.close(); resolve(screen.textContent); }
    });
    source.onerror = () => { source.close(); reject(new Error('EventSource failed: ' + screen.textContent)); };
  });
  const closed = await fetch(base, { method: 'DELETE', headers });
  return { optIn, openStatus: opened.status, tab, inputStatus, text, closeStatus: closed.status };
};
</script>
)PAGE";

}  // namespace

TEST(BrowserTerminal, TypesIntoATabAndShowsTheEcho) {
  const std::string chromium = ombrel::test::find_program("chromium");
  const std::string node = ombrel::test::find_program("node");
  if (chromium.empty() || node.empty()) GTEST_SKIP() << "chromium or node is missing; run scripts/install-deps";

  ft::FakeTovrin platform;
  std::map<std::string, std::string> env(platform.env().begin(), platform.env().end());
  env["OMBREL_TOVRIN_EXECUTABLE"] = platform.home().tovrin.string();
  env["AUTH_OPERATOR_USERNAME"] = "operator";
  env["AUTH_PASSWORD"] = "dummy-operator-password";
  ombrel::test::ServerLauncher server(env);
  std::ofstream(server.dist_dir() + "/terminal-check.html") << kTerminalCheckPage;
  ASSERT_TRUE(server.start()) << server.child().err();

  ombrel::test::TempDir home;
  const std::string base = "http://localhost:" + std::to_string(server.port());
  ombrel::test::ChildProcess driver(
      node,
      {ombrel::test::source_dir() + "/tests/integration/browser_terminal.js", base, "dummy-operator-password",
       chromium},
      {{"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"}, {"HOME", home.str()}});
  auto status = driver.wait(std::chrono::seconds(120));
  ASSERT_TRUE(status && status->code == 0) << driver.err() << "\n" << server.child().err();
  const Json seen = Json::parse(driver.out());
  EXPECT_EQ(seen["optIn"], Json({{"enabled", true}}));
  EXPECT_EQ(seen["openStatus"], 200);
  EXPECT_EQ(seen["tab"]["status"], "running");
  EXPECT_EQ(seen["inputStatus"], 204);
  EXPECT_NE(seen["text"].get<std::string>().find("echo:ping"), std::string::npos) << seen.dump();
  EXPECT_EQ(seen["closeStatus"], 204);
  auto stopped = server.stop();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->code, 0);
}
