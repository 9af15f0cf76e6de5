#include "platform/http/proxy.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

namespace http = platform::http;

struct ServerCase {
  std::string proxy;
  std::string scheme;
  std::string host;
  std::string port;
  std::string user;
  std::string password;
};

TEST(ParseProxyServer, TakesTheUrlApart) {
  const std::vector<ServerCase> cases = {
      {"http://proxy.test:3128", "http", "proxy.test", "3128", "", ""},
      {"HTTP://Proxy.Test:3128/", "http", "Proxy.Test", "3128", "", ""},
      {"http://proxy.test", "http", "proxy.test", "80", "", ""},
      {"http://proxy.test:", "http", "proxy.test", "80", "", ""},
      {"https://proxy.test", "https", "proxy.test", "443", "", ""},
      {"http://[::1]:8080", "http", "[::1]", "8080", "", ""},
      {"http://[::1]", "http", "[::1]", "80", "", ""},
      {"http://jdoe:secret@proxy.test:3128", "http", "proxy.test", "3128", "jdoe", "secret"},
      // User name and password are percent-decoded.
      {"http://us%40er:p%3Ass@proxy.test:3128", "http", "proxy.test", "3128", "us@er", "p:ss"},
      {"http://CORP%5Cjdoe:a%20b%25@proxy.test", "http", "proxy.test", "80", "CORP\\jdoe", "a b%"},
      {"http://jdoe@proxy.test:3128", "http", "proxy.test", "3128", "jdoe", ""},
      {"http://jdoe:@proxy.test:3128", "http", "proxy.test", "3128", "jdoe", ""},
      {"http://:secret@proxy.test:3128", "http", "proxy.test", "3128", "", "secret"},
      // Only the first ':' divides: the password may hold more, escaped or not.
      {"http://jdoe:a:b@proxy.test:3128", "http", "proxy.test", "3128", "jdoe", "a:b"},
      // The last '@' ends the user information.
      {"http://jdoe:p@ss@proxy.test:3128", "http", "proxy.test", "3128", "jdoe", "p@ss"},
  };
  for (const ServerCase& c : cases) {
    SCOPED_TRACE(c.proxy);
    const platform::Result<http::ProxyServer> server = http::ParseProxyServer(c.proxy);
    ASSERT_TRUE(server.ok()) << server.error().text;
    EXPECT_EQ(server->scheme, c.scheme);
    EXPECT_EQ(server->host, c.host);
    EXPECT_EQ(server->port, c.port);
    EXPECT_EQ(server->user, c.user);
    EXPECT_EQ(server->password, c.password);
  }
}

TEST(ParseProxyServer, RefusesWhatIsNoProxyWithoutShowingIt) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://jdoe:pa%zzSECRET@proxy.test:3128", "invalid proxy URL: invalid URL escape"},
      {"http://jdoe:SECRET@proxy.test:31x8", "invalid proxy URL: invalid port after host"},
      {"http://jdoe:SECRET@proxy test", "invalid proxy URL: invalid character in host name"},
      {"proxy.test:3128", "invalid proxy URL: no scheme and host"},
      {"http://jdoe:SECRET@", "invalid proxy URL: no scheme and host"},
      {"", "invalid proxy URL: no scheme and host"},
  };
  for (const auto& [proxy, expected] : cases) {
    SCOPED_TRACE(proxy);
    const platform::Result<http::ProxyServer> server = http::ParseProxyServer(proxy);
    ASSERT_FALSE(server.ok());
    EXPECT_EQ(server.error().text, expected);
    EXPECT_EQ(server.error().text.find("SECRET"), std::string::npos);
  }
}

}  // namespace
