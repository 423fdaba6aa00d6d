"""The peers: nginx, lighttpd and BusyBox httpd as installed from Debian, the C ceilings of this
folder, Redis, Mosquitto and the UDP echo, each with its own configuration in the temporary
directory, one process, logging off; cvpbridge between our bridged run and Mosquitto, and the
bridge ceiling between our foreground run and Mosquitto."""
import os

from .base import (BRIDGE, BRIDGE_BOX, BRIDGE_VAR, CEILING, CEILING_BOX, CEILING_PIECES, MOSQUITTO, OURS,
                   OURS_BRIDGED, REDIS, UDP_ECHO)
from .servers import free_port, start

NGINX_CONF = """daemon off;
master_process off;
worker_processes 1;
pid %(d)s/nginx.pid;
error_log %(d)s/error.log crit;
events { worker_connections 1024; }
http {
    access_log off;
    types { text/html htm html shtml; application/octet-stream bin; }
    default_type application/octet-stream;
    sendfile on;
    client_body_temp_path %(d)s/body;
    proxy_temp_path %(d)s/proxy;
    fastcgi_temp_path %(d)s/fastcgi;
    uwsgi_temp_path %(d)s/uwsgi;
    scgi_temp_path %(d)s/scgi;
    server {
        listen 127.0.0.1:%(p)d;
        root %(www)s;
        location ~ \\.shtml$ { ssi on; }
    }
}
"""


def start_nginx(tmp, www, ports):
    p = free_port(ports)
    d = os.path.join(tmp, "nginx")
    os.makedirs(d)
    with open(os.path.join(d, "nginx.conf"), "w") as f:
        f.write(NGINX_CONF % {"d": d, "p": p, "www": www})
    return start("nginx", ["nginx", "-e", os.path.join(d, "error.log"), "-p", d + "/",
                           "-c", os.path.join(d, "nginx.conf")], p, os.path.join(d, "out.log"))


def start_lighttpd(tmp, www, ports):
    p = free_port(ports)
    d = os.path.join(tmp, "lighttpd")
    os.makedirs(d)
    with open(os.path.join(d, "lighttpd.conf"), "w") as f:
        f.write('server.document-root = "%s"\nserver.port = %d\nserver.bind = "127.0.0.1"\n'
                'server.modules = ("mod_ssi")\nssi.extension = (".shtml")\n'
                'server.errorlog = "%s/error.log"\n'
                'mimetype.assign = (".htm" => "text/html", ".shtml" => "text/html", '
                '".bin" => "application/octet-stream")\n' % (www, p, d))
    return start("lighttpd", ["lighttpd", "-D", "-f", os.path.join(d, "lighttpd.conf")],
                 p, os.path.join(d, "out.log"))


def start_busybox(tmp, www, ports):
    p = free_port(ports)
    return start("busybox httpd", ["busybox", "httpd", "-f", "-p", "127.0.0.1:%d" % p, "-h", www],
                 p, os.path.join(tmp, "busybox.log"))


def start_ceilings(tmp, www, bindir, ports):
    """The connection-per-request ceiling, sending whole replies and in 1024-byte pieces; both
    send the expanded text of the SSI pages, under the peers' paths."""
    pages = ["/page.htm=" + os.path.join(www, "page.htm"), "/page.txt=" + os.path.join(www, "page.txt"),
             "/file.bin=" + os.path.join(www, "file.bin"), "/ssi.shtml=" + os.path.join(www, "expanded.txt"),
             "/ssi50.shtml=" + os.path.join(www, "expanded50.txt")]
    ceilings = {}
    for name, opts, logname in ((CEILING, [], "ceiling.log"), (CEILING_PIECES, ["-c", "1024"], "ceiling-pieces.log")):
        p = free_port(ports)
        ceilings[name] = start(name, [os.path.join(bindir, "ceiling_server")] + opts + [str(p)] + pages,
                               p, os.path.join(tmp, logname))
    return ceilings


def start_redis(tmp, ports):
    p = free_port(ports)
    return start(REDIS, ["redis-server", "--port", str(p), "--bind", "127.0.0.1",
                         "--save", "", "--appendonly", "no", "--daemonize", "no",
                         "--loglevel", "warning", "--dir", tmp],
                 p, os.path.join(tmp, "redis.log"))


def start_mosquitto(tmp, ports):
    p = free_port(ports)
    d = os.path.join(tmp, "mosquitto")
    os.makedirs(d)
    with open(os.path.join(d, "mosquitto.conf"), "w") as f:
        f.write("listener %d 127.0.0.1\nallow_anonymous true\nlog_type none\nlog_dest none\n"
                "persistence false\nset_tcp_nodelay true\nuser root\n" % p)
    return start(MOSQUITTO, ["mosquitto", "-c", os.path.join(d, "mosquitto.conf")],
                 p, os.path.join(d, "out.log"))


def start_udp_echo(tmp, bindir, ports):
    p = free_port(ports)
    return start(UDP_ECHO, [os.path.join(bindir, "udp_echo"), str(p)], p,
                 os.path.join(tmp, "udp_echo.log"), udp=True)


def start_peers(tmp, www, bindir, ports):
    """Every peer that starts; {name: Server}."""
    peers = {"nginx": start_nginx(tmp, www, ports), "lighttpd": start_lighttpd(tmp, www, ports),
             "busybox httpd": start_busybox(tmp, www, ports)}
    peers.update(start_ceilings(tmp, www, bindir, ports))
    peers[REDIS] = start_redis(tmp, ports)
    peers[MOSQUITTO] = start_mosquitto(tmp, ports)
    peers[UDP_ECHO] = start_udp_echo(tmp, bindir, ports)
    return {k: v for k, v in peers.items() if v is not None}


def start_bridge(tmp, servers, build):
    """cvpbridge between the bridged run of our server and Mosquitto, mirroring every variable
    (so every set of the rate workloads is published too); None when either is missing or the
    bridge was not built."""
    path = os.path.join(build, BRIDGE)
    if OURS_BRIDGED not in servers or MOSQUITTO not in servers or not os.path.exists(path):
        return None
    cfg = os.path.join(tmp, "bridge.cfg")
    with open(cfg, "w") as f:
        f.write("http_port = %d\nbroker = 127.0.0.1:%d\nbox = %s\nvars = *\n"
                % (servers[OURS_BRIDGED].port, servers[MOSQUITTO].port, BRIDGE_BOX))
    return start(BRIDGE, [path, "-c", cfg], servers[MOSQUITTO].port, os.path.join(tmp, "bridge.log"),
                 udp=True)



def start_bridge_ceiling(tmp, servers, bindir):
    """The bridge ceiling between the foreground run and Mosquitto, carrying the bridge's variable
    on its own topic level; None when either is missing. It holds one of the server's stream
    channels, so it runs only for its own workload."""
    if OURS not in servers or MOSQUITTO not in servers:
        return None
    topic = "ozni/%s/var/%s" % (CEILING_BOX, BRIDGE_VAR)
    return start("bridge ceiling", [os.path.join(bindir, "bridge_ceiling"), str(servers[OURS].port),
                                    str(servers[MOSQUITTO].port), BRIDGE_VAR, topic],
                 servers[MOSQUITTO].port, os.path.join(tmp, "bridge_ceiling.log"), udp=True)
