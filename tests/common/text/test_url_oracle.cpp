// Our URL reader against Node.js's `URL`, input by input: a table of spellings that have fooled
// URL readers (dotted numbers in front of a domain, ports, user names, backslashes, tabs and
// newlines, percent-encoding, IPv4 short and hex forms, IPv6, IDN) plus every host spelling in
// every address shape. Node is the oracle only; nothing of ours runs in it.
//
// Differences are allowed only where Node departs from the standard (listed below). IDN inputs stay
// within long-assigned code points: Node's UTS #46 tables and the system ICU's may be of different
// Unicode versions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "common/sys/process.h"
#include "common/text/json.h"
#include "common/text/jstext.h"
#include "common/text/url.h"

namespace {

using vm::url::Url;

struct Case {
  std::string input;
  std::optional<std::string> base;
};

// Spellings written out one by one; "" bases mean none.
const std::vector<Case>& tableCases() {
  static const std::vector<Case> cases = [] {
    std::vector<Case> out;
    const char* inputs[] = {
        // Addresses seen accepted or misread before.
        "http://127.0.0.1.nip.io:1/p",
        "https://10.1.2.3.nip.io:8443",
        "https://1.2.3.4.5",
        "http://127.0.0.1:1:2",
        "http://evil.com@127.0.0.1:1",
        "http://127.0.0.1:47124.evil.com/login",
        "http://127.0.0.1:47124:80/login",
        "http://127.0.0.1:47124 x",
        "http://127.0.0.1:47124 x/login",
        "http://127.0.\t0.1:47124/login",
        "http://127.0.0.1\t.evil.com:47124/login",
        "http://127.0.0.1:47124\\@evil.com/login",
        "http://127.0.0.1:47124\\.evil.com",
        // Ports.
        "http://h:0/",
        "http://h:00080/",
        "http://h:65535/",
        "http://h:65536/",
        "http://h:99999999999/",
        "http://h:-1/",
        "http://h:+1/",
        "http://h: 1/",
        "http://h:1 /",
        "http://h:/",
        "https://h:443/",
        "https://h:80/",
        "ws://h:80/",
        "wss://h:443/",
        "ws://h:443/",
        "http://h:8080?x",
        "http://h:8080#x",
        "http://h:8080\\x",
        "http://h:1e3/",
        "http://h:0x50/",
        "http://[::1]:8080/",
        "http://[::1]8080/",
        "http://[::1]:/",
        "http://h::80/",
        "ftp://h:21/",
        "ftp://h:80/",
        // Userinfo.
        "http://user@h/",
        "http://user:pass@h/",
        "http://:pass@h/",
        "http://user:@h/",
        "http://@h/",
        "http://a@b@c/",
        "http://a:b:c@h/",
        "http://a%40b@h/",
        "http://a b@h/",
        "http://ü@h/",
        "http://a@/",
        "http://a:b@/",
        "http://@/",
        "http://h@:80/",
        "http://u@h:1@evil.com/",
        "http://evil.com/@127.0.0.1/",
        "http://evil.com?@127.0.0.1/",
        "http://evil.com#@127.0.0.1/",
        "http://u\\p@h/",
        "foo://u:p@h/",
        "http://[::1]@h/",
        "http://u;p=1@h/",
        // Backslashes and slashes.
        "http:\\\\h\\a\\b",
        "http:/h/a",
        "http:h/a",
        "http:///h/a",
        "http:\\/h",
        "https:\\\\\\\\h",
        "ws:\\\\h\\x",
        "foo:\\\\h\\x",
        "foo://h\\x",
        "http://h/a\\b?c\\d#e\\f",
        "\\\\h\\x",
        // Tabs, newlines, controls, spaces.
        "\thttp://h/",
        "http://h/\n",
        "ht\ttp://h/",
        "http:\n//h/",
        "http://h\r/",
        "http://h/a\tb",
        "http://h/a?b\nc#d\re",
        " \x01http://h/ \x1f",
        "http://h/\x01\x7f",
        "http://h\x01/",
        "http://h /",
        "http://h\x7f/",
        "http://h/a b",
        "http://h/?a b",
        "http://h/#a b",
        "\x0bhttp://h/\x0c",
        // Percent-encoding.
        "http://h/%",
        "http://h/%zz",
        "http://h/%2e/x",
        "http://h/%2E%2e/x",
        "http://h/a/%2e%2E",
        "http://h/a/.%2e/b",
        "http://%68/",
        "http://%4A%4b/",
        "http://h%2e.com/",
        "http://h%2Fx/",
        "http://h%3A80/",
        "http://h%25/",
        "http://%/",
        "http://h%00/",
        "http://%ef%bc%a1.com/",
        "http://%C3%BC.com/",
        "http://%C3/",
        "http://%31%32%37.0.0.1/",
        "http://h/\"<>`{}^|",
        "http://h/?\"<>'`{}^|",
        "foo://h/?\"<>'`{}^|",
        "http://h/#\"<>'`{}^|",
        "http://h/ü?ü#ü",
        "http://h/\xf0\x9f\x98\x80",
        "http://h/a%2fb",
        "http://h/;a=b,c",
        // IPv4.
        "http://127.1/",
        "http://127.0.1/",
        "http://0x7f.1/",
        "http://0x7F.0.0.1/",
        "http://0177.0.0.1/",
        "http://2130706433/",
        "http://0x7f000001/",
        "http://017700000001/",
        "http://127.0.0.0x1/",
        "http://1.2.3.09/",
        "http://1.2.3.08.com/",
        "http://4294967295/",
        "http://4294967296/",
        "http://256.0.0.1/",
        "http://1.256/",
        "http://1.65536/",
        "http://1.2.65536/",
        "http://1.16777216/",
        "http://0x/",
        "http://0x.0x.0/",
        "http://0/",
        "http://00/",
        "http://0x100000000/",
        "http://1.2.3.4./",
        "http://1.2.3.4../",
        "http://.1/",
        "http://1..2/",
        "http://foo.0x10/",
        "http://foo.09/",
        "http://foo.1/",
        "http://foo.1./",
        "http://1.foo/",
        "http://0xg.1/",
        "http://09.1/",
        "http://1.2.3.4.5/",
        "http://1.2.3.0x/",
        "http://999999999999999999999/",
        "http://0x1.0x2.0x3.0x4/",
        "http://127.0.0.1./",
        "http://127.0.0.1.com./",
        "http://１２７.0.0.1/",
        "http://127。0。0。1/",
        "http://x.0x/",
        "http://x.08/",
        "http://x.0b1/",
        "file://127.1/x",
        "foo://127.1/x",
        // IPv6.
        "http://[::1]/",
        "http://[0:0:0:0:0:0:0:1]/",
        "http://[::ffff:127.0.0.1]/",
        "http://[1:2::3]/",
        "http://[1:0:0:2:0:0:0:3]/",
        "http://[1:0:0:2:0:0:3:4]/",
        "http://[::]/",
        "http://[1::]/",
        "http://[::1:2:3:4:5:6:7]/",
        "http://[1:2:3:4:5:6:7::]/",
        "http://[1:2:3:4:5:6:7:8:9]/",
        "http://[1::2::3]/",
        "http://[:1]/",
        "http://[1:]/",
        "http://[::1.2.3.4]/",
        "http://[::1.2.3]/",
        "http://[::1.2.3.4.5]/",
        "http://[::01.2.3.4]/",
        "http://[::1.2.3.256]/",
        "http://[1:2:3:4:5:6:1.2.3.4]/",
        "http://[1:2:3:4:5:6:7:1.2.3.4]/",
        "http://[ABCD::EF]/",
        "http://[0abc::00ef]/",
        "http://[12345::]/",
        "http://[::1%25eth0]/",
        "http://[::1/",
        "http://::1]/",
        "http://[::1]x/",
        "http://[[::1]]/",
        "http://[]/",
        "http://[ ::1]/",
        "http://[::g]/",
        "foo://[::1]/",
        "foo://[::1",
        "http://[::1.]/",
        "http://[::.1.2.3]/",
        "http://[::1:1.2.3.4]/",
        "http://[0:0::0:0:1]/",
        // IDN and host code points.
        "http://münchen.de/",
        "http://MÜNCHEN.de/",
        "http://xn--mnchen-3ya.de/",
        "http://XN--MNCHEN-3YA.de/",
        "http://faß.de/",
        "http://ﬀ.com/",
        "http://ａｂｃ.com/",
        "http://a\xc2\xad"
        "b.com/",
        "http://\xc2\xad/",
        "http://日本.jp/",
        "http://例え.テスト/",
        "http://пример.рф/",
        "http://a\xe2\x80\x8d\x62.com/",
        "http://\xe0\xa4\x95\xe0\xa5\x8d\xe2\x80\x8d.com/",
        "http://xn--/",
        "http://xn--a/",
        "http://xn--a.com/",
        "http://xn--zca/",
        "http://xn--ZCA/",
        "http://xn--mnchen-3yA/",
        "http://a..b/",
        "http://.a/",
        "http://a./",
        "http://-a-.com/",
        "http://a--b.com/",
        "http://ab--c.com/",
        "http://a_b.com/",
        "http://a*b.com/",
        "http://a$b/",
        "http://a%b/",
        "http://a<b/",
        "http://a^b/",
        "http://a|b/",
        "http://a`b/",
        "http://a{b}/",
        "http://a'b/",
        "http://a\"b/",
        "http://a=b/",
        "http://a;b/",
        "http://a,b/",
        "http://a!b/",
        "http://a~b/",
        "http://a&b/",
        "http://a(b)/",
        "http://a+b/",
        "http://\xd9\xa1.com/",
        "http://\xd7\x90\xd7\x91.com/",
        "http://a\xd7\x90.com/",
        "http://\xd7\x90"
        "1.com/",
        "http://\xef\xbf\xbd.com/",
        "http://\xc3\x28.com/",
        "http://\xe2\x84\xaa/",
        "http://\xe2\x91\xa0.com/",
        "http://\xe3\x80\x82/",
        "http://a\xe3\x80\x82"
        "b/",
        "http://\xef\xbc\x85\xef\xbc\x94\xef\xbc\x91.com/",
        "http://%ef%bc%85%ef%bc%94%ef%bc%91.com/",
        "foo://münchen/",
        "foo://a b/",
        "foo://a%20b/",
        "foo://a^b/",
        "foo://a<b/",
        "foo://a%/",
        "foo://a\x7f/",
        "foo://A/",
        "foo://ü/",
        // Paths and dot segments.
        "http://h",
        "http://h/",
        "http://h/a/./b/../c",
        "http://h/..",
        "http://h/../../x",
        "http://h/a/..",
        "http://h/a/.",
        "http://h/a/..?q",
        "http://h/./",
        "http://h//",
        "http://h//a//",
        "http://h/a/b/../../..",
        "http://h/%2e%2e",
        "http://h/.%2E/x",
        "http://h/..%2f",
        "foo://h/a/../b",
        "foo://h",
        "foo:/a/../b",
        "foo:/..//x",
        "foo:a/../b",
        "foo:",
        "foo:/",
        "foo://",
        "foo:///x",
        "foo:?x",
        "foo:#x",
        "http://h?x",
        "http://h#x",
        "http://h?#",
        "http://h/?",
        "http://h/#",
        // Schemes.
        "HTTP://H/",
        "HtTpS://H/",
        "h+t-t.p://x",
        "1http://h/",
        "+x://h",
        "x:",
        "http:",
        "https:",
        "http://",
        "https:///",
        "ws:",
        "about:blank",
        "ABOUT:BLANK",
        "data:text/plain,hi",
        "data:text/html,<b>a b</b>",
        "javascript:alert(1)",
        "mailto:a@b.c",
        "urn:isbn:1",
        "blob:https://a.b/x",
        "blob:foo",
        "sc:a b ",
        "sc:a b ?x",
        "sc:\x01x",
        "",
        " ",
        "h",
        "/x",
        "//h/x",
        "?x",
        "#x",
        // file.
        "file:///etc/passwd",
        "file://localhost/etc",
        "file://LOCALHOST/etc",
        "file://h/x",
        "file:/x",
        "file:x",
        "file:",
        "file://",
        "file:///C:/x",
        "file:///C|/x",
        "file:C|/x",
        "file://C:/x",
        "file:///C:/../..",
        "file:\\\\h\\x",
        "file://h:80/x",
        "file://u@h/x",
        "file://[::1]/x",
        "file://%41/x",
        "file://1.2.3.4.5/x",
        // Where Node departs from the standard (see nodeDeviation).
        "http://\xd7\x90\xd7\x91.1com/",
        "http://1\xd7\x90"
        "1.com/",
        "http://xn--mnchen-.de/",
        "http://xn--abc-/",
        "http://h/a/.b/../c",
        "http://h/x/.9/../..",
        "http://h/a/.b/./c",
        "foo://h/..",
        "file:///C:a/..",
    };
    for (const char* input : inputs) out.push_back({input, std::nullopt});

    const std::pair<const char*, const char*> relative[] = {
        {"/api/devices/pair", "https://office.example"},
        {"../c", "https://office.example/a/b/"},
        {"//other.example/x", "https://office.example:443/"},
        {"\\\\other.example\\x", "https://office.example/"},
        {"\\x", "http://h/a/b"},
        {"?q", "http://h/a/b?x#y"},
        {"#f", "http://h/a/b?x#y"},
        {"", "http://h/a/b?x#y"},
        {"http:x", "http://h/a/b"},
        {"https:x", "http://h/a/b"},
        {"HTTP:/x", "http://h/a/b"},
        {"//127.0.0.1.nip.io:1/p", "http://h/"},
        {"//1.2.3.4.5/", "http://h/"},
        {"..", "http://h/a/b"},
        {"./x", "http://h/a/"},
        {"x", "foo:/a/b"},
        {"#x", "foo:opaque"},
        {"x", "foo:opaque"},
        {"x#y", "foo:opaque"},
        {"/x", "file:///C:/a/b"},
        {"..", "file:///C:/"},
        {"x", "file://h/a"},
        {"//v1/health", "http://127.0.0.1/"},
        {"/v1/ws?token=a%20b", "http://127.0.0.1/"},
        {"http://127.0.0.1:1/x", "http://h/"},
        {"\t/\nx", "http://h/"},
    };
    for (const auto& [input, base] : relative) out.push_back({input, base});
    return out;
  }();
  return cases;
}

// Every host spelling in every address shape.
std::vector<Case> generatedCases() {
  const char* hosts[] = {
      "127.0.0.1",
      "127.0.0.1.nip.io",
      "10.1.2.3.nip.io",
      "1.2.3.4.5",
      "127.1",
      "0x7f.1",
      "0177.0.0.1",
      "2130706433",
      "0x7F000001",
      "127.0.0.0x1",
      "1.2.3.09",
      "256.0.0.1",
      "4294967296",
      "1.2.3.4.",
      "foo.0x10",
      "foo.09",
      "x.0x",
      "0x.1",
      "Example.COM",
      "ex%41mple.com",
      "ex%2Emple.com",
      "münchen.de",
      "xn--mnchen-3ya.de",
      "faß.de",
      "[::1]",
      "[::FFFF:127.0.0.1]",
      "[1:0:0:2::3]",
      "[::1",
      "localhost",
      "LocalHost.",
      "a..b",
      "",
      "evil.com@127.0.0.1",
      "127.0.0.1@evil.com",
      "%31%32%37.1",
      "１２７.1",
      "a b",
      "a\tb",
  };
  const char* shapes[] = {
      "http://%s/",
      "https://%s:8443/p?q#f",
      "http://%s:1:2/",
      "http://%s:80/",
      "https://%s:443",
      "ws://%s:0x10/",
      "wss://%s:65536/",
      "http://user:pass@%s/",
      "http://x@%s@y/",
      "http:\\\\%s\\a\\..\\b",
      "http://\t%s\n:47124/login",
      " http://%s:47124 x",
      "http://%s:47124.evil.com/login",
      "HTTP://%s?a b#c d",
      "file://%s/x",
      "foo://%s/x",
  };
  std::vector<Case> out;
  for (const char* shape : shapes) {
    const std::string s(shape);
    const auto at = s.find("%s");
    for (const char* host : hosts) {
      out.push_back({s.substr(0, at) + host + s.substr(at + 2), std::nullopt});
    }
  }
  // And each table input with one character put in, replaced or taken out, at places a fixed
  // seed picks.
  const std::string alphabet = "/\\:@.[]%?# \t\n0x19aAF\xc3\xbc";
  std::uint32_t seed = 12345;
  auto next = [&seed](std::size_t bound) {
    seed = seed * 1103515245u + 12345u;
    return bound == 0 ? 0 : (seed >> 8) % bound;
  };
  for (const auto& c : tableCases()) {
    for (int round = 0; round < 3; ++round) {
      std::string text = c.input;
      const std::size_t at = next(text.size() + 1);
      const char ch = alphabet[next(alphabet.size())];
      switch (next(3)) {
        case 0:
          text.insert(at, 1, ch);
          break;
        case 1:
          if (at < text.size()) text[at] = ch;
          break;
        default:
          if (at < text.size()) text.erase(at, 1);
      }
      out.push_back({text, c.base});
    }
  }
  return out;
}

std::vector<std::string> splitOn(std::string_view text, char separator) {
  std::vector<std::string> out(1);
  for (char ch : text) {
    if (ch == separator) {
      out.emplace_back();
    } else {
      out.back().push_back(ch);
    }
  }
  return out;
}

std::vector<std::string> splitLabels(std::string_view host) { return splitOn(host, '.'); }
std::vector<std::string> splitSegments(std::string_view path) { return splitOn(path, '/'); }

bool isSingleDot(std::string_view segment) {
  return segment == "." || vm::js::toLowerAscii(segment) == "%2e";
}

bool isDoubleDot(std::string_view segment) {
  const std::string l = vm::js::toLowerAscii(segment);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// The places where Node 20's URL (ada 2.9) departs from the standard, each checked narrowly: the
// name of the departure that explains the difference, or nullptr.
//  - "bidi rule": its IDNA leaves out CheckBidi, so it accepts right-to-left labels that break
//    RFC 5893 ("\u0661.com", "a\u05D0.com", "\u05D0\u05D1.1com"); we refuse them.
//  - "ASCII ACE label": it accepts an "xn--" label whose Punycode holds only ASCII
//    ("xn--mnchen-"), which UTS #46 (and ICU) count as an error; we refuse it.
//  - "unresolved dot segment": it leaves "a/.b/../c" and "a/.b/./c" as they are once a segment
//    begins with "."; the standard resolves them ("/a/c", "/a/.b/c").
//  - "relative to an opaque path": it reads "x#y" against "foo:opaque" as "foo:opaque/x#y"; the
//    standard allows only a fragment ("#y") against such a base.
//  - "lone .. in a non-special path": "foo://h/.." gets the path "" where the standard gives "/".
//  - "drive-like file segment": "file:///C:a/.." keeps "C:a", which is no drive letter.
const char* nodeDeviation(const Case& c, const vm::Json& node, const vm::Json& mine) {
  const bool nodeOk = !node.contains("failure"), mineOk = !mine.contains("failure");
  if (nodeOk && !mineOk) {
    const std::string input = vm::js::toWellFormed(c.input);
    for (std::size_t i = 0; i + 1 < input.size(); ++i) {
      const auto b0 = static_cast<unsigned char>(input[i]);
      const auto b1 = static_cast<unsigned char>(input[i + 1]);
      if ((b0 >= 0xD6 && b0 <= 0xDF) || (b0 == 0xE0 && b1 >= 0xA0 && b1 <= 0xA3)) {
        return "bidi rule";  // U+0590..U+08FF: Hebrew, Arabic and their neighbours
      }
    }
    for (const auto& label : splitLabels(node["hostname"].get<std::string>())) {
      if (label.starts_with("xn--") && label.ends_with("-")) return "ASCII ACE label";
    }
    if (c.base) {
      const auto base = Url::parse(*c.base);
      if (base && !base->hasHost() && !base->pathname().starts_with("/") && !Url::parse(c.input) &&
          !vm::js::trim(c.input).starts_with("#")) {
        return "relative to an opaque path";
      }
    }
    return nullptr;
  }
  if (!nodeOk || !mineOk) return nullptr;
  for (const char* key : {"origin", "protocol", "username", "password", "host", "search", "hash"}) {
    if (node[key] != mine[key]) return nullptr;
  }
  const std::string nodePath = node["pathname"].get<std::string>();
  for (const auto& segment : splitSegments(nodePath)) {
    if (isDoubleDot(segment) || isSingleDot(segment)) return "unresolved dot segment";
  }
  const std::string special[] = {"http:", "https:", "ws:", "wss:", "ftp:", "file:"};
  if (nodePath.empty() && mine["pathname"] == "/" &&
      std::find(std::begin(special), std::end(special), mine["protocol"]) == std::end(special)) {
    return "lone .. in a non-special path";
  }
  if (mine["protocol"] == "file:" && nodePath.size() > 4 &&
      std::isalpha(static_cast<unsigned char>(nodePath[1])) &&
      (nodePath[2] == ':' || nodePath[2] == '|') && nodePath[3] != '/') {
    return "drive-like file segment";
  }
  return nullptr;
}

vm::Json ours(const Case& c) {
  const auto u = c.base ? Url::parse(c.input, *c.base) : Url::parse(c.input);
  if (!u) return vm::Json{{"failure", true}};
  return vm::Json{
      {"href", u->href()},         {"origin", u->origin()},     {"protocol", u->protocol()},
      {"username", u->username()}, {"password", u->password()}, {"host", u->host()},
      {"hostname", u->hostname()}, {"port", u->port()},         {"pathname", u->pathname()},
      {"search", u->search()},     {"hash", u->hash()}};
}

TEST(UrlOracle, EveryInputReadsAsNodeReadsIt) {
  if (!vm::proc::findOnPath("node")) GTEST_SKIP() << "node is not installed";
  std::vector<Case> cases = tableCases();
  for (auto& c : generatedCases()) cases.push_back(std::move(c));

  vm::Json inputs = vm::Json::array();
  for (const auto& c : cases) {
    // Node reads a JavaScript string: invalid UTF-8 reaches it as U+FFFD, as it does ours.
    vm::Json entry{{"input", vm::js::toWellFormed(c.input)}};
    if (c.base) entry["base"] = *c.base;
    inputs.push_back(entry);
  }
  const auto file = std::filesystem::path(testing::TempDir()) / "url_oracle_inputs.json";
  std::ofstream(file) << vm::json::dump(inputs);
  const std::string command =
      "node '" VM_SOURCE_DIR "/tests/common/text/url_oracle.mjs' '" + file.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string text;
  char chunk[65536];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) text.append(chunk, n);
  ASSERT_EQ(::pclose(pipe), 0) << text;
  const auto answers = vm::json::parse(text);
  ASSERT_TRUE(answers && answers->is_array() && answers->size() == cases.size()) << text;

  int differences = 0;
  std::map<std::string, int> departures;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const vm::Json mine = ours(cases[i]);
    if (mine == (*answers)[i]) continue;
    if (const char* deviation = nodeDeviation(cases[i], (*answers)[i], mine)) {
      ++departures[deviation];
      continue;
    }
    ++differences;
    ADD_FAILURE() << "input " << vm::json::dump(cases[i].input)
                  << (cases[i].base ? " base " + vm::json::dump(*cases[i].base) : "")
                  << "\n  node: " << vm::json::dump((*answers)[i])
                  << "\n  ours: " << vm::json::dump(mine);
    if (differences >= 40) break;
  }
  EXPECT_GT(cases.size(), 1500u);
  // Seen, not required: a later Node may mend its departures.
  for (const auto& [name, count] : departures) std::cout << name << ": " << count << "\n";
}

}  // namespace
