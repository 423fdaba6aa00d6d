// The HTTP server in-process over real loopback connections: a started socket layer with an own
// address on the loopback network, a listening socket as start-up opens it, the web root C:\WEB on
// a temporary drive, the manual clock with auto-advance (so receive limits pass at once), a
// variable store and empty access and CGI tables. Every test ends with the socket layer's tables,
// the CGI slots and the DOS handles back to free.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "net/socket.h"
#include "server/http/request.h"
#include "tests/support/loopback_client.h"
#include "tests/support/platform_fixture.h"
#include "tests/support/socket_layer_fixture.h"
#include "tests/support/store_fixture.h"

class HttpTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A file below the web root ("/" separates).
    void WebFile(const std::string& relPath, const std::string& bytes);
    // A client connected to the server's port with the request sent; its host descriptor.
    int Client(const std::string& request);
    // The next connection as the server pass accepts it (bounded wait), or nullptr.
    HttpRequest* AcceptNext();
    // Waits (bounded) until the connection holds at least n bytes not yet received.
    void WaitReadable(int16_t s, uint32_t n);
    // The dispatcher's road for a GET or HEAD: the request line received and parsed, HandleGet; then
    // the connection is closed as the server pass closes it, unless it was handed off.
    int Serve(HttpRequest* req);
    // All the client receives until the server closes, then the client is closed.
    std::string Reply(int client);
    // One request served from start to end: its reply.
    std::string Get(const std::string& request);

    // The exact replies of the builders: a 200 with a body (length -1: no Content-Length), and the
    // error page.
    static std::string Ok(const char* type, long length, const std::string& body);
    static std::string ErrorPage(const char* status);

    PlatformFixture platform;
    SocketLayerFixture layer;
    StoreBuffer store;
    std::string own;
    uint16_t port = 0;
    int16_t listener = -1;
};
