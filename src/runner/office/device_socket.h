#pragma once
// The device socket: the office link's WebSocket client connection (plain for ws://, TLS for
// wss://) with a single write queue, on the shared client in common/ws_client.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/net/ws_client.h"

namespace vm::office {

struct SocketOptions : vm::ws::ClientOptions {
  SocketOptions() { target = "/api/devices/ws"; }
};

using SocketHandlers = vm::ws::ClientHandlers;
using DeviceSocket = vm::ws::ClientSocket;

// Starts connecting at once. Throws std::invalid_argument for a URL that is not ws:// or wss://.
std::shared_ptr<DeviceSocket> openDeviceSocket(
    boost::asio::io_context& io, const std::string& url,
    std::vector<std::pair<std::string, std::string>> headers, const SocketOptions& options,
    SocketHandlers handlers);

}  // namespace vm::office
