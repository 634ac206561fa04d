#pragma once

#include <chrono>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

namespace orvo::test {

// Runs one asynchronous step on `ioc` to its end, or calls `cancel` (which closes what the step
// waits on) once `limit` has passed: a peer that never answers ends the test with a message
// instead of hanging it. `start` receives the completion handler to give the step. Returns the
// step's error, or timed_out.
template <class Start, class Cancel>
boost::system::error_code runWithin(boost::asio::io_context& ioc, std::chrono::steady_clock::duration limit,
                                    Start start, Cancel cancel) {
  bool done = false;
  boost::system::error_code result;
  start([&](boost::system::error_code ec, auto&&...) {
    result = ec;
    done = true;
  });
  ioc.restart();
  ioc.run_for(limit);
  if (done) return result;
  cancel();
  ioc.restart();
  ioc.run();  // the cancelled step completes, with nothing left waiting on this frame
  return boost::asio::error::timed_out;
}

}  // namespace orvo::test
