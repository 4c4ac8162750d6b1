// The WebSocket++ server classes of server/framework/websocket.h, generated
// once in the test-support library (websocket_server_instances.cc) rather
// than in every test unit that runs a loopback server: this header declares
// them extern. Test code only; the server program's own units generate what
// they use as before.
#ifndef SERVER_TESTING_WEBSOCKET_SERVER_INSTANCES_H_
#define SERVER_TESTING_WEBSOCKET_SERVER_INSTANCES_H_

#include "server/framework/websocket.h"

// `PREFIX template class ...;` for each class; PREFIX is `extern` for the
// declarations and empty for the definitions.
#define ZELVAR_WEBSOCKET_SERVER_CLASSES(PREFIX)                               \
  PREFIX template class websocketpp::server<websocketpp::config::asio>;      \
  PREFIX template class websocketpp::endpoint<                               \
      websocketpp::connection<websocketpp::config::asio>,                    \
      websocketpp::config::asio>;                                            \
  PREFIX template class websocketpp::connection<websocketpp::config::asio>;  \
  PREFIX template class websocketpp::transport::asio::endpoint<              \
      websocketpp::config::asio::transport_config>;                          \
  PREFIX template class websocketpp::transport::asio::connection<            \
      websocketpp::config::asio::transport_config>;                          \
  PREFIX template class websocketpp::processor::hybi13<                      \
      websocketpp::config::asio>;                                            \
  PREFIX template class websocketpp::processor::hybi08<                      \
      websocketpp::config::asio>;                                            \
  PREFIX template class websocketpp::processor::hybi07<                      \
      websocketpp::config::asio>;                                            \
  PREFIX template class websocketpp::processor::hybi00<                      \
      websocketpp::config::asio>;

ZELVAR_WEBSOCKET_SERVER_CLASSES(extern)

#endif  // SERVER_TESTING_WEBSOCKET_SERVER_INSTANCES_H_
