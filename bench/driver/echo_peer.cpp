// The echo peer: connects to the driver as the node does, says hello, and answers every call at
// once with the answer the node gave to the same action (its id put in), so that the same
// driving measures what the loopback link and the WebSocket code alone allow.
#include "echo_peer.h"

#include <boost/asio/io_context.hpp>
#include <fstream>
#include <iostream>
#include <map>

#include "link.h"
#include "scan.h"

namespace vm::bench {

int runEcho(int port, const std::string& token, const std::string& repliesFile) {
  std::map<std::string, Answer, std::less<>> replies;
  std::ifstream in(repliesFile);
  std::string line;
  while (std::getline(in, line)) {
    auto tab1 = line.find('\t');
    auto tab2 = line.find('\t', tab1 + 1);
    if (tab1 == std::string::npos || tab2 == std::string::npos) continue;
    replies[line.substr(0, tab1)] = {line.substr(tab1 + 1, tab2 - tab1 - 1), line.substr(tab2 + 1)};
  }
  boost::asio::io_context io;
  std::shared_ptr<Link> link;
  connectLink(io, port, token, [&](std::shared_ptr<Link> opened) {
    link = std::move(opened);
    if (!link) return;
    link->onMessage = [&](std::string_view msg) {
      if (fieldOf(msg, "t") != "call") return;
      auto it = replies.find(fieldOf(msg, "action"));
      if (it == replies.end()) return;
      std::string_view id = fieldOf(msg, "id");
      std::string out;
      out.reserve(it->second.prefix.size() + id.size() + it->second.suffix.size());
      out.append(it->second.prefix).append(id).append(it->second.suffix);
      link->send(std::move(out));
    };
    link->onClose = [&io] { io.stop(); };
    link->send(R"({"t":"hello","name":"echo","platform":"linux","arch":"x64","version":"0"})");
  });
  io.run();
  if (!link) {
    std::cerr << "echo: bağlanamadı\n";
    return 1;
  }
  return 0;
}

}  // namespace vm::bench
