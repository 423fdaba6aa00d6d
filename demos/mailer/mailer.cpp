// mailer: a local program that has the resident server send one mail.
//
//     mailer RECIPIENT SUBJECT [BODY-FILE | -] [ATTACHMENT]
//
// The body is read from BODY-FILE, or from standard input when it is "-" or not given. SUBJECT
// may be empty (no Subject header). ATTACHMENT is a DOS path that the server opens on its own
// drives ("C:\REPORT.TXT", or relative to C:\). The program prints the result code with its
// meaning and ends with status 0 when the relay accepted the mail, 1 when not, 2 for a usage
// error. -1 says at once that another program's mail is pending; the codes of the local
// interface itself (-12, -23 to -26) say why the call did not reach the server or came back
// unanswered.
#include <cstdio>
#include <cstring>

#include "client/client.h"

// The body is handed over in one segment, NUL included.
constexpr size_t MAILER_BODY_MAX = 60000;
static char Body[MAILER_BODY_MAX + 1];

// MailResultTable: the meaning of each code the call can give; others come from the client
// library's table.
struct MailResultText {
    int16_t code;
    const char* text;
};
static const MailResultText MailResultTable[] = {
    {MAIL_OK, "Mail accepted by the relay"},
    {MAIL_RCPT_TOO_LONG, "Recipient too long (128 or more characters)"},
    {MAIL_NO_HOST, "Mail relay not found (smtp_host)"},
    {MAIL_NO_SOCKET, "No socket free for the relay"},
    {MAIL_BAD_REPLY, "The relay refused the mail or did not answer"},
    {MAIL_SEND_FAILED, "Sending to the relay failed"},
    {MAIL_NO_ATTACHMENT, "The file to attach cannot be opened"},
    {MAIL_BUSY, "Another mail is pending"},
    {CVP_TOO_LONG, "A text is too long to hand over"},
    {CVP_NOT_INSTALLED, "No server with mail is resident"},
    {CVP_NO_PROGRAM_ROOM, "The server has no place for another local program"},
    {CVP_REFUSED, "The server's socket is not open to this user"},
    {CVP_BAD_POINTER, "The mail's texts could not be handed over"},
    {CVP_CONNECTION_LOST, "The server went before it answered: the mail may have been sent"},
};

static const char* ResultText(int16_t code) {
    for (const MailResultText& r : MailResultTable)
        if (r.code == code) return r.text;
    return ClientErrorText(code);
}

static int Usage() {
    fprintf(stderr,
            "Usage: mailer RECIPIENT SUBJECT [BODY-FILE | -] [ATTACHMENT]\n"
            "  Sends one mail through the resident server with mail. The body comes from\n"
            "  BODY-FILE, or from standard input when it is - or not given; ATTACHMENT is a\n"
            "  DOS path on the server's drives.\n");
    return 2;
}

// The whole body into Body: false (said why) when it cannot be read or is too long.
static bool ReadBody(const char* name) {
    bool fromInput = name == nullptr || strcmp(name, "-") == 0;
    FILE* file = fromInput ? stdin : fopen(name, "rb");
    if (file == nullptr) {
        fprintf(stderr, "mailer: cannot open %s\n", name);
        return false;
    }
    size_t length = fread(Body, 1, sizeof Body, file);
    bool ok = !ferror(file);
    if (!ok) fprintf(stderr, "mailer: cannot read the body\n");
    if (ok && length > MAILER_BODY_MAX) {
        fprintf(stderr, "mailer: the body is longer than %u bytes\n", static_cast<unsigned>(MAILER_BODY_MAX));
        ok = false;
    }
    if (!fromInput) fclose(file);
    Body[ok ? length : 0] = '\0';
    return ok;
}

int main(int argc, char** argv) {
    if (argc < 3 || argc > 5) return Usage();
    if (!ReadBody(argc > 3 ? argv[3] : nullptr)) return 2;
    int16_t result = ClientSendMail(argv[1], argv[2], Body, argc > 4 ? argv[4] : nullptr);
    printf("Result %d: %s\n", result, ResultText(result));
    return result == MAIL_OK ? 0 : 1;
}
