#include "standin/loopback.h"

#include <boost/asio/ip/address.hpp>
#include <fcntl.h>

namespace brunq::standin {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::optional<asio::ssl::context> server_tls(const std::optional<std::filesystem::path>& cert_file,
                                             const std::optional<std::filesystem::path>& key_file) {
  if (!cert_file || !key_file) return std::nullopt;
  std::optional<asio::ssl::context> tls(std::in_place, asio::ssl::context::tls_server);
  tls->use_certificate_chain_file(cert_file->string());
  tls->use_private_key_file(key_file->string(), asio::ssl::context::pem);
  return tls;
}

std::uint16_t listen_on_loopback(tcp::acceptor& acceptor, std::uint16_t port) {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  acceptor.open(ep.protocol());
  // Not inherited by programs started later (a program under test): a copy would keep the port open after
  // the stand-in stops, and connections would wait in its queue instead of being refused.
  ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(ep);
  acceptor.listen();
  return acceptor.local_endpoint().port();
}

}  // namespace brunq::standin
