"""The tools the run needs (installed from Debian when missing and the run is root), the Release
build of the server, the C helpers of this folder, and the versions the page names."""
import os
import shutil
import subprocess
import sys

from .base import BENCH, BRIDGE, ROOT, log, run

# Commands the run needs, and the Debian package of each.
TOOLS = {
    "nginx": "nginx-light", "lighttpd": "lighttpd", "busybox": "busybox", "ab": "apache2-utils",
    "redis-server": "redis-server", "redis-benchmark": "redis-tools", "mosquitto": "mosquitto",
    "gcc": "gcc", "g++": "g++", "cmake": "cmake", "wrk": "wrk", "strace": "strace",
}
PROFILE_TOOLS = {"valgrind": "valgrind", "callgrind_control": "valgrind"}
HELPERS = ["ceiling_server", "udp_echo", "cvp_client", "notify_latency", "watch_fanout", "bridge_ceiling"]


def ensure_tools(profile):
    tools = dict(TOOLS, **(PROFILE_TOOLS if profile else {}))
    missing = sorted({pkg for tool, pkg in tools.items() if not shutil.which(tool)})
    if not missing:
        return
    if os.geteuid() != 0:
        sys.exit("bench/run: missing %s; install them (as root: apt-get install %s)"
                 % (", ".join(missing), " ".join(missing)))
    log("installing " + " ".join(missing))
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    subprocess.run(["apt-get", "update", "-q"], check=True, env=env)
    subprocess.run(["apt-get", "install", "-y", "-q", "--no-install-recommends"] + missing,
                   check=True, env=env)


def build_server(build):
    """Release build of the server in build; the binary's path, or None when it does not build yet."""
    log("building the server (Release, %s)" % os.path.relpath(build, ROOT))
    cfg = run(["cmake", "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=Release", "-DOZNI_TESTS=OFF"])
    if cfg.returncode == 0:
        b = run(["cmake", "--build", build, "--target", "ozniwebe", "-j2"])
        if b.returncode == 0:
            if run(["cmake", "--build", build, "--target", BRIDGE, "-j2"]).returncode != 0:
                log("cvpbridge does not build here (libmosquitto-dev missing?): no bridge latency")
            return os.path.join(build, "ozniwebe")
        log(b.stdout[-2000:])
    else:
        log(cfg.stdout[-2000:])
    log("the server does not build yet: measuring the peers only")
    return None


def build_helpers(bindir):
    flags = ["-O2", "-Wall", "-Wextra"]
    for name in HELPERS:
        subprocess.run(["gcc"] + flags + ["-o", os.path.join(bindir, name),
                                          os.path.join(BENCH, name + ".c")], check=True)
    subprocess.run(["gcc"] + flags + ["-shared", "-fPIC", "-o", os.path.join(bindir, "alloc_count.so"),
                                      os.path.join(BENCH, "alloc_count.c")], check=True)


def version(cmd):
    try:
        out = run(cmd, timeout=10).stdout.strip().splitlines()
        return out[0] if out else "?"
    except (OSError, subprocess.TimeoutExpired):
        return "?"


def source_revision():
    rev = run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"], timeout=10).stdout.strip()
    dirty = run(["git", "-C", ROOT, "status", "--porcelain", "--untracked-files=no", "--", "server", "net", "platform"],
                timeout=10).stdout.strip()
    return rev + (" with uncommitted changes to server/, net/ or platform/" if dirty else "")


def tool_versions():
    return [
        ("ab", version(["ab", "-V"])), ("wrk", version(["wrk", "-v"])), ("nginx", version(["nginx", "-v"])),
        ("lighttpd", version(["lighttpd", "-v"])), ("BusyBox", version(["busybox"])),
        ("Redis", version(["redis-server", "-v"])), ("Mosquitto", version(["mosquitto", "-h"])),
        ("strace", version(["strace", "-V"])), ("gcc", version(["gcc", "--version"])),
        ("kernel", version(["uname", "-sr"])),
    ]


def cpu_model():
    return next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")), "?")
