// The mail a local program hands over, the pass's mail step, and the MAIL task that sends the
// mail beside the server pass.
#include "platform/irq/context_switch.h"
#include "server/core/server_counters.h"
#include "server/mail/mail.h"
#include "server/mail/mail_work.h"
#include "server/tasks/task_kernel.h"

MailRequestRecord MailRequest;

namespace {

// The MAIL task's stack: 64 KiB on the host, as every task's, for the host calls below the socket
// layer and the formatting of the lines.
constexpr uint32_t MAIL_STACK_SIZE = 65536;
constexpr uint8_t MAIL_STACK_FILL = 0x42;
alignas(16) uint8_t MailStack[MAIL_STACK_SIZE];

// The pending mail, sent; its result goes into the caller's block and the done flag releases the
// caller, which clears the request.
void SendRequestedMail() {
    MailRequest.block->result =
        SendMail(MailRequest.recipient, MailRequest.subject, MailRequest.body, MailRequest.attachment);
    CountMail(MailRequest.block->result);
    MailRequest.done = 1;
}

// The task sends the one mail it was created for and ends. Nothing runs between the done flag and
// the end, so the next pass can never find the flag cleared while this task still holds the
// record.
void MailTaskBody() {
    MailState.yields = 1;
    SendRequestedMail();
    MailState.yields = 0;
    MailState.taskRunning = 0;
    for (;;) EndTask();
}

}  // namespace

void SendPendingMail() {
    if (MailRequest.block == nullptr || MailRequest.done != 0 || MailState.taskRunning) return;
    // Outside the kernel no task can run beside the pass; the pass sends the mail itself.
    if (CurrentTaskId() != TASK_ID_BASE + MAX_TASKS) {
        // The stack of an earlier MAIL task was left as that task ended; it starts afresh.
        ContextFillStack(MailStack, sizeof MailStack, MAIL_STACK_FILL);
        MailState.taskRunning = 1;
        if (CreateTask("MAIL", MailTaskBody, MailStack, sizeof MailStack) >= 0) return;
        MailState.taskRunning = 0;
    }
    SendRequestedMail();
}

bool MailRequestPending() { return MailRequest.block != nullptr; }

const volatile uint16_t* MailSubmit(MailBlock* block, const char* recipient, const char* subject,
                                    const char* body, const char* attachment) {
    MailRequest.recipient = recipient;
    MailRequest.subject = subject;
    MailRequest.body = body;
    MailRequest.attachment = attachment;
    MailRequest.done = 0;
    // The block last: a slice may run the pass at any moment, and the block is what it looks for.
    MailRequest.block = block;
    return &MailRequest.done;
}

void MailFinished() { MailRequest.block = nullptr; }

void MailResetForTest() { MailState = MailDialogue{}; }
