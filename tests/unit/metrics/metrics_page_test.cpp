// The metrics page as a scraper reads it: served by the GET handler over a real loopback
// connection from a store the test fills, with the counters the test sets.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/socket.h"
#include "server/core/server_counters.h"
#include "server/core/settings.h"
#include "server/http/access_control.h"
#include "server/http/cgi_registry.h"
#include "server/http/request.h"
#include "server/http/static_files.h"
#include "server/main/server_pass.h"
#include "server/metrics/metrics_page.h"
#include "tests/support/loopback_client.h"
#include "tests/support/platform_fixture.h"
#include "tests/support/socket_layer_fixture.h"
#include "tests/support/store_fixture.h"

namespace {

constexpr int WAIT_TRIES = 2000;   // x 5 ms of host time: generous, only a failure waits it out
const char DENIED[] = "HTTP/1.0 401 Access Denied\r\n";
const char HEADER[] = "HTTP/1.0 200 OK\r\nServer: OzniWeb/2.1 (DOS)\r\nContent-Type: text/plain; version=0.0.4\r\n\r\n";

class MetricsTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform.SetUp(true);
        layer.SetUp(platform);
        ResetSettings();
        AccessReset();
        CgiReset();
        ServerCountersReset();
        HitCount = 0;
        UseStore(1024);
        port = LoopbackFreePort(layer.own.c_str());
        listener = SocketLayerFixture::BoundSocket(SOCK_STREAM_TYPE, port, true);
        ASSERT_EQ(listen(listener, 2), 0) << SockErrno;
    }
    void TearDown() override {
        closesocket(listener);
        layer.TearDown();
        AccessReset();
        store.TearDown();
        ResetSettings();
        platform.TearDown();
    }

    // A store of `size` bytes, as start-up gives the configured one.
    void UseStore(uint16_t size) {
        if (store.size != 0) store.TearDown();
        store.SetUp(size);
        Settings.varStoreSize = size;
    }

    // One request served as the GET handler serves it, closed as the pass closes it: all the
    // client receives.
    std::string Get(const std::string& request) {
        int client = LoopbackConnect(port, layer.own.c_str());
        EXPECT_GE(client, 0);
        if (client < 0) return "";
        EXPECT_TRUE(LoopbackSend(client, request));
        HttpRequest* req = nullptr;
        for (int i = 0; i < WAIT_TRIES && req == nullptr; i++) {
            req = AcceptConnection(listener);
            if (req == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_NE(req, nullptr) << "no connection arrived";
        if (req != nullptr) {
            if (ReceiveRequestLine(req) && ParseRequestLine(req->buffer, req)) HandleGet(req);
            if (!req->handedOff && req->socket >= 0) CloseConnection(req);
        }
        bool closed = false;
        std::string reply = LoopbackReceiveUntilClose(client, LOOPBACK_WAIT_MS, &closed);
        EXPECT_TRUE(closed) << "the server did not close the connection";
        LoopbackClose(client);
        return reply;
    }

    // The page's body after its header, which must be the metrics page's.
    std::string Page() {
        std::string reply = Get("GET /__METRICS HTTP/1.0\r\n\r\n");
        EXPECT_EQ(reply.compare(0, sizeof HEADER - 1, HEADER), 0) << reply.substr(0, 200);
        return reply.size() >= sizeof HEADER - 1 ? reply.substr(sizeof HEADER - 1) : "";
    }

    static std::vector<std::string> Lines(const std::string& body) {
        std::vector<std::string> lines;
        std::istringstream in(body);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    static bool HasLine(const std::string& body, const std::string& line) {
        for (const std::string& l : Lines(body))
            if (l == line) return true;
        return false;
    }

    // The sample lines of one family (its name, then "{" or " ").
    static std::vector<std::string> Samples(const std::string& body, const std::string& family) {
        std::vector<std::string> out;
        for (const std::string& l : Lines(body))
            if (l.compare(0, family.size(), family) == 0 && l.size() > family.size() &&
                (l[family.size()] == '{' || l[family.size()] == ' '))
                out.push_back(l);
        return out;
    }

    PlatformFixture platform;
    SocketLayerFixture layer;
    StoreBuffer store;
    uint16_t port = 0;
    int16_t listener = -1;
};

// Every line of a page is a HELP or TYPE comment or a sample of the family the last TYPE named,
// with well-formed labels, ends in LF, and the page ends with a whole line.
void ExpectWellFormed(const std::string& body) {
    ASSERT_FALSE(body.empty());
    EXPECT_EQ(body.back(), '\n') << "the page ends inside a line";
    static const std::regex HELP(R"(# HELP ([a-z_]+) [^\n]+)");
    static const std::regex TYPE(R"(# TYPE ([a-z_]+) (counter|gauge))");
    static const std::regex SAMPLE(R"(([a-z_]+)(\{[a-z_]+="(\\[\\"n]|[^"\\\n])*"(,[a-z_]+="(\\[\\"n]|[^"\\\n])*")*\})? [-+0-9.eE]+)");
    std::string family;
    std::istringstream in(body);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_match(line, m, TYPE)) {
            family = m[1];
        } else if (std::regex_match(line, m, SAMPLE)) {
            EXPECT_EQ(m[1], family) << "a sample outside its family: " << line;
        } else {
            EXPECT_TRUE(std::regex_match(line, HELP)) << "not a line of the format: " << line;
        }
    }
}

TEST_F(MetricsTest, NumbersAndSwitchesAreSamplesAndOtherValuesAreLeftOut) {
    struct Row {
        const char* value;
        const char* sample;   // nullptr: left out
    };
    const Row rows[] = {
        {"12", "12"},                // the lift's position and counts
        {"-3.25", "-3.25"},          // a sign and a fraction
        {"+7", "+7"},                // a plus sign is read as such
        {"1.5e3", "1.5e3"},          // an exponent
        {"2E-4", "2E-4"},            // an upper-case exponent with its sign
        {".5", ".5"},                // a fraction alone
        {"5.", "5."},                // a point without a fraction
        {"007", "007"},              // leading zeros
        {"1e307", "1e307"},          // large, and still a float
        {"0e999999", "0e999999"},    // zero whatever its exponent
        {"1e-999", "1e-999"},        // too small for a float reads as 0, not as an error
        {"ON", "1"},                 // a switch
        {"OFF", "0"},
        {"on", nullptr},             // the switches are upper case
        {"1e309", nullptr},          // beyond the largest float
        {"123456789e300", nullptr},  // so is this, by its digits
        {"", nullptr},               // empty
        {"-", nullptr},              // a sign alone
        {".", nullptr},              // a point alone
        {"1e", nullptr},             // an exponent without digits
        {"12 ", nullptr},            // a trailing space
        {" 12", nullptr},            // a leading space
        {"1.2.3", nullptr},          // two points
        {"0x10", nullptr},           // no hexadecimal
        {"NaN", nullptr},            // no words the float reader knows
        {"Inf", nullptr},
        {"12abc", nullptr},          // a number followed by text
    };
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; i++) {
        std::string name = "V" + std::to_string(i);
        ASSERT_EQ(StoreCreate(name.c_str(), rows[i].value), CVP_OK) << rows[i].value;
    }
    std::string body = Page();
    ExpectWellFormed(body);
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; i++) {
        std::string prefix = "ozni_variable{name=\"V" + std::to_string(i) + "\"} ";
        std::vector<std::string> found;
        for (const std::string& l : Samples(body, "ozni_variable"))
            if (l.compare(0, prefix.size(), prefix) == 0) found.push_back(l.substr(prefix.size()));
        if (rows[i].sample == nullptr) {
            EXPECT_TRUE(found.empty()) << "value \"" << rows[i].value << "\" shown as " << found[0];
        } else {
            ASSERT_EQ(found.size(), 1u) << "value \"" << rows[i].value << "\"";
            EXPECT_EQ(found[0], rows[i].sample) << "value \"" << rows[i].value << "\"";
        }
    }
    EXPECT_TRUE(HasLine(body, "ozni_variables " + std::to_string(sizeof rows / sizeof rows[0])))
        << "every variable counts, a number or not";
}

TEST_F(MetricsTest, LabelValuesAreEscapedAsTheFormatSays) {
    struct Row {
        const char* name;
        const char* label;   // nullptr: the variable is left out
    };
    const Row rows[] = {
        {"PLAIN", "PLAIN"},
        {"BACK\\SLASH", "BACK\\\\SLASH"},   // a backslash doubled
        {"SAY\"HI\"", "SAY\\\"HI\\\""},     // quotes escaped
        {"TWO\nLINES", "TWO\\nLINES"},      // a line end as \n
        {"\\\"\n", "\\\\\\\"\\n"},          // nothing but escapes
        {"TAB\tCR\r", "TAB\tCR\r"},         // other control bytes stand as they are
        {"Z\xC3\xA4HLER", "Z\xC3\xA4HLER"}, // UTF-8 text stands as it is
        {"BAD\xFF", nullptr},               // not UTF-8: no label can hold it
        {"CUT\xC3", nullptr},               // a sequence cut short
        {"OVER\xC0\xAF", nullptr},          // an overlong form
        {"SURR\xED\xA0\x80", nullptr},      // a surrogate
    };
    for (const Row& row : rows) ASSERT_EQ(StoreCreate(row.name, "1"), CVP_OK) << row.name;
    std::string body = Page();
    ExpectWellFormed(body);
    size_t shown = 0;
    for (const Row& row : rows) {
        if (row.label == nullptr) continue;
        shown++;
        EXPECT_TRUE(HasLine(body, std::string("ozni_variable{name=\"") + row.label + "\"} 1")) << row.label;
    }
    EXPECT_EQ(Samples(body, "ozni_variable").size(), shown) << "the names no label holds are left out";
    // The longest name of the store, every byte escaped, still fits.
    char label[2 * 32 + 1];
    std::string longest(32, '"');
    EXPECT_TRUE(MetricsLabelValue(longest.c_str(), label, sizeof label));
    EXPECT_EQ(std::string(label), [] {
        std::string s;
        for (int i = 0; i < 32; i++) s += "\\\"";
        return s;
    }());
    EXPECT_FALSE(MetricsLabelValue(longest.c_str(), label, sizeof label - 1)) << "one byte short is refused, not cut";
    EXPECT_STREQ(label, "");
}

TEST_F(MetricsTest, APageManyBuffersLongGoesOutWhole) {
    UseStore(16 * 1024);
    int created = 0;
    for (;; created++) {
        char name[16], value[16];
        snprintf(name, sizeof name, "SENSOR%03d", created);
        snprintf(value, sizeof value, "%d.5", created * 7);
        if (StoreCreate(name, value) != CVP_OK) break;
    }
    ASSERT_GT(created, 500);
    std::string body = Page();
    EXPECT_GT(body.size(), 16u * IO_BUFFER_SIZE) << "the page spans many send buffers";
    ExpectWellFormed(body);
    std::vector<std::string> samples = Samples(body, "ozni_variable");
    ASSERT_EQ(samples.size(), static_cast<size_t>(created));
    for (int i = 0; i < created; i++) {
        char line[64];
        snprintf(line, sizeof line, "ozni_variable{name=\"SENSOR%03d\"} %d.5", i, i * 7);
        EXPECT_EQ(samples[i], line) << "in store order, none lost or torn at a buffer's end";
    }
    EXPECT_TRUE(HasLine(body, "ozni_variables " + std::to_string(created)));
    EXPECT_TRUE(HasLine(body, "ozni_variable_store_size_bytes 16384"));
    EXPECT_TRUE(HasLine(body, "ozni_variable_store_used_bytes " + std::to_string(store.Used())));
}

TEST_F(MetricsTest, CountersShowEveryLabelAndWhatWasCounted) {
    CountRequest(METHOD_CVPGET, VIA_DOOR);
    CountRequest(METHOD_CVPGET, VIA_DATAGRAM);
    CountRequest(METHOD_CVPGET, VIA_DATAGRAM);
    CountRequest(METHOD_NONE, VIA_CONNECTION);   // a method not understood
    CountRequest(13, VIA_CONNECTION);            // a code no method has
    CountMail(MAIL_OK);
    CountMail(MAIL_BAD_REPLY);
    CountMail(9);                                // a code no result has
    for (int i = 0; i < 3; i++) CountBytesSent(0xFFFFFFFFu);   // beyond 32 bits
    std::string body = Page();
    ExpectWellFormed(body);
    EXPECT_TRUE(HasLine(body, "ozni_cvp_requests_total{method=\"CVPGET\",transport=\"door\"} 1"));
    EXPECT_TRUE(HasLine(body, "ozni_cvp_requests_total{method=\"CVPGET\",transport=\"udp\"} 2"));
    EXPECT_TRUE(HasLine(body, "ozni_cvp_requests_total{method=\"CVPGET\",transport=\"tcp\"} 0"));
    EXPECT_TRUE(HasLine(body, "ozni_requests_total{method=\"CVPGET\"} 3")) << "every transport counts";
    EXPECT_TRUE(HasLine(body, "ozni_requests_total{method=\"OTHER\"} 2"));
    EXPECT_EQ(Samples(body, "ozni_cvp_requests_total").size(), 10u * 3u) << "ten methods, three transports";
    EXPECT_EQ(Samples(body, "ozni_requests_total").size(), 14u) << "thirteen methods and OTHER";
    EXPECT_TRUE(HasLine(body, "ozni_mails_total{result=\"ok\"} 1"));
    EXPECT_TRUE(HasLine(body, "ozni_mails_total{result=\"bad_reply\"} 1"));
    EXPECT_TRUE(HasLine(body, "ozni_mails_total{result=\"other\"} 1"));
    // What of the page went out before the counter was read counts too.
    std::vector<std::string> sent = Samples(body, "ozni_sent_bytes_total");
    ASSERT_EQ(sent.size(), 1u);
    uint64_t bytes = std::stoull(sent[0].substr(sizeof "ozni_sent_bytes_total"));
    EXPECT_GE(bytes, 3ull * 0xFFFFFFFFull) << "a count beyond 32 bits";
    EXPECT_LT(bytes, 3ull * 0xFFFFFFFFull + sizeof HEADER + body.size());
    for (const char* gauge : {"ozni_watch_channels{kind=\"stream\"} 0", "ozni_watch_channels{kind=\"datagram\"} 0",
                              "ozni_watch_channels{kind=\"event_stream\"} 0", "ozni_watches 0", "ozni_local_programs 0",
                              "ozni_cgi_slots_busy 0"})
        EXPECT_TRUE(HasLine(body, gauge)) << gauge;
}

TEST_F(MetricsTest, HeadGetsTheHeaderAloneAndAccessControlCoversThePath) {
    ASSERT_EQ(StoreCreate("POS", "3"), CVP_OK);
    EXPECT_EQ(Get("HEAD /__METRICS HTTP/1.0\r\n\r\n"), HEADER);
    // "ops:secret", given as the token itself.
    ASSERT_TRUE(AddAccessEntry("/__METRICS;ops;b3BzOnNlY3JldA=="));
    std::string refused = Get("GET /__METRICS HTTP/1.0\r\n\r\n");
    EXPECT_EQ(refused.rfind(DENIED, 0), 0u) << refused;
    std::string wrong = Get("GET /__METRICS HTTP/1.0\r\nAuthorization: Basic b3BzOndyb25n\r\n\r\n");
    EXPECT_EQ(wrong.rfind(DENIED, 0), 0u) << wrong;
    std::string reply = Get("GET /__METRICS HTTP/1.0\r\nAuthorization: Basic b3BzOnNlY3JldA==\r\n\r\n");
    ASSERT_EQ(reply.compare(0, sizeof HEADER - 1, HEADER), 0) << reply.substr(0, 200);
    EXPECT_NE(reply.find("\nozni_variable{name=\"POS\"} 3\n"), std::string::npos);
    EXPECT_NE(reply.find("\nozni_login_failures_total 1\n"), std::string::npos) << "the wrong token counted";
    // Another spelling of the path is the same path to the access check.
    std::string spelled = Get("GET //__METRICS HTTP/1.0\r\n\r\n");
    EXPECT_EQ(spelled.rfind(DENIED, 0), 0u) << spelled;
}

}  // namespace
