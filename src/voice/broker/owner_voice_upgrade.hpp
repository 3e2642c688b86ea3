#pragma once

// The hand-over of an owner broker connection to the voice transport: a
// relayed upgrade request carries this extension instead of an HTTP
// connection upgrade. The transport handler validates the call, answers 101,
// and then receives the broker's socket, already past the broker's own
// handshake, once the broker has written its start frame; from then on the
// handler owns the socket. A handler that refuses simply drops the
// extension, and the broker learns from the channel that nobody will take
// the socket.

#include <boost/asio/local/stream_protocol.hpp>

#include <memory>

#include "core/async/channel.hpp"

namespace ombrel::voice {

using OwnerBrokerStream = boost::asio::local::stream_protocol::socket;

struct OwnerVoiceUpgrade {
  // Yields the socket once, after the 101 start frame went out; nothing when
  // the broker dropped the upgrade (the reply was not a 101, or the
  // connection ended first).
  std::shared_ptr<core::OneShotReceiver<OwnerBrokerStream>> receiver;
  // Keeps the relaying connection's concurrency permits taken while the
  // transport lives.
  std::shared_ptr<const void> keep_alive;
};

}  // namespace ombrel::voice
