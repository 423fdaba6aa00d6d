// The server pass and the request dispatcher.
#include "server/main/server_pass.h"
#include "net/socket.h"
#include "platform/bios/keyboard.h"
#include "platform/bios/restart.h"
#include "platform/irq/halt.h"
#include "platform/irq/interrupts.h"
#include "server/core/clocks.h"
#include "server/core/settings.h"
#include "server/main/startup.h"
#include "server/cvp/cvp_methods.h"
#include "server/cvp/watch.h"
#include "server/http/access_log.h"
#include "server/http/cgi_registry.h"
#include "server/http/responses.h"
#include "server/http/static_files.h"
#include "server/http/upload.h"
#include "server/lift/lift.h"
#if OZNI_MAIL
#include "server/mail/mail.h"
#endif
#include "server/resident/remote_vars.h"
#include "server/tasks/task_kernel.h"
#include "server/vars/kept_variables.h"

HttpRequest Request;

HttpRequest* AcceptConnection(int16_t listeningSocket) {
    // 1. The listening socket is non-blocking: nobody waiting fails at once.
    sockaddr_in peer;
    int16_t len = sizeof peer;
    int16_t s = accept(listeningSocket, &peer, &len);
    if (s < 0) return nullptr;
    // 2. The connection's receives wait for data, but its request line and headers only until the
    //    head deadline.
    uint8_t blocking = 0;
    ioctlsocket(s, FIONBIO, &blocking);
    // 3. A fresh request record on the connection.
    StartRequest(&Request, RequestSource{s, 0, peer.sin_addr, peer.sin_port}, 0);
    StartHeadDeadline(&Request);
    return &Request;
}

HttpRequest* ReceiveDatagram(int16_t datagramSocket) {
    // 1. At most one datagram of up to 1024 bytes.
    SockErrno = 0;
    sockaddr_in from;
    int16_t len = sizeof from;
    int16_t n = recvfrom(datagramSocket, IoBuffer, IO_BUFFER_SIZE, 0, &from, &len);
    if (n <= 0) return nullptr;
    IoBuffer[n] = '\0';
    // 2. A fresh request record on the datagram, which its sender gets the reply to.
    StartRequest(&Request, RequestSource{datagramSocket, 1, from.sin_addr, from.sin_port},
                 static_cast<uint16_t>(n));
    return &Request;
}

// Over datagrams the server serves the page requests whose header alone goes back and the CVP
// methods. Anything else gets no reply: a datagram's sender can be forged, and an error page for a
// few bytes would turn the server into an amplifier aimed at someone else. POST needs a connection
// for its body.
static bool ServedByDatagram(uint16_t method) {
    return method == METHOD_GET || method == METHOD_HEAD ||
           (method >= METHOD_CVPCREATE && method <= METHOD_CVPEND) || method == METHOD_SUBCH;
}

int DispatchRequest(HttpRequest* req) {
    // 1. A connection's request line, read on until its CR; nothing received means no reply.
    if (!req->viaUdp && !ReceiveRequestLine(req)) {
        TaskYield();
        return -1;
    }
    // 2. A request line without CR gets no reply, nor does a datagram the server does not serve.
    int result = 1;
    if (ParseRequestLine(req->buffer, req) && (!req->viaUdp || ServedByDatagram(req->method))) {
        AccessLogBegin(req->peerAddr, req->viaUdp != 0, req->buffer);
        CountRequest(req->method, req->viaUdp ? VIA_DATAGRAM : CameThroughCvpDoor(req->buffer) ? VIA_DOOR : VIA_CONNECTION);
        // 3-4. The handler by method.
        switch (req->method) {
            case METHOD_GET:
            case METHOD_HEAD:
                result = HandleGet(req);
                HitCount++;
                break;
            case METHOD_POST:
                result = HandlePost(req);
                HitCount++;
                break;
            case METHOD_CVPCREATE: result = HandleCvpCreate(req); break;
            case METHOD_CVPDELETE: result = HandleCvpDelete(req); break;
            case METHOD_CVPPING: result = HandleCvpPing(req); break;
            case METHOD_CVPGET: result = HandleCvpGet(req); break;
            case METHOD_CVPSET: result = HandleCvpSet(req); break;
            case METHOD_CVPLIST: result = HandleCvpList(req); break;
            case METHOD_CVPWATCH: result = HandleCvpWatch(req); break;
            case METHOD_CVPACK: result = HandleCvpAck(req); break;
            case METHOD_CVPEND: result = HandleCvpEnd(req); break;
            case METHOD_SUBCH: result = HandleSubch(req); break;
            default:   // METHOD_NONE and every other value
                SendError(req, "501 Not implemented");
                result = 1;
                break;
        }
        // A connection that lives on (a CGI's, a watch channel's) is no longer bound by its head
        // deadline.
        if (req->handedOff) EndHeadDeadline(req);
    }
    // 5. Other tasks run between requests.
    TaskYield();
    return result;
}

int ServerPass() {
    // 1. The lift model's step.
    LiftStep();
    // 2. At most one connection, served completely and closed unless a CGI or a watch channel
    //    took it over (a socket that the receive routine closed already is -1 by then).
    if (HttpRequest* req = AcceptConnection(ListenSocket)) {
        DispatchRequest(req);
        if (!req->handedOff && req->socket >= 0) CloseConnection(req);
        AccessLogEnd(req->bytesOut);   // its log line, once the reply has gone
    }
    // 3. At most one CVP datagram; the datagram socket stays open.
    if (CvpSocket >= 0) {
        if (HttpRequest* req = ReceiveDatagram(CvpSocket)) {
            CountDatagram();
            DispatchRequest(req);
            AccessLogEnd(req->bytesOut);
        }
    }
    // 4-5. The watch timers and the finished CGI replies; a local program's call on another
    //      system goes on.
    WatchTimerPass();
    SendCgiReplies();
    RemoteCallPass();
    KeptVariablesPass(RequestReboot != 0);   // a kept variable's change to its file, once a second
    // 6. A restart the Remote Control Centre asked for: the sockets closed, then the BIOS's reset.
    if (RequestReboot) {
        StopServer();
        DisableInterrupts();
        BiosRestart();
    }
#if OZNI_MAIL
    // 7. A pending mail goes to a task of its own, which sends it while the passes go on, writes
    //    its outcome into the caller's block and releases the caller, which waits for the done
    //    flag (without the task kernel it is sent here).
    SendPendingMail();
#endif
    // 8. The other tasks run.
    TaskYield();
    return 0;
}

void ForegroundLoop() {
    for (;;) {
        ServerPass();
        if (BiosKeyAvailable() && BiosReadKey() == KEY_ESC) break;
        // Where the machine would spin, the host sleeps until a packet, a key or the next tick.
        CpuHalt();
    }
}
