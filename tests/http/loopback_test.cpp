#include "http/client/loopback.hpp"

#include <gtest/gtest.h>

namespace ombrel::http {
namespace {

TEST(Loopback, UrlsWhoseHostNeverLeavesTheMachine) {
  struct Case {
    const char* url;
    bool loopback;
  };
  for (const Case& c : {
           Case{"http://127.0.0.1:8642/", true},
           Case{"http://127.1.2.3/x", true},
           Case{"http://localhost/", true},
           Case{"http://LOCALHOST:80/", true},
           Case{"https://app.localhost/", true},
           Case{"http://[::1]:9/", true},
           // A name that merely begins like an address goes through the proxy.
           Case{"http://127.example.com/", false},
           Case{"http://127.0.0.1.example.com/", false},
           Case{"http://128.0.0.1/", false},
           Case{"http://[::ffff:127.0.0.1]/", false},
           Case{"http://localhost.example.com/", false},
           Case{"not a url", false},
       }) {
    EXPECT_EQ(is_loopback_url(c.url), c.loopback) << c.url;
  }
}

TEST(Loopback, CredentialsGoInClearOnlyToLocalhostOrALoopbackAddress) {
  struct Case {
    const char* url;
    bool local;
  };
  for (const Case& c : {
           Case{"http://localhost:9/", true},
           Case{"http://LOCALHOST/", true},
           Case{"http://127.0.0.1:8642/", true},
           Case{"http://127.1.2.3/x", true},
           Case{"http://[::1]:9/", true},
           // Names under .localhost are whatever the resolver in use says.
           Case{"http://app.localhost/", false},
           Case{"http://a.b.localhost:9/", false},
           Case{"http://localhost.example.com/", false},
           Case{"http://127.example.com/", false},
           Case{"http://[::ffff:127.0.0.1]/", false},
           Case{"not a url", false},
       }) {
    EXPECT_EQ(is_credential_loopback_url(c.url), c.local) << c.url;
  }
}

TEST(Loopback, CredentialsGoOnlyOverTlsOrToThisMachine) {
  struct Case {
    const char* url;
    bool may_go;
  };
  for (const Case& c : {
           Case{"https://gw.example", true},
           Case{"HTTPS://gw.example/x", true},
           Case{"wss://gw.example/api/ws", true},
           Case{"https://10.0.0.2:8443", true},
           Case{"http://127.0.0.1:9000", true},
           Case{"http://127.0.0.2", true},
           Case{"http://localhost:9000/x", true},
           Case{"HTTP://LOCALHOST", true},
           Case{"http://[::1]:9", true},
           Case{"ws://127.0.0.1:9/api/ws", true},
           Case{"http://gw.example:8080", false},
           Case{"HTTP://gw.example", false},
           Case{"http://10.0.0.2", false},
           Case{"http://gw.localhost:9000", false},
           Case{"http://127.example.com", false},
           Case{"http://[::ffff:127.0.0.1]/", false},
           Case{"ws://gw.example/api/ws", false},
           Case{"ftp://gw.example/", false},
           Case{"  http://gw.example", false},
           Case{"not a url", false},
           Case{"", false},
       }) {
    EXPECT_EQ(credential_may_go_to(c.url), c.may_go) << c.url;
  }
}

TEST(Loopback, UrlSettingsAcceptOnlyTheThreeLocalSpellings) {
  for (const char* url : {"http://localhost:3000", "http://127.0.0.1", "http://[::1]:1"}) {
    auto parsed = parse_whatwg_url(url);
    ASSERT_TRUE(parsed) << url;
    EXPECT_TRUE(is_loopback_url_host(*parsed)) << url;
  }
  for (const char* url : {"http://127.0.0.2", "http://app.localhost", "http://127.example.com"}) {
    auto parsed = parse_whatwg_url(url);
    ASSERT_TRUE(parsed) << url;
    EXPECT_FALSE(is_loopback_url_host(*parsed)) << url;
  }
}

}  // namespace
}  // namespace ombrel::http
