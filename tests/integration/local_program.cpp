// A local program for the integration tests: reads commands from standard input, one a line, and
// answers each with one line on standard output.
//
//   create NAME VALUE | set NAME VALUE | delete NAME   the result code
//   get NAME                                           the result code and the value read
//   getn NAME SIZE                                     ClientGet with a buffer of SIZE bytes
//   rset NAME VALUE                                    ClientSet through a remote handle
//   call BX                                            AX of an INT 2Fh with AX 0x28CC and BX
//   text CODE                                          ClientErrorText(CODE)
//   serve NAME      registers NAME with a handler that replies "<HTML>QUERY</HTML>" from inside
//                   the call: the registration's answer
//   attach NAME     ClientCgiAttach: its answer
//   wait            waits for an event: "key" or the query, which is answered "<HTML>got QUERY</HTML>"
//                   from the main code for the name attached last
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/client.h"
#include "platform/local/program_end_stub.h"
#include "server/resident/api.h"

static char ServedName[64];
static char InsidePage[256];
static char AttachedName[64];
static char MainPage[256];

static void RepliesInside(const char* query) {
    snprintf(InsidePage, sizeof InsidePage, "<HTML>%s</HTML>", query);
    ClientCgiReplyBuffer(ServedName, InsidePage, static_cast<int16_t>(strlen(InsidePage)));
}

int main() {
    char line[512];
    while (fgets(line, sizeof line, stdin) != nullptr) {
        line[strcspn(line, "\r\n")] = '\0';
        char* command = strtok(line, " ");
        char* name = strtok(nullptr, " ");
        char* value = strtok(nullptr, "");
        if (command == nullptr) continue;
        if (value == nullptr) value = const_cast<char*>("");
        if (strcmp(command, "create") == 0) {
            printf("%d\n", ClientCreate(name, value));
        } else if (strcmp(command, "set") == 0) {
            printf("%d\n", ClientSet(0, name, value));
        } else if (strcmp(command, "delete") == 0) {
            printf("%d\n", ClientDelete(name));
        } else if (strcmp(command, "get") == 0) {
            char buffer[CLIENT_READ_SIZE] = "";
            int16_t result = ClientGet(0, name, buffer, sizeof buffer);
            printf("%d %s\n", result, buffer);
        } else if (strcmp(command, "getn") == 0) {
            char buffer[CLIENT_READ_SIZE] = "";
            uint16_t size = static_cast<uint16_t>(atoi(value));
            printf("%d\n", ClientGet(0, name, buffer, size < sizeof buffer ? size : sizeof buffer));
        } else if (strcmp(command, "rset") == 0) {
            int16_t handle = ClientOpen("10.0.0.1", 0);
            printf("%d\n", ClientSet(handle, name, value));
            ClientClose(handle);
        } else if (strcmp(command, "call") == 0) {
            RegisterRecord regs = {};
            regs.ax = API_SIGNATURE;
            regs.bx = static_cast<uint16_t>(strtoul(name, nullptr, 0));
            Int2fCall(&regs);
            printf("0x%04X\n", regs.ax);
        } else if (strcmp(command, "text") == 0) {
            printf("%s\n", ClientErrorText(static_cast<int16_t>(atoi(name))));
        } else if (strcmp(command, "serve") == 0) {
            snprintf(ServedName, sizeof ServedName, "%s", name);
            printf("%u\n", ClientCgiRegister(ServedName, RepliesInside));
        } else if (strcmp(command, "attach") == 0) {
            snprintf(AttachedName, sizeof AttachedName, "%s", name);
            printf("%u\n", ClientCgiAttach(AttachedName));
        } else if (strcmp(command, "wait") == 0) {
            if (ClientWaitEvent() == 1) {
                printf("key\n");
            } else {
                const char* query = ClientCgiPoll();
                snprintf(MainPage, sizeof MainPage, "<HTML>got %s</HTML>", query);
                ClientCgiReplyBuffer(AttachedName, MainPage, static_cast<int16_t>(strlen(MainPage)));
                printf("%s\n", query);
            }
        }
        fflush(stdout);
    }
    return 0;
}
