// The request line and the header reader over a first receive, and the two text codecs.
//
// The input is the first receive of a connection: up to 1024 bytes in IoBuffer with the NUL
// after them. The record has no socket, so once the bytes are used up a further receive fails
// without closing anything, as on a connection that has gone quiet. The codecs get the input as
// a text (up to its first NUL) in buffers of exactly the size their contracts name, so a byte
// written or read beyond them is caught.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "server/http/request.h"

namespace {

bool KnownMethod(uint16_t m) { return m <= METHOD_CVPEND || m == METHOD_SUBCH; }

// The texts a header leaves are terminated inside their fields.
bool Terminated(const char* text, size_t size) { return memchr(text, '\0', size) != nullptr; }

// The method whose word the text begins with, the words tried in the parser's order (GETX is a
// GET); METHOD_NONE for none.
uint16_t MethodAtStart(const char* text) {
    static const struct {
        const char* word;
        uint16_t method;
    } WORDS[] = {
        {"GET", METHOD_GET},           {"HEAD", METHOD_HEAD},           {"POST", METHOD_POST},
        {"CVPGET", METHOD_CVPGET},     {"CVPSET", METHOD_CVPSET},       {"CVPCREATE", METHOD_CVPCREATE},
        {"CVPDELETE", METHOD_CVPDELETE}, {"CVPPING", METHOD_CVPPING},   {"CVPLIST", METHOD_CVPLIST},
        {"CVPWATCH", METHOD_CVPWATCH}, {"CVPACK", METHOD_CVPACK},       {"CVPEND", METHOD_CVPEND},
        {"SUBCH", METHOD_SUBCH},
    };
    for (const auto& w : WORDS)
        if (strncmp(text, w.word, strlen(w.word)) == 0) return w.method;
    return METHOD_NONE;
}

void CheckRequest(const uint8_t* data, size_t size) {
    size_t n = size < IO_BUFFER_SIZE ? size : IO_BUFFER_SIZE;
    HttpRequest req;
    memcpy(IoBuffer, data, n);
    IoBuffer[n] = '\0';
    StartRequest(&req, RequestSource{-1, 0, 0, 0}, static_cast<uint16_t>(n));

    bool understood = ParseRequestLine(IoBuffer, &req);
    FUZZ_CHECK(KnownMethod(req.method));
    // The CVP door is a GET whose line begins with it: elsewhere (a variable AZZCVPOP, a header)
    // its word is only text, and the method is the one the text begins with.
    if (strncmp(IoBuffer, "GET /ZZCVPOP?op=", 16) != 0) FUZZ_CHECK(req.method == MethodAtStart(IoBuffer));
    if (understood) {
        // The path is a piece of the received text, at most 255 characters.
        FUZZ_CHECK(req.path == PathBuffer);
        size_t length = strnlen(PathBuffer, PATH_BUFFER_SIZE);
        FUZZ_CHECK(length < PATH_BUFFER_SIZE);
        FUZZ_CHECK(length == 0 || memmem(IoBuffer, n, PathBuffer, length) != nullptr);
    } else {
        FUZZ_CHECK(req.path == nullptr);
    }
    // A text without a CR is never understood.
    if (strchr(IoBuffer, '\r') == nullptr) FUZZ_CHECK(!understood);

    // The header reader walks what was received and no further; reading the headers leaves the
    // path alone.
    char* pathBefore = req.path;
    bool ended = ReadHeaders(&req);
    FUZZ_CHECK(req.path == pathBefore);
    FUZZ_CHECK(req.socket == -1);
    FUZZ_CHECK(req.cursor >= IoBuffer && req.cursor <= IoBuffer + n);
    FUZZ_CHECK(req.lineBytes <= n);
    FUZZ_CHECK(Terminated(req.auth, sizeof req.auth));
    FUZZ_CHECK(Terminated(req.boundary, sizeof req.boundary));
    FUZZ_CHECK(req.contentLength >= -1);
    // Without an empty line every byte was read before the data ran out.
    if (!ended) FUZZ_CHECK(req.cursor == IoBuffer + n);
}

void CheckCodecs(const uint8_t* data, size_t size) {
    size_t n = strnlen(reinterpret_cast<const char*>(data), size < IO_BUFFER_SIZE ? size : IO_BUFFER_SIZE);
    std::vector<char> text(data, data + n);
    text.push_back('\0');

    // Decoding never lengthens a text, and in place gives what a second buffer gets.
    std::vector<char> decoded(n + 1);
    DecodeArgs(text.data(), decoded.data());
    FUZZ_CHECK(strlen(decoded.data()) <= n);
    std::vector<char> inPlace(text);
    DecodeArgs(inPlace.data(), inPlace.data());
    FUZZ_CHECK(strcmp(inPlace.data(), decoded.data()) == 0);

    // Encoding fills at most three times the text and one, and leaves only printable ASCII.
    std::vector<char> encoded(3 * n + 1);
    EncodeValue(text.data(), encoded.data());
    for (const char* p = encoded.data(); *p != '\0'; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        FUZZ_CHECK(c >= 0x20 && c < 0x80);
    }
    // A value without "&" or a double quote comes back from its encoding unchanged.
    if (memchr(text.data(), '&', n) == nullptr && memchr(text.data(), '"', n) == nullptr) {
        std::vector<char> back(encoded.size());
        DecodeArgs(encoded.data(), back.data());
        FUZZ_CHECK(strcmp(back.data(), text.data()) == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CheckRequest(data, size);
    CheckCodecs(data, size);
    return 0;
}
