// The mail call.
#include "client/client.h"
#include "platform/local/program_end_stub.h"
#include "protocol/protocol.h"

// The far pointer of a whole text (0 for null), false when it does not fit one segment.
static bool TextPointer(const char* text, uint32_t* far) {
    *far = FarText(text);
    return text == nullptr || *far != 0;
}

int16_t ClientSendMail(const char* recipient, const char* subject, const char* body, const char* attachment) {
    MailBlock block = {};
    if (!TextPointer(recipient, &block.recipient) || !TextPointer(subject, &block.subject) ||
        !TextPointer(body, &block.body) || !TextPointer(attachment, &block.attachment))
        return CVP_TOO_LONG;
    // The server writes the outcome into the block before the call returns 0; any other answer
    // is the call's own (-1 another mail pending, -12 no server with mail).
    int16_t answer = ClientCall(API_SEND_MAIL, &block);
    return answer == 0 ? block.result : answer;
}
