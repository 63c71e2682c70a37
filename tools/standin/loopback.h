// What the stand-in servers share: their optional TLS context and their listening socket on loopback.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>

namespace brunq::standin {

// A TLS server context from PEM files; none (plain TCP) unless both are given.
std::optional<boost::asio::ssl::context> server_tls(const std::optional<std::filesystem::path>& cert_file,
                                                    const std::optional<std::filesystem::path>& key_file);

// Opens `acceptor` on 127.0.0.1:`port` (0: a free port) and answers the port it is bound to.
std::uint16_t listen_on_loopback(boost::asio::ip::tcp::acceptor& acceptor, std::uint16_t port);

}  // namespace brunq::standin
