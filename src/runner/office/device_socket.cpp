#include "runner/office/device_socket.h"

#include <stdexcept>

#include "common/text/url.h"

namespace vm::office {

std::shared_ptr<DeviceSocket> openDeviceSocket(
    boost::asio::io_context& io, const std::string& url,
    std::vector<std::pair<std::string, std::string>> headers, const SocketOptions& options,
    SocketHandlers handlers) {
  auto parts = vm::url::parse(url);
  if (!parts || (parts->scheme != "ws" && parts->scheme != "wss")) {
    throw std::invalid_argument("geçersiz cihaz soketi adresi: " + url);
  }
  return vm::ws::connect(io, url, std::move(headers), options, std::move(handlers));
}

}  // namespace vm::office
