/*
 * Emits the single set of definitions behind the header's extern declarations.
 */
#include "server/testing/websocket_server_instances.h"

ZELVAR_WEBSOCKET_SERVER_CLASSES()
