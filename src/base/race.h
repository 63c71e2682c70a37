// Where operations that race each other run. Asio's parallel groups cancel the losers from the winner's
// completion, so all racing operations must complete on one strand: the caller's own when it runs on one,
// otherwise a new strand of the caller's executor.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace brunq::base::detail {

namespace asio = boost::asio;

inline asio::any_io_executor race_executor(const asio::any_io_executor& ex) {
  if (ex.target<asio::strand<asio::io_context::executor_type>>() != nullptr ||
      ex.target<asio::strand<asio::any_io_executor>>() != nullptr)
    return ex;
  return asio::make_strand(ex);
}

}  // namespace brunq::base::detail
