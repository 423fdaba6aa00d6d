// The INT 2Fh handler and the dispatcher of the local program interface.
#include "server/resident/api.h"

#include "platform/local/server_end_transport.h"
#include "server/vars/var_store.h"
#include "server/http/cgi_registry.h"
#if OZNI_MAIL
#include "server/mail/mail.h"
#endif
#include "server/resident/remote_vars.h"

// The handler INT 2Fh had before ApiInstall: calls for other programs go there.
static InterruptVector ApiPrevious;

static constexpr uint16_t CGI_OK = 0;
static constexpr uint16_t CGI_FAILED = 1;

static uint32_t FarOf(uint16_t segment, uint16_t offset) {
    return static_cast<uint32_t>(segment) << 16 | offset;
}

static uint16_t CgiResult(bool ok) { return ok ? CGI_OK : CGI_FAILED; }

static uint16_t Word(int16_t code) { return static_cast<uint16_t>(code); }

// Functions 0-3: the CGI name at DX:CX, the rest in ES:DI and SI.
static uint16_t CgiFunction(const RegisterRecord* regs) {
    const char* name = CallerText(FarOf(regs->dx, regs->cx));
    uint32_t esdi = FarOf(regs->es, regs->di);
    if (name == nullptr) return API_SIGNATURE;
    switch (regs->bx) {
        case API_CGI_REGISTER:
            return CgiResult(CgiRegisterProgram(name, CallerProgram(), esdi));
        case API_CGI_UNREGISTER:
            return CgiResult(CgiUnregister(name));
        case API_CGI_REPLY_FILE: {
            const char* path = CallerText(esdi);
            return path == nullptr ? API_SIGNATURE : CgiResult(CgiRespondFile(name, path));
        }
        default: {   // API_CGI_REPLY_BUFFER
            int16_t length = static_cast<int16_t>(regs->si);
            const uint8_t* data = nullptr;
            if (length > 0) {
                data = CallerMemory(esdi, static_cast<uint32_t>(length), false);
                if (data == nullptr) return API_SIGNATURE;
            }
            return CgiResult(CgiRespondBuffer(name, reinterpret_cast<const char*>(data), length));
        }
    }
}

// Functions 10-13 over the block at DX:CX.
static uint16_t VariableFunction(const RegisterRecord* regs) {
    const uint8_t* bytes = CallerMemory(FarOf(regs->dx, regs->cx), sizeof(ApiBlock), false);
    if (bytes == nullptr) return API_SIGNATURE;
    const ApiBlock* block = reinterpret_cast<const ApiBlock*>(bytes);
    const char* name = CallerText(block->name);
    if (name == nullptr) return API_SIGNATURE;
    if (regs->bx == API_VAR_DELETE) return Word(StoreDelete(name));
    if (regs->bx == API_VAR_CREATE) {
        const char* value = CallerText(block->value);
        return value == nullptr ? API_SIGNATURE : Word(StoreCreate(name, value));
    }
    // 12 and 13: a host text names another system, where the call is carried out.
    const char* host = CallerText(block->host);
    if (host == nullptr) return API_SIGNATURE;
    if (regs->bx == API_VAR_SET) {
        const char* value = CallerText(block->value);
        if (value == nullptr) return API_SIGNATURE;
        return Word(host[0] != '\0' ? RemoteVariableCall(host, name, value, nullptr, 0) : StoreSet(name, value));
    }
    // A buffer of size 0 or 1 holds no value, not even an empty one: the store answers -7 without
    // writing, so no memory is needed behind it.
    char none[1];
    char* buffer = none;
    if (block->size > 0) {
        buffer = reinterpret_cast<char*>(CallerMemory(block->value, block->size, true));
        if (buffer == nullptr) return API_SIGNATURE;
    }
    if (host[0] != '\0') return Word(RemoteVariableCall(host, name, nullptr, buffer, block->size));
    return Word(StoreGet(name, buffer, block->size));
}

#if OZNI_MAIL
// A text of the block, where a null pointer may mean "none"; false when the pointer names memory
// the caller did not hand over.
static bool MailText(uint32_t far, bool nullAllowed, const char** text) {
    *text = nullptr;
    if (far == 0) return nullAllowed;
    *text = CallerText(far);
    return *text != nullptr;
}

// The pending mail is done (its result is in the caller's block): the call's answer, and the
// next mail may come.
static uint16_t MailAnswered() {
    MailFinished();
    return 0;
}

// Function 20: the mail is handed to the server pass, and the call is answered once the pass has
// sent it. The answer is deferred, so that the other programs' calls are served meanwhile (and a
// second mail is refused at once); the block and the texts stay where the call brought them. Where
// no answer can be deferred, the call waits here, the ticks coming meanwhile so that slices keep
// running the pass.
static uint16_t MailFunction(const RegisterRecord* regs) {
    uint8_t* bytes = CallerMemory(FarOf(regs->dx, regs->cx), sizeof(MailBlock), true);
    if (bytes == nullptr) return API_SIGNATURE;
    MailBlock* block = reinterpret_cast<MailBlock*>(bytes);
    if (MailRequestPending()) {
        block->result = MAIL_BUSY;
        return Word(MAIL_BUSY);
    }
    const char *recipient, *subject, *body, *attachment;
    if (!MailText(block->recipient, false, &recipient) || !MailText(block->subject, true, &subject) ||
        !MailText(block->body, false, &body) || !MailText(block->attachment, true, &attachment))
        return API_SIGNATURE;
    const volatile uint16_t* done = MailSubmit(block, recipient, subject, body, attachment);
    if (CallerDefer(done, MailAnswered)) return 0;   // not sent: MailAnswered answers
    WaitWithInterruptsEnabled(done);
    return MailAnswered();
}
#endif

uint16_t ApiDispatch(const RegisterRecord* regs) {
    uint16_t function = regs->bx;
    if (function <= API_CGI_REPLY_BUFFER) return CgiFunction(regs);
    if (function >= API_VAR_CREATE && function <= API_VAR_GET) return VariableFunction(regs);
#if OZNI_MAIL
    if (function == API_SEND_MAIL) return MailFunction(regs);
#endif
    return API_SIGNATURE;   // 4-9, 14-19, 21 and above, and 20 without mail
}

void ApiHook(RegisterRecord* regs) {
    if (regs->ax != API_SIGNATURE) {
        if (ApiPrevious.handler != nullptr) ApiPrevious.handler(regs);
        return;
    }
    // The server's own data are at hand whatever the caller's DS is (the host has no segments);
    // the call runs with interrupts enabled, so a tick inside it may start a slice.
    EnableInterrupts();
    regs->ax = ApiDispatch(regs);
}

// The program's connection ended: nothing it registered can be called any more.
static void ProgramEnded(uint16_t program) { CgiUnregisterProgram(program); }

void ApiInstall() {
    InterruptVector current = GetVector(MULTIPLEX_VECTOR);
    if (current.handler != ApiHook) ApiPrevious = current;
    SetVector(MULTIPLEX_VECTOR, InterruptVector{ApiHook, nullptr, 0});
    LocalCallsSetEndHandler(ProgramEnded);
}
