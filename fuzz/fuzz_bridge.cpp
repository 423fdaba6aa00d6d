// The bridge's reader of the watch channel and of CVP replies (bridge/cvp_link.cpp).
//
// The first byte chooses the input's form. Even: the rest is a list of changes as a server stores
// them, fields separated by 0xFF (name, value, name, value, ...): names as the bridge watches them
// (no CR, LF or NUL), values of any bytes but NUL, cut at 126 as a change message cuts them. They
// are written as the server writes one chunk and read back; the reader must give every real name,
// each once, and a change it gives for sure must be the one real block as it stands. Odd: the
// rest is what a channel received; read in two pieces (split where the second byte says) it must
// give what it gives read at once, take whole chunks only, and give names and values that are
// pieces of the input; and read as a CVP reply of either transport, any value must be a piece of
// the reply and any code one the server can send.
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "bridge/cvp_link.h"
#include "fuzz/fuzz_check.h"

namespace {

constexpr size_t CUT = 126;

void Written(const uint8_t* data, size_t n) {
    std::vector<std::pair<std::string, std::string>> blocks;
    std::string field;
    std::vector<std::string> fields;
    for (size_t i = 0; i <= n; i++) {
        if (i == n || data[i] == 0xFF) {
            fields.push_back(field);
            field.clear();
        } else if (data[i] != 0) {
            field.push_back(static_cast<char>(data[i]));
        }
    }
    for (size_t i = 0; i + 1 < fields.size(); i += 2) {
        std::string name = fields[i];
        for (char bad : {'\r', '\n'})
            for (size_t at = name.find(bad); at != std::string::npos; at = name.find(bad)) name.erase(at, 1);
        if (name.empty() || name.size() > CVP_NAME_MAX) continue;
        blocks.push_back({name, fields[i + 1].substr(0, CUT)});
    }
    std::string text;
    for (const auto& [name, value] : blocks) text += "CVPCHANGE\r\n" + name + "\r\n" + value + "\r\n";
    if (text.size() > 0xFFFF) return;
    char size[8];
    snprintf(size, sizeof size, "%04X", static_cast<unsigned>(text.size()));
    std::string input = size + std::string("\r\n") + text + "\r\n";

    std::vector<CvpChange> changes;
    FUZZ_CHECK(TakeChunks(&input, &changes));
    FUZZ_CHECK(input.empty());
    std::set<std::string> given;
    for (const CvpChange& c : changes) FUZZ_CHECK(given.insert(c.name).second);
    for (const auto& block : blocks) FUZZ_CHECK(given.count(block.first) == 1);
    for (const CvpChange& c : changes) {
        if (c.confirm) continue;
        FUZZ_CHECK(changes.size() == 1 && blocks.size() == 1);
        FUZZ_CHECK(c.name == blocks[0].first && c.value == blocks[0].second);
    }
}

bool Piece(const std::string& text, const std::string& of) { return of.find(text) != std::string::npos; }

void Received(const uint8_t* data, size_t n) {
    if (n == 0) return;
    size_t split = data[0] % (n);
    std::string all(reinterpret_cast<const char*>(data + 1), n - 1);
    split = split < all.size() ? split : all.size();

    std::string whole = all;
    std::vector<CvpChange> once;
    bool onceReadable = TakeChunks(&whole, &once);
    FUZZ_CHECK(all.compare(all.size() - whole.size(), whole.size(), whole) == 0);   // a prefix was taken

    std::string pieces = all.substr(0, split);
    std::vector<CvpChange> twice;
    bool readable = TakeChunks(&pieces, &twice);
    if (readable) {
        pieces += all.substr(split);
        readable = TakeChunks(&pieces, &twice);
    }
    FUZZ_CHECK(readable == onceReadable);
    if (readable) {
        FUZZ_CHECK(pieces == whole);
        FUZZ_CHECK(twice.size() == once.size());
        for (size_t i = 0; i < once.size(); i++)
            FUZZ_CHECK(twice[i].name == once[i].name && twice[i].value == once[i].value &&
                       twice[i].confirm == once[i].confirm);
    }
    for (const CvpChange& c : once) {
        FUZZ_CHECK(c.name.find("\r\n") == std::string::npos);
        FUZZ_CHECK(Piece("CVPCHANGE\r\n" + c.name + "\r\n" + c.value + "\r\n", all));
    }

    for (bool datagram : {false, true}) {
        CvpResult r = ParseCvpReply(all, datagram);
        FUZZ_CHECK(r.code == CVP_NO_REPLY || (r.code >= -32768 && r.code <= 32767));
        if (r.hasValue) FUZZ_CHECK(Piece("val=" + r.value + "\r\n\r\n", all));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    if (data[0] % 2 == 0) Written(data + 1, size - 1);
    else Received(data + 1, size - 1);
    return 0;
}
