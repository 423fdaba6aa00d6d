// The Remote Control Centre in-process, reached as a browser reaches it: a GET of "/cgi-bin/rcc"
// with a query over a real loopback connection, handed to the registered handler, the reply sent
// by the registry step of the server pass. The platform's manual clock stands at its fixed start,
// drive C: is a temporary directory with the web root C:\WEB and the temporary directory C:\TMP,
// and the page texts are "[Tn %s]" so that a page shows which text it used and with what.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "tests/support/platform_fixture.h"
#include "tests/support/socket_layer_fixture.h"
#include "tests/support/store_fixture.h"

class RccTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The whole reply to a GET of /cgi-bin/rcc?query ("&" separates, as a browser sends it).
    std::string Get(const std::string& query);
    // The page of a query between the fixed page start and end, which are checked.
    std::string Page(const std::string& query);

    // Files below drive C: ("/" separates) and what the host holds there.
    void File(const std::string& relPath, const std::string& bytes);
    std::string HostFile(const std::string& relPath);
    bool HostExists(const std::string& relPath);
    std::string HostPath(const std::string& relPath);

public:
    // The page pieces the handlers write.
    static std::string Form(const char* action, const std::string& path, int label, const std::string& extra = "");
    static std::string Message(const std::string& text, const char* error, const char* action_path);
    static std::string Text(int n, const std::string& arg = "");

protected:

    PlatformFixture platform;
    SocketLayerFixture layer;
    StoreBuffer store;
    uint16_t port = 0;
    int16_t listener = -1;
};

extern const char* const RCC_PAGE_START;
extern const char* const RCC_PAGE_END;
