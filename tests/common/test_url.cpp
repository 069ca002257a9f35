#include <gtest/gtest.h>

#include "common/url.h"

using namespace vm::url;

TEST(Url, ParsesHttpAndWebSocketAddresses) {
  struct Case {
    std::string in, scheme, host;
    int port;
    std::string path, query, origin;
  } cases[] = {
      {"https://Office.Example", "https", "office.example", 443, "/", "", "https://office.example"},
      {"HTTP://h:8080/a/./b/../c?x=1", "http", "h", 8080, "/a/c", "x=1", "http://h:8080"},
      {"https://h:443/p", "https", "h", 443, "/p", "", "https://h"},
      {"ws://[::1]:9000/sock", "ws", "[::1]", 9000, "/sock", "", "ws://[::1]:9000"},
      {"  wss://h/a b  ", "wss", "h", 443, "/a%20b", "", "wss://h"},
  };
  for (const auto& c : cases) {
    auto p = parse(c.in);
    ASSERT_TRUE(p) << c.in;
    EXPECT_EQ(p->scheme, c.scheme);
    EXPECT_EQ(p->host, c.host);
    EXPECT_EQ(p->port, c.port);
    EXPECT_EQ(p->path, c.path);
    EXPECT_EQ(p->query, c.query);
    EXPECT_EQ(p->origin(), c.origin);
  }
  for (const char* bad : {"ftp://h/", "/relative", "https://", "http://u:p@h/", "https://h:99999/",
                          "mailto:x@y", ""}) {
    EXPECT_FALSE(parse(bad)) << bad;
  }
}

TEST(Url, JoinsLikeTheUrlConstructor) {
  struct Case {
    std::string base, ref, out;
  } cases[] = {
      {"https://office.example", "/api/devices/pair", "https://office.example/api/devices/pair"},
      {"https://office.example/app/", "/api/x", "https://office.example/api/x"},
      {"https://office.example/app/page", "next?q=1", "https://office.example/app/next?q=1"},
      {"https://office.example/a/b/", "../c", "https://office.example/a/c"},
      {"https://office.example:443/", "//other.example/x", "https://other.example/x"},
      {"http://h:81/", "https://k/z#f", "https://k/z#f"},
  };
  for (const auto& c : cases) EXPECT_EQ(join(c.base, c.ref), c.out) << c.base << " + " << c.ref;
  EXPECT_EQ(join("not a url", "/x"), std::nullopt);
}

TEST(Url, WebSocketForm) {
  EXPECT_EQ(toWebSocket("https://office.example/api/ws?x=1"), "wss://office.example/api/ws?x=1");
  EXPECT_EQ(toWebSocket("http://127.0.0.1:8787"), "ws://127.0.0.1:8787/");
  EXPECT_EQ(toWebSocket("wss://h/x"), "wss://h/x");
  EXPECT_EQ(toWebSocket("ftp://h/x"), std::nullopt);
}

TEST(Url, LoopbackHosts) {
  for (const char* yes : {"127.0.0.1", "127.255.0.9", "::1", "[::1]", "localhost", "LocalHost.",
                          "[0:0:0:0:0:0:0:1]", "::ffff:127.0.0.2"}) {
    EXPECT_TRUE(isLoopbackHost(yes)) << yes;
  }
  for (const char* no : {"128.0.0.1", "10.0.0.1", "localhost.example", "evil-localhost", "::2", "",
                         "127.0.0.1.nip.io"}) {
    EXPECT_FALSE(isLoopbackHost(no)) << no;
  }
}

TEST(Url, RemoveDotSegments) {
  struct Case {
    std::string in, out;
  } cases[] = {{"/a/b/c/./../../g", "/a/g"}, {"mid/content=5/../6", "mid/6"}, {"/..", "/"},
               {"/a/..", "/"}, {"/a/.", "/a/"}, {"../x", "x"}, {"/a//b/../c", "/a//c"}, {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(removeDotSegments(c.in), c.out) << c.in;
}

TEST(Url, NeverTakesAnIpv4LookingPrefixForTheHost) {
  // The address's real host is a domain; a parse that reported 127.0.0.1 would let it pass as
  // loopback.
  for (const char* text : {"http://127.0.0.1.evil.example/x", "http://1.2.3.4.5/",
                           "ws://127.0.0.1.nip.io:80/api"}) {
    auto parts = parse(text);
    EXPECT_TRUE(!parts || parts->host != "127.0.0.1") << text;
    EXPECT_FALSE(toWebSocket(text) && toWebSocket(text)->find("//127.0.0.1/") != std::string::npos)
        << text;
  }
  EXPECT_FALSE(join("http://127.0.0.1:1/a", "//127.0.0.1.evil.example/b") &&
               join("http://127.0.0.1:1/a", "//127.0.0.1.evil.example/b")->rfind("http://127.0.0.1/", 0) == 0);
  EXPECT_EQ(parse("http://127.0.0.1:8080/x?y")->host, "127.0.0.1");
  EXPECT_EQ(*join("http://127.0.0.1:1/a/b", "/c"), "http://127.0.0.1:1/c");
}
