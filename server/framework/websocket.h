// The websocket types the recognition server and its connection handlers
// share: a WebSocket++ server over Boost.Asio without TLS, its connections
// and its messages.
#ifndef SERVER_FRAMEWORK_WEBSOCKET_H_
#define SERVER_FRAMEWORK_WEBSOCKET_H_

#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

namespace zelvar {

using WebsocketServer = websocketpp::server<websocketpp::config::asio>;
// One websocket connection; its `send` is safe from any thread.
using ConnectionPtr = WebsocketServer::connection_ptr;
// One received websocket message: `get_opcode()` and `get_payload()`.
using MessagePtr = WebsocketServer::message_ptr;

}  // namespace zelvar

#endif  // SERVER_FRAMEWORK_WEBSOCKET_H_
