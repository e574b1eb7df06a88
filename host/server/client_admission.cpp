// SPDX-License-Identifier: MIT
#include "server/client_admission.h"

#include "net/listen_address.h"

namespace radiohost {

Admission Admit(ClientHub &hub, asio::ip::tcp::socket &socket, std::string_view kind) {
    using tcp = asio::ip::tcp;
    const ClientId id = hub.NewId();
    ErrorCode error;
    const tcp::endpoint peer = socket.remote_endpoint(error);
    const std::string address =
        error ? "unknown address" : ListenAddressText(peer.address().to_string(), peer.port());
    // Options a socket refuses change only how soon replies go out.
    socket.set_option(tcp::no_delay(true), error);
    socket.set_option(asio::socket_base::send_buffer_size(ClientSendBuffer), error);
    return {id, std::string(kind) + " " + std::to_string(id) + " (" + address + ")"};
}

}  // namespace radiohost
