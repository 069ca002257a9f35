#include <gtest/gtest.h>

#include "common/text/url.h"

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
      {"http://127.0.0.1.nip.io:1/p", "http", "127.0.0.1.nip.io", 1, "/p", "",
       "http://127.0.0.1.nip.io:1"},
      {"https://10.1.2.3.nip.io:8443", "https", "10.1.2.3.nip.io", 8443, "/", "",
       "https://10.1.2.3.nip.io:8443"},
      {"http:\\\\0x7f.1:80\\a?b", "http", "127.0.0.1", 80, "/a", "b", "http://127.0.0.1"},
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
                          "mailto:x@y", "", "https://1.2.3.4.5", "http://127.0.0.1:1:2",
                          "http://evil.com@127.0.0.1:1", "http://127.0.0.1:47124.evil.com/login",
                          "http://127.0.0.1:47124 x", "file:///etc/passwd"}) {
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

TEST(Url, HostsAndRequestAddresses) {
  const std::pair<const char*, std::optional<std::string>> hosts[] = {
      {"0x7F.1", "127.0.0.1"},
      {"2130706433", "127.0.0.1"},
      {"127.0.0.1.nip.io", "127.0.0.1.nip.io"},
      {"1.2.3.4.5", std::nullopt},
      {"foo.09", std::nullopt},
      {"M\xc3\x9cNCHEN.de", "xn--mnchen-3ya.de"},
      {"[0:0::1]", "[::1]"},
      {"a b", std::nullopt},
      {"", std::nullopt},
      // Where Node's URL departs from the standard (see test_url_oracle.cpp): the bidi rule and
      // ACE labels that decode to ASCII.
      {"\xd9\xa1.com", std::nullopt},
      {"a\xd7\x90.com", std::nullopt},
      {"\xd7\x90\xd7\x91.com", "xn--4dbc.com"},
      {"xn--mnchen-.de", std::nullopt},
  };
  for (const auto& [in, out] : hosts) EXPECT_EQ(parseHost(in), out) << in;
  // And dot segments after a segment that begins with a dot.
  EXPECT_EQ(Url::parse("http://h/a/.b/../c")->pathname(), "/a/c");
  EXPECT_EQ(Url::parse("http://h/a/.b/./c")->pathname(), "/a/.b/c");
  EXPECT_FALSE(Url::parse("x#y", "foo:opaque"));
  EXPECT_EQ(Url::parse("#y", "foo:opaque")->href(), "foo:opaque#y");

  const std::pair<const char*, std::optional<std::string>> requests[] = {
      {"HTTP://H:80/a/../b?q#frag", "http://h/b?q"},
      {"https://h:8443", "https://h:8443/"},
      {"http://u:p@h/", std::nullopt},
      {"ws://h/", std::nullopt},
      {"http://h:1:2/", std::nullopt},
  };
  for (const auto& [in, out] : requests) EXPECT_EQ(requestUrl(in), out) << in;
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
  } cases[] = {{"/a/b/c/./../../g", "/a/g"},
               {"mid/content=5/../6", "mid/6"},
               {"/..", "/"},
               {"/a/..", "/"},
               {"/a/.", "/a/"},
               {"../x", "x"},
               {"/a//b/../c", "/a//c"},
               {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(removeDotSegments(c.in), c.out) << c.in;
}

TEST(Url, NeverTakesAnIpv4LookingPrefixForTheHost) {
  // The address's real host is a domain; a parse that reported 127.0.0.1 would let it pass as
  // loopback.
  for (const char* text :
       {"http://127.0.0.1.evil.example/x", "http://1.2.3.4.5/", "ws://127.0.0.1.nip.io:80/api"}) {
    auto parts = parse(text);
    EXPECT_TRUE(!parts || parts->host != "127.0.0.1") << text;
    EXPECT_FALSE(toWebSocket(text) && toWebSocket(text)->find("//127.0.0.1/") != std::string::npos)
        << text;
  }
  EXPECT_FALSE(
      join("http://127.0.0.1:1/a", "//127.0.0.1.evil.example/b") &&
      join("http://127.0.0.1:1/a", "//127.0.0.1.evil.example/b")->rfind("http://127.0.0.1/", 0) ==
          0);
  EXPECT_EQ(parse("http://127.0.0.1:8080/x?y")->host, "127.0.0.1");
  EXPECT_EQ(*join("http://127.0.0.1:1/a/b", "/c"), "http://127.0.0.1:1/c");
}
