// The name lookup of the configuration target: dotted text converts as the stack converts it,
// and no other name is known. A host name in MY_IP would otherwise go to the host's resolver or to
// name servers the input names, which is slow, depends on the network and sends packets from a
// fuzzer. Linked into that target only, ahead of the stack's library, so the stack's resolver is
// not linked in.
#include "platform/stack/stack.h"

uint32_t StackResolve(const char* name) { return StackDottedToAddress(name); }
